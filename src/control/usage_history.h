// usage-history.json: the bytes shared per local calendar day, both
// directions together, as the monthly counter counts them. The agent keeps
// the file (agent/daily_usage.h); the desktop app and `agent status -days`
// read it.
//
//   {
//     "version": 1,
//     "days": {
//       "2026-12-17": 1250000000,
//       "2026-12-18": 310000
//     }
//   }
//
// Days are "YYYY-MM-DD" in the agent's zone, written in date order; a day
// without an entry moved nothing (or fell before the agent's first run).
#pragma once

#include <absl/time/civil_time.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_record.h"
#include "core/result.h"

namespace corvane::control {

inline constexpr std::string_view kUsageHistoryFile = "usage-history.json";
// The file's layout; a file of another version is refused.
inline constexpr int kUsageHistoryVersion = 1;
// Days kept: the newest day and the ones before it.
inline constexpr int kUsageHistoryDays = 400;

struct UsageHistory {
  int Version = kUsageHistoryVersion;
  // "YYYY-MM-DD" -> bytes; the text form sorts as the dates do.
  std::map<std::string, int64_t> Days;
  bool operator==(const UsageHistory&) const = default;

  template <typename V, typename Self>
  static void Keys(V& v, Self& r) {
    v("version", r.Version);
    v("days", r.Days);
  }
};

// "2026-12-18" for that day.
std::string DayKey(absl::CivilDay d);
// The day of a "YYYY-MM-DD" text that names a real date; none otherwise.
std::optional<absl::CivilDay> ParseDayKey(std::string_view key);

std::string EncodeJSON(const UsageHistory& h);
// Errors read "agent: usage-history.json: <cause>": text that does not
// decode, a version other than kUsageHistoryVersion, a day that is not a
// date, a negative count.
Result<UsageHistory> ParseUsageHistory(std::string_view data);

// Reads dir/usage-history.json through the safe open (no links, at most
// 64 KiB); a missing file is the system's not-found error, unchanged.
Result<UsageHistory> ReadUsageHistory(const std::string& dir);
// Replaces dir/usage-history.json atomically, with the mode of the other
// control files.
Error WriteUsageHistory(const std::string& dir, const UsageHistory& h, bool sync);

}  // namespace corvane::control
