// Any bytes as limits.json: a valid record or an error naming the file; a
// record written back reads back the same.
#include <cstdint>
#include <string_view>

#include "control/limits.h"
#include "control/records.h"
#include "roundtrip.h"

using namespace corvane::control;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  corvane::fuzz::CheckRoundTrip<LocalLimits>(
      in, "agent: limits.json: ", [](std::string_view d) { return ParseLimits(d); },
      [](const LocalLimits& l) { return EncodeJSON(l); },
      [](const LocalLimits& a, const LocalLimits& b) {
        return a.MaxMbps == b.MaxMbps && a.MonthlyGB == b.MonthlyGB && a.MonthlyResetDay == b.MonthlyResetDay &&
               a.Schedule == b.Schedule && a.UpdatedAt == b.UpdatedAt;
      });
  return 0;
}
