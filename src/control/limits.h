// The owner's local limits: limits.json, its bounds, and the units the owner
// writes limits in. An absent field keeps the configuration's value; a
// present one overrides it, even when 0 or empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/instant.h"
#include "core/json_record.h"
#include "core/result.h"

namespace corvane::control {

// Bounds of the limits file.
inline constexpr double kMaxLocalMbps = 100000;
inline constexpr double kMaxLocalMonthlyGB = 1000000;
inline constexpr size_t kMaxScheduleEntries = 168;
inline constexpr size_t kMaxScheduleEntryBytes = 64;

// Unit conversions; megabits and gigabytes are decimal. A bandwidth, stream
// count or cap of 0 or below means unlimited. NaN converts to 0 and values
// beyond the integer range saturate.
int64_t MbpsToBytesPerSec(double mbps);  // truncated toward zero
double BytesPerSecToMbps(int64_t bytesPerSec);
int64_t GBToBytes(double gb);  // truncated toward zero
double BytesToGB(int64_t bytes);

struct LocalLimits {
  std::optional<double> MaxMbps;
  std::optional<double> MonthlyGB;
  std::optional<int> MonthlyResetDay;
  // Present and empty means "no schedule" (always).
  std::optional<std::vector<std::string>> Schedule;
  Time UpdatedAt;  // shown only, never enforced

  // Checks the ranges and the schedule entries; stops at the first failure.
  Error Validate() const;
  bool operator==(const LocalLimits&) const = default;

  template <typename V, typename Self>
  static void Keys(V& v, Self& r) {
    v("max_mbps", r.MaxMbps, Omit::kAbsent);
    v("monthly_gb", r.MonthlyGB, Omit::kAbsent);
    v("monthly_reset_day", r.MonthlyResetDay, Omit::kAbsent);
    v("schedule", r.Schedule, Omit::kAbsent);
    v("updated_at", r.UpdatedAt, Omit::kEmpty);
  }
};

// Decodes limits.json (unknown keys ignored; an absent or null key keeps the
// configuration's value) and validates it. Errors read "agent: limits.json: ...".
// An empty file does not decode.
Result<LocalLimits> ParseLimits(std::string_view data);

}  // namespace corvane::control
