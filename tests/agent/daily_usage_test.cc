#include "agent/daily_usage.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;
using Days = std::map<std::string, int64_t>;

absl::TimeZone zoneNamed(const std::string& name) {
  absl::TimeZone z;
  EXPECT_TRUE(absl::LoadTimeZone(name, &z)) << name;
  return z;
}

Time at(const absl::TimeZone& z, int y, int mo, int d, int h = 0, int mi = 0) {
  return Time::FromAbsl(absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, 0), z));
}

// One byte per real hour, polled every hour from 00:30 of the first day to
// 00:30 of the day after the last: each day gets as many bytes as it has
// hours, whatever its clock faces say.
struct DayLengthCase {
  const char* name;
  const char* zone;
  int y, mo, d;  // the middle day of three
  Days want;
  friend void PrintTo(const DayLengthCase& c, std::ostream* os) { *os << c.name; }
};

class DayLengths : public ::testing::TestWithParam<DayLengthCase> {};

TEST_P(DayLengths, EachDayCountsItsOwnHours) {
  const DayLengthCase& c = GetParam();
  const absl::TimeZone z = zoneNamed(c.zone);
  DailyUsage u(z);
  const Time start = at(z, c.y, c.mo, c.d - 1, 0, 30);
  const Time end = at(z, c.y, c.mo, c.d + 2, 0, 30);
  int64_t counted = 0, changes = 0;
  for (Time t = start; t <= end; t = t + 1h) {
    if (u.advance(t, counted)) ++changes;
    ++counted;
  }
  EXPECT_EQ(u.record().Days, c.want);
  EXPECT_EQ(changes, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Zones, DayLengths,
    ::testing::Values(
        // The clocks go forward at 02:00 on 29 March: a day of 23 hours.
        DayLengthCase{"BerlinSpring", "Europe/Berlin", 2026, 3, 29,
                      {{"2026-03-28", 24}, {"2026-03-29", 23}, {"2026-03-30", 24}, {"2026-03-31", 0}}},
        // They go back at 03:00 on 25 October: a day of 25 hours.
        DayLengthCase{"BerlinAutumn", "Europe/Berlin", 2026, 10, 25,
                      {{"2026-10-24", 24}, {"2026-10-25", 25}, {"2026-10-26", 24}, {"2026-10-27", 0}}},
        // A zone without daylight saving, on Berlin's autumn dates.
        DayLengthCase{"HoChiMinh", "Asia/Ho_Chi_Minh", 2026, 10, 25,
                      {{"2026-10-24", 24}, {"2026-10-25", 24}, {"2026-10-26", 24}, {"2026-10-27", 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DailyUsage, ClockSetBackKeepsCountingIntoTheOpenDay) {
  const absl::TimeZone z = zoneNamed("Europe/Berlin");
  DailyUsage u(z);
  u.advance(at(z, 2026, 12, 17, 22), 0);
  EXPECT_FALSE(u.advance(at(z, 2026, 12, 17, 23), 100));
  EXPECT_TRUE(u.advance(at(z, 2026, 12, 18, 0, 10), 150));
  // Set back across midnight, then by a week: 17 December has ended, and
  // so have the days before it.
  EXPECT_FALSE(u.advance(at(z, 2026, 12, 17, 23, 30), 170));
  EXPECT_FALSE(u.advance(at(z, 2026, 12, 10, 12), 200));
  EXPECT_EQ(u.record().Days, (Days{{"2026-12-17", 150}, {"2026-12-18", 50}}));
  // The calendar passes the open day again.
  EXPECT_FALSE(u.advance(at(z, 2026, 12, 18, 23), 210));
  EXPECT_TRUE(u.advance(at(z, 2026, 12, 19, 0, 5), 215));
  EXPECT_EQ(u.record().Days, (Days{{"2026-12-17", 150}, {"2026-12-18", 65}, {"2026-12-19", 0}}));
}

TEST(DailyUsage, RestoreTakesTheSavedDaysAndTheFresherDailyCount) {
  const absl::TimeZone z = absl::FixedTimeZone(7 * 3600);
  const Time noon = at(z, 2026, 12, 18, 12);
  const Time today = at(z, 2026, 12, 18);
  const control::UsageHistory saved{.Version = 1, .Days = {{"2026-12-17", 10}, {"2026-12-18", 5}}};
  struct Case {
    const char* name;
    Time todayStart;
    int64_t todayUsed;
    int64_t want;
    bool dirty;
  } cases[] = {
      {"status newer than the history", today, 8, 8, true},
      {"history newer than the status", today, 3, 5, false},
      {"status of another day", at(z, 2026, 12, 17), 80, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DailyUsage u(z);
    u.restore(saved, noon, c.todayStart, c.todayUsed);
    EXPECT_EQ(u.record().Days, (Days{{"2026-12-17", 10}, {"2026-12-18", c.want}}));
    EXPECT_EQ(u.dirty(), c.dirty);
    u.advance(noon + 1min, 4);
    EXPECT_EQ(u.record().Days.at("2026-12-18"), c.want + 4);
  }
}

TEST(DailyUsage, RestoreBehindTheSavedDaysCountsIntoTheNewest) {
  const absl::TimeZone z = absl::UTCTimeZone();
  DailyUsage u(z);
  // Saved by a run whose clock was a day ahead of this one's.
  u.restore({.Version = 1, .Days = {{"2026-12-19", 7}}}, at(z, 2026, 12, 18, 9), at(z, 2026, 12, 18), 100);
  u.advance(at(z, 2026, 12, 18, 9, 1), 3);
  EXPECT_EQ(u.record().Days, (Days{{"2026-12-19", 10}}));
  EXPECT_EQ(u.openDay(), absl::CivilDay(2026, 12, 19));
}

TEST(DailyUsage, KeepsTheLast400Days) {
  const absl::TimeZone z = absl::UTCTimeZone();
  control::UsageHistory saved;
  for (absl::CivilDay d(2025, 1, 1); d <= absl::CivilDay(2026, 12, 18); ++d) saved.Days[control::DayKey(d)] = 1;
  DailyUsage u(z);
  u.restore(saved, at(z, 2026, 12, 18, 8), Time(), 0);
  ASSERT_EQ(u.record().Days.size(), 400u);
  EXPECT_EQ(u.record().Days.begin()->first, "2025-11-14");
  // The next day pushes the oldest out.
  u.advance(at(z, 2026, 12, 19, 0, 1), 0);
  ASSERT_EQ(u.record().Days.size(), 400u);
  EXPECT_EQ(u.record().Days.begin()->first, "2025-11-15");
}

}  // namespace
}  // namespace corvane::agent
