// Any bytes as usage-history.json: a history whose every day is a real date
// with a count of 0 or more, or an error naming the file; a history written
// back reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/usage_history.h"
#include "roundtrip.h"

using namespace corvane::control;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  corvane::fuzz::CheckRoundTrip<UsageHistory>(
      in, "agent: usage-history.json: ", [](std::string_view d) { return ParseUsageHistory(d); },
      [](const UsageHistory& h) { return EncodeJSON(h); }, [](const UsageHistory& a, const UsageHistory& b) { return a == b; });
  if (auto h = ParseUsageHistory(in); h.ok()) {
    for (const auto& [day, bytes] : h->Days) {
      auto d = ParseDayKey(day);
      if (!d || DayKey(*d) != day || bytes < 0) abort();
    }
  }
  return 0;
}
