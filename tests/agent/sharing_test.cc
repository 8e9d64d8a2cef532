#include "agent/sharing.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <cerrno>
#include <thread>

#include "core/file.h"

namespace corvane::agent {
namespace {

using pb::SHARING_STATE_ACTIVE;
using pb::SHARING_STATE_DATA_CAP;
using pb::SHARING_STATE_OFF_SCHEDULE;
using pb::SHARING_STATE_PAUSED;

absl::TimeZone zoneNamed(const std::string& name) {
  absl::TimeZone z;
  EXPECT_TRUE(absl::LoadTimeZone(name, &z)) << name;
  return z;
}

Time at(const absl::TimeZone& z, int y, int mo, int d, int h = 0, int mi = 0) {
  return control::WallClockInstant(absl::CivilSecond(y, mo, d, h, mi, 0), z);
}

std::string local(Time t, const absl::TimeZone& z) {
  return absl::FormatTime("%Y-%m-%d %H:%M %Ez", t.ToAbsl(), z);
}

TEST(SharingWords, NamesAndReasons) {
  EXPECT_EQ(SharingName(SHARING_STATE_ACTIVE), "active");
  EXPECT_EQ(SharingName(SHARING_STATE_PAUSED), "paused");
  EXPECT_EQ(SharingName(SHARING_STATE_OFF_SCHEDULE), "off_schedule");
  EXPECT_EQ(SharingName(SHARING_STATE_DATA_CAP), "data_cap");
  EXPECT_EQ(SharingName(pb::SHARING_STATE_UNSPECIFIED), "unspecified");
  EXPECT_EQ(sharingText(SHARING_STATE_PAUSED), "sharing is paused");
  EXPECT_EQ(sharingText(SHARING_STATE_OFF_SCHEDULE), "outside the sharing schedule");
  EXPECT_EQ(sharingText(SHARING_STATE_DATA_CAP), "monthly data cap reached");
  EXPECT_EQ(sharingText(SHARING_STATE_ACTIVE), "sharing");
}

TEST(Period, StartAndEndOfMonthlyPeriods) {
  absl::TimeZone berlin = zoneNamed("Europe/Berlin");
  absl::TimeZone santiago = zoneNamed("America/Santiago");
  struct Case {
    absl::TimeZone zone;
    Time t;
    int resetDay;
    std::string start, next;
  } cases[] = {
      {berlin, at(berlin, 2024, 3, 10, 12), 15, "2024-02-15 00:00 +01:00", "2024-03-15 00:00 +01:00"},
      {berlin, at(berlin, 2024, 3, 15, 0), 15, "2024-03-15 00:00 +01:00", "2024-04-15 00:00 +02:00"},
      {berlin, at(berlin, 2024, 3, 14, 23, 59), 15, "2024-02-15 00:00 +01:00", "2024-03-15 00:00 +01:00"},
      {berlin, at(berlin, 2024, 1, 5), 1, "2024-01-01 00:00 +01:00", "2024-02-01 00:00 +01:00"},
      {berlin, at(berlin, 2024, 1, 10), 15, "2023-12-15 00:00 +01:00", "2024-01-15 00:00 +01:00"},
      {berlin, at(berlin, 2024, 2, 29, 23), 28, "2024-02-28 00:00 +01:00", "2024-03-28 00:00 +01:00"},
      {berlin, at(berlin, 2023, 3, 27), 28, "2023-02-28 00:00 +01:00", "2023-03-28 00:00 +02:00"},
      {berlin, at(berlin, 2024, 12, 31, 23, 59), 28, "2024-12-28 00:00 +01:00", "2025-01-28 00:00 +01:00"},
      // Periods that hold a clock change are an hour shorter or longer.
      {berlin, at(berlin, 2024, 4, 10), 1, "2024-04-01 00:00 +02:00", "2024-05-01 00:00 +02:00"},
      {berlin, at(berlin, 2024, 3, 31, 12), 1, "2024-03-01 00:00 +01:00", "2024-04-01 00:00 +02:00"},
      {berlin, at(berlin, 2024, 10, 27, 2, 30), 15, "2024-10-15 00:00 +02:00", "2024-11-15 00:00 +01:00"},
      // Santiago skips the midnight of 8 September 2024: that day begins at 01:00.
      {santiago, at(santiago, 2024, 9, 8, 1), 8, "2024-09-08 01:00 -03:00", "2024-10-08 00:00 -03:00"},
      {santiago, at(santiago, 2024, 9, 7, 23, 59), 8, "2024-08-08 00:00 -04:00", "2024-09-08 01:00 -03:00"},
      {santiago, at(santiago, 2024, 9, 20), 15, "2024-09-15 00:00 -03:00", "2024-10-15 00:00 -03:00"},
      {santiago, at(santiago, 2024, 4, 7, 0), 7, "2024-04-07 00:00 -04:00", "2024-05-07 00:00 -04:00"},
  };
  for (const Case& c : cases) {
    Time p = periodStart(c.t, c.zone, c.resetDay);
    EXPECT_EQ(local(p, c.zone), c.start) << local(c.t, c.zone) << " day " << c.resetDay;
    EXPECT_EQ(local(nextPeriodStart(p, c.zone), c.zone), c.next) << local(c.t, c.zone) << " day " << c.resetDay;
  }
}

// Every hour of two years, in both zones, for reset days 1, 15 and 28: the
// period holds the instant, starts on the reset day at the first instant of
// that day, is the latest such day, and lasts its month's length.
TEST(Period, HoursOfTwoYearsAgreeWithACalendarWalk) {
  for (std::string name : {"Europe/Berlin", "America/Santiago"}) {
    absl::TimeZone z = zoneNamed(name);
    for (int resetDay : {1, 15, 28}) {
      Time t = at(z, 2023, 1, 1);
      Time end = at(z, 2025, 1, 1);
      for (; t < end; t = t + std::chrono::hours(1)) {
        Time p = periodStart(t, z, resetDay);
        Time next = nextPeriodStart(p, z);
        ASSERT_LE(p, t) << name << " " << local(t, z);
        ASSERT_LT(t, next) << name << " " << local(t, z);
        absl::CivilDay want = absl::ToCivilDay(t.ToAbsl(), z);
        while (want.day() != resetDay) want -= 1;
        ASSERT_EQ(absl::ToCivilDay(p.ToAbsl(), z), want) << name << " " << local(t, z);
        ASSERT_EQ(p, dayStart(p, z));
        ASSERT_EQ(absl::ToCivilDay(p.ToAbsl() - absl::Seconds(1), z), want - 1);  // nothing of that day before p
        absl::CivilDay nextDay = absl::ToCivilDay(next.ToAbsl(), z);
        ASSERT_EQ(nextDay.day(), resetDay);
        ASSERT_EQ(absl::CivilMonth(nextDay), absl::CivilMonth(want) + 1);
      }
    }
  }
}

TEST(Period, MonthsOf28To31Days) {
  absl::TimeZone utc = absl::UTCTimeZone();
  struct Case {
    int y, m, days;
  } cases[] = {{2023, 2, 28}, {2024, 2, 29}, {2024, 4, 30}, {2024, 1, 31}, {2024, 12, 31}};
  for (const Case& c : cases) {
    Time p = periodStart(at(utc, c.y, c.m, 20), utc, 1);
    EXPECT_EQ(nextPeriodStart(p, utc) - p, std::chrono::hours(24 * c.days)) << c.y << "-" << c.m;
  }
}

TEST(DayStart, FirstInstantOfTheDate) {
  absl::TimeZone santiago = zoneNamed("America/Santiago");
  EXPECT_EQ(local(dayStart(at(santiago, 2024, 9, 8, 12), santiago), santiago), "2024-09-08 01:00 -03:00");
  // Saturday 6 April 2024 ends with its last hour twice; both belong to it.
  Time second = at(santiago, 2024, 4, 7, 0) - std::chrono::minutes(30);
  EXPECT_EQ(local(second, santiago), "2024-04-06 23:30 -04:00");
  EXPECT_EQ(local(dayStart(second, santiago), santiago), "2024-04-06 00:00 -03:00");
  EXPECT_EQ(local(dayStart(at(santiago, 2024, 4, 7, 10), santiago), santiago), "2024-04-07 00:00 -04:00");
}

TEST(RateMeter, RateOverTheLastFourSamples) {
  rateMeter m;
  Time t0 = Time::FromUnix(1'000);
  EXPECT_EQ(m.add(t0, 0), 0);  // one sample: no time has passed
  EXPECT_EQ(m.add(t0 + std::chrono::seconds(2), 1'000'000), 500'000);
  EXPECT_EQ(m.add(t0 + std::chrono::seconds(4), 2'000'000), 500'000);
  EXPECT_EQ(m.add(t0 + std::chrono::seconds(6), 3'000'000), 500'000);
  // The fifth drops the first: (9,000,000 - 1,000,000) / 6 s.
  EXPECT_EQ(m.add(t0 + std::chrono::seconds(8), 9'000'000), 1'333'333);
  rateMeter still;
  still.add(t0, 5);
  EXPECT_EQ(still.add(t0, 50), 0);
  EXPECT_EQ(still.add(t0 - std::chrono::seconds(1), 60), 0);  // clock went back
}

// A Sharing driven by a settable clock, with its log records and closings
// captured.
class SharingTest : public ::testing::Test {
 protected:
  SharingTest()
      : berlin(zoneNamed("Europe/Berlin")),
        now(at(berlin, 2024, 3, 11, 12)),  // a Monday
        s([this] { return now; }, berlin,
          obs::Logger(obs::NewJSONHandler([this](std::string_view l) { logs.emplace_back(l); }, obs::kLevelDebug)),
          [this] { closings++; }) {}

  void setEffective(int64_t cap, int resetDay, std::vector<std::string> schedule = {}) {
    auto e = std::make_shared<effLimits>();
    e->monthlyBytes = cap;
    e->resetDay = resetDay;
    Result<control::Schedule> sched = control::ParseSchedule(schedule);
    EXPECT_TRUE(sched.ok());
    e->schedule = *sched;
    s.setEffective(e);
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const std::string& l : logs) out.push_back(nlohmann::json::parse(l)["msg"]);
    return out;
  }

  absl::TimeZone berlin;
  Time now;
  std::vector<std::string> logs;
  std::atomic<int> closings{0};
  Sharing s;
};

TEST_F(SharingTest, RulesApplyInOrder) {
  setEffective(1'000, 1, {"mon-fri 18:00-23:00"});
  EXPECT_EQ(s.sharing(now).state, SHARING_STATE_OFF_SCHEDULE);
  EXPECT_EQ(s.sharing(now).changesAt, at(berlin, 2024, 3, 11, 18));

  // An unusable limits file pauses even outside the schedule.
  auto broken = std::make_shared<activeLimits>();
  broken->err = "agent: limits.json: max_mbps must be between 0 and 100000";
  s.setLimits(broken);
  EXPECT_EQ(s.sharing(now).state, SHARING_STATE_PAUSED);
  EXPECT_TRUE(s.sharing(now).changesAt.IsZero());
  s.setLimits(std::make_shared<activeLimits>());

  // An edge pause and an open-ended file pause: paused with no end.
  s.setEdgePaused(true);
  EXPECT_EQ(s.sharing(now).state, SHARING_STATE_PAUSED);
  EXPECT_TRUE(s.sharing(now).changesAt.IsZero());
  s.setEdgePaused(false);
  s.setFilePause(control::PauseState{now - std::chrono::hours(1), Time()});
  EXPECT_EQ(s.sharing(now).state, SHARING_STATE_PAUSED);
  EXPECT_TRUE(s.sharing(now).changesAt.IsZero());

  // A file pause ending in a minute: paused until then; after it, the schedule decides.
  Time until = now + std::chrono::minutes(1);
  s.setFilePause(control::PauseState{now, until});
  EXPECT_EQ(s.sharing(now).state, SHARING_STATE_PAUSED);
  EXPECT_EQ(s.sharing(now).changesAt, until);
  EXPECT_EQ(s.sharing(until).state, SHARING_STATE_OFF_SCHEDULE);
  EXPECT_EQ(s.sharing(until + std::chrono::minutes(1)).state, SHARING_STATE_OFF_SCHEDULE);

  // SetPaused wins over everything after it.
  s.SetPaused(true);
  EXPECT_EQ(s.sharing(until).state, SHARING_STATE_PAUSED);
  s.SetPaused(false);

  // Within the schedule: active until the window ends.
  Time evening = at(berlin, 2024, 3, 11, 19);
  EXPECT_EQ(s.sharing(evening).state, SHARING_STATE_ACTIVE);
  EXPECT_EQ(s.sharing(evening).changesAt, at(berlin, 2024, 3, 11, 23));

  // A spent cap shows only while the schedule allows sharing.
  s.rollPeriod(evening);
  s.countBytes(1'000);
  EXPECT_EQ(s.sharing(evening).state, SHARING_STATE_DATA_CAP);
  EXPECT_EQ(s.sharing(evening).changesAt, at(berlin, 2024, 4, 1));
  EXPECT_EQ(s.sharing(until).state, SHARING_STATE_OFF_SCHEDULE);
}

TEST_F(SharingTest, NoLimitsYetIsActiveWithNoEnd) {
  EXPECT_EQ(s.effective()->resetDay, 1);
  EXPECT_EQ(s.sharing(now).state, SHARING_STATE_ACTIVE);
  EXPECT_TRUE(s.sharing(now).changesAt.IsZero());
  EXPECT_EQ(s.period(now), at(berlin, 2024, 3, 1));
}

TEST_F(SharingTest, CapClosesOnceAndHoldsUntilTheNextPeriod) {
  setEffective(1'000, 15);
  s.restoreMonth(now, nullptr);
  EXPECT_EQ(s.monthStart(), at(berlin, 2024, 2, 15));
  s.countBytes(999);
  EXPECT_EQ(closings, 0);
  EXPECT_EQ(s.sharing(now).state, SHARING_STATE_ACTIVE);

  s.countBytes(1);
  EXPECT_EQ(closings, 1);
  EXPECT_TRUE(s.capHit());
  s.countBytes(500);
  s.checkCap();
  EXPECT_EQ(closings, 1);
  ASSERT_EQ(logs.size(), 1u);
  nlohmann::json rec = nlohmann::json::parse(logs[0]);
  EXPECT_EQ(rec["level"], "WARN");
  EXPECT_EQ(rec["msg"], "monthly data cap reached: closing open streams until the next period");
  EXPECT_EQ(rec["used_bytes"], 1'000);
  EXPECT_EQ(rec["cap_bytes"], 1'000);

  Sharing::decision d = s.sharing(now);
  EXPECT_EQ(d.state, SHARING_STATE_DATA_CAP);
  EXPECT_EQ(d.changesAt, at(berlin, 2024, 3, 15));
  EXPECT_EQ(s.sharing(at(berlin, 2024, 3, 14, 23, 59)).state, SHARING_STATE_DATA_CAP);
  EXPECT_EQ(s.todayUsed(), 1'500);

  // The next period starts from zero.
  now = at(berlin, 2024, 3, 15);
  EXPECT_EQ(s.sharing(now).state, SHARING_STATE_ACTIVE);  // its count is not this period's
  EXPECT_TRUE(s.rollPeriod(now));
  EXPECT_FALSE(s.rollPeriod(now));
  EXPECT_EQ(s.monthCount(), 0);
  EXPECT_FALSE(s.capHit());
  s.countBytes(1'000);
  EXPECT_EQ(closings, 2);
}

TEST_F(SharingTest, RaisingTheCapClearsItLoweringItClosesAtOnce) {
  setEffective(1'000, 1);
  s.rollPeriod(now);
  s.countBytes(1'200);
  EXPECT_EQ(closings, 1);
  setEffective(2'000, 1);
  s.checkCap();
  EXPECT_FALSE(s.capHit());
  EXPECT_EQ(s.sharing(now).state, SHARING_STATE_ACTIVE);
  setEffective(0, 1);  // removed
  s.countBytes(5'000);
  EXPECT_FALSE(s.capHit());
  setEffective(6'000, 1);  // lowered below the count
  s.checkCap();
  EXPECT_EQ(closings, 2);
  EXPECT_EQ(s.sharing(now).state, SHARING_STATE_DATA_CAP);
}

TEST_F(SharingTest, ManyTasksCrossingTheCapCloseOnce) {
  // A task that read the count just below the cap must not clear the flag
  // another task set meanwhile; the race is rare, so the crossing is repeated.
  constexpr int kTasks = 8, kChunks = 2'000, kRounds = 20;
  setEffective(kTasks * kChunks / 2, 1);
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE(round);
    closings = 0;
    logs.clear();
    // A new period: the count and the flag start again.
    ASSERT_TRUE(s.rollPeriod(at(berlin, 2024 + round / 12, 1 + round % 12, 15)));
    ASSERT_EQ(s.monthCount(), 0);
    std::vector<std::thread> tasks;
    std::atomic<bool> go{false};
    for (int i = 0; i < kTasks; i++) {
      tasks.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int k = 0; k < kChunks; k++) s.countBytes(1);
      });
    }
    go.store(true);
    for (std::thread& th : tasks) th.join();
    ASSERT_EQ(closings, 1);
    ASSERT_EQ(logs.size(), 1u);
    ASSERT_EQ(s.monthCount(), kTasks * kChunks);
  }
}

TEST_F(SharingTest, DaysRollAtLocalMidnight) {
  EXPECT_TRUE(s.rollDay(now));
  s.countBytes(10);
  EXPECT_FALSE(s.rollDay(at(berlin, 2024, 3, 11, 23, 59)));
  EXPECT_EQ(s.todayUsed(), 10);
  EXPECT_TRUE(s.rollDay(at(berlin, 2024, 3, 12)));
  EXPECT_EQ(s.todayUsed(), 0);
  EXPECT_EQ(s.todayStart(), at(berlin, 2024, 3, 12));
  // The day of the clock change is 23 hours long; its midnight is still midnight.
  EXPECT_TRUE(s.rollDay(at(berlin, 2024, 3, 31, 3, 30)));
  EXPECT_EQ(local(s.todayStart(), berlin), "2024-03-31 00:00 +01:00");
}

TEST_F(SharingTest, ResetDayChangeMovesTheRunningPeriodAndKeepsTheCount) {
  setEffective(0, 1);
  s.resetDayChanged(now, 15);  // no period yet: nothing to move
  EXPECT_EQ(s.monthStart(), Time::FromUnix(0));
  s.rollPeriod(now);
  s.countBytes(700);
  EXPECT_EQ(s.monthStart(), at(berlin, 2024, 3, 1));

  // The reset day moves to the 10th: the period now started on 10 March.
  setEffective(0, 10);
  s.resetDayChanged(now, 10);
  EXPECT_EQ(s.monthStart(), at(berlin, 2024, 3, 10));
  EXPECT_EQ(s.period(now), at(berlin, 2024, 3, 10));
  EXPECT_FALSE(s.rollPeriod(now));
  EXPECT_EQ(s.monthUsed(s.period(now)), 700);
}

TEST_F(SharingTest, ARecordedStartAfterTheComputedOneRunsToTheNextBoundary) {
  setEffective(0, 15);
  s.rollPeriod(now);  // 15 February
  // The reset day moved back to the 1st without a move of the counter: the
  // count started on 15 February continues until 1 March's next boundary.
  setEffective(0, 1);
  Time feb20 = at(berlin, 2024, 2, 20);
  s.rollPeriod(feb20);
  EXPECT_EQ(s.monthStart(), at(berlin, 2024, 2, 15));
  s.countBytes(42);
  EXPECT_EQ(s.period(feb20), at(berlin, 2024, 2, 15));
  EXPECT_EQ(s.monthUsed(s.period(feb20)), 42);
  EXPECT_TRUE(s.rollPeriod(at(berlin, 2024, 3, 1)));
  EXPECT_EQ(s.monthStart(), at(berlin, 2024, 3, 1));
}

control::Status savedStatus(Time periodStart, int64_t used, Time dayStart, int64_t today) {
  control::Status st;
  st.Monthly.PeriodStart = periodStart;
  st.Monthly.UsedBytes = used;
  st.Today.Start = dayStart;
  st.Today.UsedBytes = today;
  return st;
}

TEST_F(SharingTest, RestoreMonthTakesTheCountsOfTheCurrentPeriodAndDay) {
  setEffective(0, 1);
  Time period = at(berlin, 2024, 3, 1), day = at(berlin, 2024, 3, 11);
  s.restoreMonth(now, [&]() -> Result<control::Status> { return savedStatus(period, 5'000, day, 300); });
  EXPECT_EQ(s.monthStart(), period);
  EXPECT_EQ(s.monthCount(), 5'000);
  EXPECT_EQ(s.todayUsed(), 300);
  EXPECT_FALSE(s.capHit());
  EXPECT_TRUE(logs.empty());
}

TEST_F(SharingTest, RestoreMonthIgnoresOtherPeriodsAndDays) {
  setEffective(0, 1);
  s.restoreMonth(now, [&]() -> Result<control::Status> {
    return savedStatus(at(berlin, 2024, 2, 1), 5'000, at(berlin, 2024, 3, 10), 300);
  });
  EXPECT_EQ(s.monthStart(), at(berlin, 2024, 3, 1));
  EXPECT_EQ(s.monthCount(), 0);
  EXPECT_EQ(s.todayUsed(), 0);
}

TEST_F(SharingTest, RestoreMonthKeepsALaterStartWithinThePeriod) {
  // Saved under reset day 5; the current reset day 1 computes 1 March, and
  // the saved start 5 March is not later than 1 April: the count belongs.
  setEffective(0, 1);
  s.restoreMonth(now, [&]() -> Result<control::Status> { return savedStatus(at(berlin, 2024, 3, 5), 77, Time(), 0); });
  EXPECT_EQ(s.monthStart(), at(berlin, 2024, 3, 5));
  EXPECT_EQ(s.monthUsed(s.period(now)), 77);
}

TEST_F(SharingTest, RestoreMonthAtTheCapShowsItWithoutClosing) {
  setEffective(1'000, 1);
  s.restoreMonth(now, [&]() -> Result<control::Status> { return savedStatus(at(berlin, 2024, 3, 1), 1'000, Time(), 0); });
  EXPECT_TRUE(s.capHit());
  EXPECT_EQ(closings, 0);
  EXPECT_TRUE(logs.empty());
  EXPECT_EQ(s.sharing(now).state, SHARING_STATE_DATA_CAP);
  s.countBytes(1);  // already handled: no second closing either
  EXPECT_EQ(closings, 0);
}

TEST_F(SharingTest, RestoreMonthWithoutAFileIsSilentOtherErrorsWarn) {
  s.restoreMonth(now, [&]() -> Result<control::Status> {
    return Wrap(NewPathError("open", "/state/status.json", ENOENT), "read");
  });
  EXPECT_TRUE(logs.empty());
  EXPECT_EQ(s.monthStart(), at(berlin, 2024, 3, 1));  // rolled all the same
  EXPECT_EQ(s.todayStart(), at(berlin, 2024, 3, 11));

  s.restoreMonth(now, [&]() -> Result<control::Status> { return Error::New("agent: status.json: invalid JSON"); });
  ASSERT_EQ(logs.size(), 1u);
  nlohmann::json rec = nlohmann::json::parse(logs[0]);
  EXPECT_EQ(rec["level"], "WARN");
  EXPECT_EQ(rec["msg"], "could not read the monthly data count, starting from zero");
  EXPECT_EQ(rec["err"], "agent: status.json: invalid JSON");
}

}  // namespace
}  // namespace corvane::agent
