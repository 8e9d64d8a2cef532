// Any text gives an instant or an error; an instant's text reads back to it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/instant.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto t = corvane::ParseRFC3339(in);
  if (!t.ok()) {
    if (t.error().Message().rfind("parsing time ", 0) != 0) abort();
    return 0;
  }
  auto again = corvane::ParseRFC3339(corvane::FormatRFC3339(*t));
  if (!again.ok() || !(*again == *t)) abort();
  return 0;
}
