/*
 * Converts the per-day byte counts between their JSON text and UsageHistory, and reads or replaces
 * the file in a given directory. Reading passes the text through ParseUsageHistory, which checks
 * the version, each day key and each count before anything is returned; writing encodes the record
 * without those checks, so callers have to supply valid keys and counts.
 */
#include "control/usage_history.h"

#include <fmt/format.h>

#include "core/file.h"
#include "core/quote.h"

namespace corvane::control {

// Zero padding keeps the text order equal to the date order for years 0 to 9999.
std::string DayKey(absl::CivilDay d) { return fmt::format("{:04d}-{:02d}-{:02d}", d.year(), d.month(), d.day()); }

std::optional<absl::CivilDay> ParseDayKey(std::string_view key) {
  // The length test comes first because the fixed positions below are read without further bounds
  // checks.
  if (key.size() != 10 || key[4] != '-' || key[7] != '-') return std::nullopt;
  auto number = [&](size_t at, size_t len) -> std::optional<int> {
    int n = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (key[i] < '0' || key[i] > '9') return std::nullopt;
      n = n * 10 + (key[i] - '0');
    }
    return n;
  };
  auto y = number(0, 4), m = number(5, 2), d = number(8, 2);
  if (!y || !m || !d) return std::nullopt;
  // Civil arithmetic normalises 2026-02-30 to 2 March: a real date reads
  // back as itself.
  absl::CivilDay day(*y, *m, *d);
  if (day.year() != *y || day.month() != *m || day.day() != *d) return std::nullopt;
  return day;
}

std::string EncodeJSON(const UsageHistory& h) { return EncodeRecord(h); }

Result<UsageHistory> ParseUsageHistory(std::string_view data) {
  auto bad = [](const auto& cause) { return Errorf("agent: {}: {}", kUsageHistoryFile, cause); };
  // Zero, not the current version, until the file says which it is: a file
  // without "version" is not one of ours.
  UsageHistory h;
  h.Version = 0;
  if (Error err = DecodeRecord(data, h)) return bad(err);
  // The version is checked before the days, so a file of another layout is reported as such and
  // not as a bad day.
  if (h.Version != kUsageHistoryVersion) return bad(fmt::format("version {} is not {}", h.Version, kUsageHistoryVersion));
  for (const auto& [day, bytes] : h.Days) {
    if (!ParseDayKey(day)) return bad(fmt::format("day {} is not a date (YYYY-MM-DD)", Quote(day)));
    if (bytes < 0) return bad(fmt::format("day {}: negative count {}", day, bytes));
  }
  return h;
}

Result<UsageHistory> ReadUsageHistory(const std::string& dir) {
  auto data = readControlFile(dir, kUsageHistoryFile);
  if (!data.ok()) return data.error();
  return ParseUsageHistory(*data);
}

Error WriteUsageHistory(const std::string& dir, const UsageHistory& h, bool sync) {
  return writeControlFile(dir, kUsageHistoryFile, EncodeJSON(h), sync);
}

}  // namespace corvane::control
