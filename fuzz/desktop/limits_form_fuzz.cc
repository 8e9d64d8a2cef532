// Any bytes as the page's limits form: a form or an error; a form gives a
// limits record that passes its own bounds, the no-hour error, or a bounds
// error, and a record's schedule reads back as the form's grid.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/model/view.h"

using namespace corvane::desktop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto form = appcore::DecodeLimitsInput(in);
  if (!form.ok()) return 0;
  auto limits = form->LocalLimits();
  if (!limits.ok()) {
    if (corvane::Is(limits.error(), schedulegrid::kNoHourSelected) != (schedulegrid::Count(form->Grid) == 0)) abort();
    return 0;
  }
  if (limits->Validate() || !limits->Schedule) abort();
  auto back = schedulegrid::FromEntries(*limits->Schedule);
  if (back.err || !back.exact || back.grid != form->Grid) abort();
  return 0;
}
