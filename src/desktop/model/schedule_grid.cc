#include "desktop/model/schedule_grid.h"

#include <absl/time/civil_time.h>

#include <algorithm>
#include <map>
#include <utility>

#include "control/schedule.h"

namespace corvane::desktop::schedulegrid {

const Error kNoHourSelected = Error::New("schedulegrid: no hour selected");

namespace {

// Monday 2026-10-05 00:00 UTC.
Time ReferenceMonday() {
  return Time::FromAbsl(absl::FromCivil(absl::CivilSecond(2026, 10, 5, 0, 0, 0), absl::UTCTimeZone()));
}

}  // namespace

Grid FullGrid() {
  Grid g;
  for (auto& row : g) row.fill(true);
  return g;
}

FromEntriesResult FromEntries(const std::vector<std::string>& entries) {
  auto sched = control::ParseSchedule(entries);
  if (!sched.ok()) return {Grid{}, false, sched.error()};

  const absl::TimeZone utc = absl::UTCTimeZone();
  const Time monday = ReferenceMonday();
  FromEntriesResult out;
  out.exact = true;
  for (int d = 0; d < 7; d++) {
    for (int h = 0; h < 24; h++) {
      const Time t = monday + std::chrono::hours(24 * d + h);
      const bool on = sched->Allows(t, utc);
      out.grid[d][h] = on;
      // Once one hour is known to be inexact the rest need no minute checks.
      for (int m = 1; out.exact && m < 60; m++) {
        if (sched->Allows(t + std::chrono::minutes(m), utc) != on) out.exact = false;
      }
    }
  }
  return out;
}

Result<std::vector<std::string>> Entries(const Grid& g) {
  const int n = Count(g);
  if (n == 0) return kNoHourSelected;
  if (n == 7 * 24) return std::vector<std::string>{};

  // Each distinct run (start hour, end hour exclusive) with the days, in
  // Monday-first order, on which exactly that run occurs. The map keeps the
  // runs sorted by start, then end.
  std::map<std::pair<int, int>, std::vector<int>> runs;
  for (int row = 0; row < 7; row++) {
    for (int h = 0; h < 24;) {
      if (!g[row][h]) {
        h++;
        continue;
      }
      const int start = h;
      while (h < 24 && g[row][h]) h++;
      runs[{start, h}].push_back((row + 1) % 7);  // the schedule's days count from Sunday
    }
  }
  std::vector<std::string> out;
  for (const auto& [span, days] : runs) {
    out.push_back(control::DayNamesOf(days) + " " + control::ClockRange(span.first * 60, span.second * 60));
  }
  return out;
}

int Count(const Grid& g) {
  int n = 0;
  for (const auto& row : g) n += static_cast<int>(std::count(row.begin(), row.end(), true));
  return n;
}

}  // namespace corvane::desktop::schedulegrid
