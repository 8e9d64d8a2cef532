// Any list of entries (one per input line) gives a schedule or a named error;
// a schedule's entries, and its canonical entries, read back to the same
// minutes, and NextChange lands on a change of Allows.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "control/schedule.h"

using corvane::control::ParseSchedule;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> entries;
  for (;;) {
    size_t nl = in.find('\n');
    entries.emplace_back(in.substr(0, nl));
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }

  auto s = ParseSchedule(entries);
  if (!s.ok()) {
    if (!s.error().Message().starts_with("schedule \"")) abort();
    return 0;
  }
  const corvane::control::WeekMask mask = s->mask();
  auto again = ParseSchedule(s->Entries());
  if (!again.ok() || again->mask() != mask) abort();
  if (mask.any()) {
    auto canonical = ParseSchedule(corvane::control::MaskEntries(mask));
    if (!canonical.ok() || canonical->mask() != mask) abort();
  }
  if (s->Intersect(*s).mask() != mask) abort();

  const absl::TimeZone utc = absl::UTCTimeZone();
  const corvane::Time t = corvane::Time::FromUnix(1'704'067'200 + 37 * 60);  // Monday 00:37 UTC
  corvane::Time next = s->NextChange(t, utc);
  if (next.IsZero()) {
    if (mask.any() && !mask.all()) abort();
  } else if (!(t < next) || s->Allows(next, utc) == s->Allows(t, utc)) {
    abort();
  }
  return 0;
}
