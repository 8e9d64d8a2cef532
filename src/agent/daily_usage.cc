/*
 * Splits a running byte total into per-day counts keyed by date. A restore loads the saved days
 * and picks the open day; each advance then credits the bytes since the previous call to that day
 * before moving it on.
 */
#include "agent/daily_usage.h"

namespace corvane::agent {

void DailyUsage::open(absl::CivilDay d) {
  open_ = d;
  // try_emplace leaves a count already restored for this day as it is.
  h_.Days.try_emplace(control::DayKey(d), 0);
  // Keys sort as dates, so everything before the window's first key goes.
  const std::string first = control::DayKey(d - (control::kUsageHistoryDays - 1));
  h_.Days.erase(h_.Days.begin(), h_.Days.lower_bound(first));
  dirty_ = true;
}

void DailyUsage::restore(const control::UsageHistory& saved, Time now, Time todayStart, int64_t todayUsed) {
  h_.Days = saved.Days;
  absl::CivilDay today = absl::ToCivilDay(now.ToAbsl(), zone_);
  absl::CivilDay newest = today;
  if (!h_.Days.empty()) {
    if (auto last = control::ParseDayKey(h_.Days.rbegin()->first); last && *last > newest) newest = *last;
  }
  open(newest);
  dirty_ = false;
  if (newest == today && absl::ToCivilDay(todayStart.ToAbsl(), zone_) == today && !todayStart.IsZero()) {
    int64_t& bytes = h_.Days[control::DayKey(today)];
    if (todayUsed > bytes) {
      bytes = todayUsed;
      dirty_ = true;
    }
  }
}

bool DailyUsage::advance(Time now, int64_t counted) {
  // A total below the previous one adds nothing, but still becomes the new baseline.
  const int64_t moved = counted - counted_;
  counted_ = counted;
  absl::CivilDay day = absl::ToCivilDay(now.ToAbsl(), zone_);
  if (!open_) open(day);
  if (moved > 0) {
    // Bytes polled across midnight all go to the day that was open before.
    h_.Days[control::DayKey(*open_)] += moved;
    dirty_ = true;
  }
  if (day <= *open_) return false;
  open(day);
  return true;
}

}  // namespace corvane::agent
