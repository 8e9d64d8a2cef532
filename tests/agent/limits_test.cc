/*
 * Tests how sharing limits from the configuration, a local limits file and the portal are checked,
 * combined, compared and logged. apply lays the file over the configuration, parsePortalLimits
 * turns the portal's message into bounded values, and mergeLimits takes the stricter side of each
 * limit. The merge, comparison and log tests build their two sides with localSide and portalSide,
 * so they do not depend on apply or on the message parser. Tables hold the cases where one rule
 * has many outcomes. The tests share no state that changes.
 */
#include "agent/limits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace corvane::agent {
namespace {

// A bad entry fails the calling test but still returns a default schedule, so the test goes on
// without reading the value of a failed result. An empty list is valid input and stands for no
// restriction.
control::Schedule parse(const std::vector<std::string>& entries) {
  Result<control::Schedule> s = control::ParseSchedule(entries);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return s.ok() ? *s : control::Schedule();
}

// A limits file with only the fields a case sets.
control::LocalLimits file(std::optional<double> mbps, std::optional<double> gb = std::nullopt,
                 std::optional<int> day = std::nullopt,
                 std::optional<std::vector<std::string>> schedule = std::nullopt) {
  control::LocalLimits l;
  l.MaxMbps = mbps;
  l.MonthlyGB = gb;
  l.MonthlyResetDay = day;
  // Absent and empty stay apart here: nullopt means the file does not mention a schedule, an empty
  // list means it removes the configured one.
  l.Schedule = std::move(schedule);
  return l;
}

// Sets just the cap and the reset day; the remaining fields keep their defaults, so a refusal can
// only come from these two.
Limits configured(int64_t cap, int resetDay) {
  Limits l;
  l.MonthlyBytes = cap;
  l.ResetDay = resetDay;
  return l;
}


// A configuration with a value in each limit, different from what the tests put into the file, so
// a result shows which side it came from.
class ApplyTest : public ::testing::Test {
 protected:
  ApplyTest() {
    config.MonthlyBytes = 200'000'000'000;
    config.ResetDay = 5;
    config.Schedule = parse({"mon-fri 18:00-23:00"});
    absl::TimeZone berlin;
    // Needs the zone database of the machine that runs the test.
    EXPECT_TRUE(absl::LoadTimeZone("Europe/Berlin", &berlin));
    config.Location = berlin;
  }
  Limits config;
  // 20 Mbit/s in bytes. It is passed to apply beside config, because the bandwidth is handed over
  // on its own and not as a part of Limits.
  static constexpr int64_t kConfigBandwidth = 2'500'000;
};

// A null file means there is none, which is not an error: err stays empty and the configured
// values pass through.
TEST_F(ApplyTest, NoFileKeepsTheConfiguration) {
  appliedLimits a = apply(nullptr, kConfigBandwidth, config);
  EXPECT_FALSE(a.err);
  EXPECT_EQ(a.maxBytesPerSec, kConfigBandwidth);
  EXPECT_EQ(a.limits.MonthlyBytes, config.MonthlyBytes);
  EXPECT_EQ(a.limits.Schedule.String(), "mon-fri 18:00-23:00");
}

TEST_F(ApplyTest, OnlyTheFieldsPresentOverride) {
  // 50 GB counts in decimal units, 50 x 1,000,000,000 bytes. The cap changes while the reset day
  // stays at the configured 5.
  control::LocalLimits f = file(std::nullopt, 50);
  appliedLimits a = apply(&f, kConfigBandwidth, config);
  EXPECT_FALSE(a.err);
  EXPECT_EQ(a.maxBytesPerSec, kConfigBandwidth);
  EXPECT_EQ(a.limits.MonthlyBytes, 50'000'000'000);
  EXPECT_EQ(a.limits.ResetDay, 5);
  EXPECT_EQ(a.limits.Schedule.String(), "mon-fri 18:00-23:00");
  EXPECT_EQ(a.limits.Location->name(), "Europe/Berlin");

  // apply starts from config again and not from the previous result, so the cap is back at 200 GB
  // although the file before this one set 50.
  f = file(0, std::nullopt, 20, std::vector<std::string>{});
  a = apply(&f, kConfigBandwidth, config);
  EXPECT_FALSE(a.err);
  EXPECT_EQ(a.maxBytesPerSec, 0);  // present 0 overrides: unlimited
  EXPECT_EQ(a.limits.MonthlyBytes, config.MonthlyBytes);
  EXPECT_EQ(a.limits.ResetDay, 20);
  EXPECT_TRUE(a.limits.Schedule.Always());  // present and empty removes the schedule

  f = file(10, std::nullopt, std::nullopt, std::vector<std::string>{"sat 10:00-12:00"});
  a = apply(&f, kConfigBandwidth, config);
  // 10 Mbit/s is 10,000,000 bits, divided by 8 gives 1,250,000 bytes per second.
  EXPECT_EQ(a.maxBytesPerSec, 1'250'000);
  EXPECT_EQ(a.limits.Schedule.String(), "sat 10:00-12:00");
}

// A file counts as a whole or not at all. Its 5 Mbit/s is valid and would give 625,000, but the
// unreadable schedule next to it keeps the bandwidth at the configured 2,500,000.
TEST_F(ApplyTest, AnInvalidFileLeavesTheConfigurationWithTheError) {
  control::LocalLimits f = file(5, std::nullopt, std::nullopt, std::vector<std::string>{"sat"});
  appliedLimits a = apply(&f, kConfigBandwidth, config);
  EXPECT_EQ(a.err.Message(), R"(schedule "sat": want "DAYS HH:MM-HH:MM", for example "mon-fri 18:00-23:00")");
  EXPECT_EQ(a.maxBytesPerSec, kConfigBandwidth);
  EXPECT_EQ(a.limits.Schedule.String(), "mon-fri 18:00-23:00");
}

TEST(ValidateLimits, CapAndResetDayOfTheConfiguration) {
  // Reset day 0 passes as "not set", although the message for -1 and 29 names the range 1 to 28.
  EXPECT_FALSE(validateLimits(Limits()));
  EXPECT_FALSE(validateLimits(configured(1, 28)));
  EXPECT_EQ(validateLimits(configured(-1, 0)).Message(), "agent: monthly data cap must not be negative");
  EXPECT_EQ(validateLimits(configured(0, -1)).Message(), "agent: the monthly reset day must be between 1 and 28");
  EXPECT_EQ(validateLimits(configured(0, 29)).Message(), "agent: the monthly reset day must be between 1 and 28");
  // resetDay() forces the value into 1 to 28 by itself, so it gives a usable day even for 40,
  // which validateLimits would refuse.
  EXPECT_EQ(configured(0, 0).resetDay(), 1);
  EXPECT_EQ(configured(0, 40).resetDay(), 28);
  EXPECT_EQ(configured(0, 15).resetDay(), 15);
}

// Null settings read as no limit of any kind, and the schedule allows all times. The given time is
// still stored in at.
TEST(ParsePortalLimits, NoSettingsIsAllZero) {
  Time now = Time::FromUnix(1'700'000'000);
  portalLimits p = parsePortalLimits(nullptr, now);
  EXPECT_TRUE(p.schedule.Always());
  EXPECT_EQ(p.monthlyBytes, 0);
  EXPECT_EQ(p.resetDay, 0);
  EXPECT_EQ(p.bytesPerSec, 0);
  EXPECT_EQ(p.maxStreams, 0);
  EXPECT_FALSE(p.paused);
  EXPECT_EQ(p.scheduleErr, "");
  EXPECT_EQ(p.at, now);
}

TEST(ParsePortalLimits, CapsValuesAndIgnoresAnUnreadableSchedule) {
  pb::Settings s;
  // Neither this value nor the 2^63 below fits a signed 64-bit integer. Both must come out as
  // 2^62, not as the negative number a plain conversion would give.
  s.set_monthly_cap_bytes(UINT64_MAX);
  s.set_max_bytes_per_sec(uint64_t{1} << 63);
  s.set_max_streams(UINT32_MAX);
  s.set_monthly_reset_day(31);
  s.set_paused(true);
  s.add_schedule("mon 10:00-11:00");
  s.add_schedule("someday 10:00-11:00");
  portalLimits p = parsePortalLimits(&s, Time());
  EXPECT_EQ(p.monthlyBytes, int64_t{1} << 62);
  EXPECT_EQ(p.bytesPerSec, int64_t{1} << 62);
  EXPECT_EQ(p.maxStreams, 1 << 30);
  // 31 is outside 1 to 28 and reads as 0, "not set"; unlike the oversized numbers it is not pulled
  // to the nearest bound.
  EXPECT_EQ(p.resetDay, 0);
  EXPECT_TRUE(p.paused);
  // One unreadable entry drops the whole list, the valid Monday entry included. The schedule then
  // restricts nothing, and scheduleErr keeps the reason.
  EXPECT_TRUE(p.schedule.Always());
  EXPECT_EQ(p.scheduleErr,
            R"(schedule "someday 10:00-11:00": unknown day "someday" (use mon, tue, wed, thu, fri, sat, sun or daily))");

  // Values inside the bounds pass unchanged, with 28 as the highest reset day that is kept.
  pb::Settings ok;
  ok.set_monthly_cap_bytes(100);
  ok.set_max_bytes_per_sec(500'000);
  ok.set_max_streams(8);
  ok.set_monthly_reset_day(28);
  ok.add_schedule("daily 20:00-24:00");
  p = parsePortalLimits(&ok, Time());
  EXPECT_EQ(p.monthlyBytes, 100);
  EXPECT_EQ(p.bytesPerSec, 500'000);
  EXPECT_EQ(p.maxStreams, 8);
  EXPECT_EQ(p.resetDay, 28);
  EXPECT_EQ(p.schedule.String(), "daily 20:00-24:00");
  EXPECT_EQ(p.scheduleErr, "");
}

// Zero and negative values mean "no limit" and cannot win: -5 against 7 gives 7 from the portal,
// and -5 against 0 gives 0 from "none", not -5. Equal positive values name "both".
TEST(Stricter, PicksTheSmallerPositiveValue) {
  struct Case {
    int64_t local, portal, want;
    std::string from;
  } cases[] = {
      {1'250'000, 0, 1'250'000, "local"}, {0, 500'000, 500'000, "portal"}, {1'250'000, 1'250'000, 1'250'000, "both"},
      {0, 0, 0, "none"},                  {-5, 0, 0, "none"},              {-5, 7, 7, "portal"},
      {10, 20, 10, "local"},              {20, 10, 10, "portal"},          {7, -1, 7, "local"},
  };
  for (const Case& c : cases) {
    auto [value, from] = stricter(c.local, c.portal);
    EXPECT_EQ(value, c.want) << c.local << " vs " << c.portal;
    EXPECT_EQ(from, c.from) << c.local << " vs " << c.portal;
  }
}

// The local side as mergeLimits takes it. fromFile and err keep their defaults, and without a
// schedule the side allows all times.
activeLimits localSide(int64_t bandwidth, int64_t cap, int resetDay, std::vector<std::string> schedule = {}) {
  activeLimits a;
  a.maxBytesPerSec = bandwidth;
  a.MonthlyBytes = cap;
  a.ResetDay = resetDay;
  a.Schedule = parse(schedule);
  return a;
}

// The portal's side, not paused and without a schedule error unless a test sets these afterwards.
portalLimits portalSide(int64_t bandwidth, int64_t cap, int resetDay, int32_t streams,
                        std::vector<std::string> schedule = {}) {
  portalLimits p;
  p.bytesPerSec = bandwidth;
  p.monthlyBytes = cap;
  p.resetDay = resetDay;
  p.maxStreams = streams;
  p.schedule = parse(schedule);
  return p;
}

// The reset day follows the cap that wins: 200 GB from day 1 against the portal's 100 GB from day
// 15 gives 100 GB from day 15. On equal caps, or with no cap at all, the local day is used.
// Schedules are not chosen between but intersected: mon-fri 18:00-23:00 with daily 20:00-24:00
// leaves mon-fri 20:00-23:00.
TEST(MergeLimits, StricterSideWinsEachLimit) {
  const int64_t GB = 1'000'000'000;
  struct Case {
    std::string name;
    activeLimits local;
    int32_t configStreams;
    // Empty means that no portal settings exist yet; the loop passes this on as a null pointer.
    std::optional<portalLimits> portal;
    int64_t bandwidth, cap;
    int resetDay;
    int32_t streams;
    // A schedule set by one side alone keeps its wording, as "Sat" shows. Without one on either
    // side the text is "always", and two that do not overlap give "never".
    std::string schedule;
    // Who set each limit, in the order bandwidth, streams, monthly cap, schedule.
    control::LimitSources from;
  } cases[] = {
      {"no portal yet", localSide(1'250'000, 0, 0), 10, std::nullopt, 1'250'000, 0, 1, 10, "always",
       {"local", "local", "none", "none"}},
      {"portal cap stricter brings its reset day", localSide(0, 200 * GB, 1), 0, portalSide(0, 100 * GB, 15, 0),
       0, 100 * GB, 15, 0, "always", {"none", "none", "portal", "none"}},
      {"equal caps take the local reset day", localSide(0, 100 * GB, 3), 0, portalSide(0, 100 * GB, 15, 0), 0,
       100 * GB, 3, 0, "always", {"none", "none", "both", "none"}},
      {"portal reset day 0 becomes 1", localSide(0, 200 * GB, 9), 0, portalSide(0, 100 * GB, 0, 0), 0, 100 * GB,
       1, 0, "always", {"none", "none", "portal", "none"}},
      {"local cap stricter keeps the local reset day", localSide(0, 50 * GB, 9), 0,
       portalSide(0, 100 * GB, 15, 0), 0, 50 * GB, 9, 0, "always", {"none", "none", "local", "none"}},
      {"no cap: the local reset day, 0 read as 1", localSide(0, 0, 0), 0, portalSide(0, 0, 15, 0), 0, 0, 1, 0,
       "always", {"none", "none", "none", "none"}},
      {"bandwidth and streams", localSide(0, 0, 1), 16, portalSide(500'000, 0, 0, 4), 500'000, 0, 1, 4, "always",
       {"portal", "portal", "none", "none"}},
      {"both schedules", localSide(0, 0, 1, {"mon-fri 18:00-23:00"}), 0,
       portalSide(0, 0, 0, 0, {"daily 20:00-24:00"}), 0, 0, 1, 0, "mon-fri 20:00-23:00",
       {"none", "none", "none", "both"}},
      {"only the portal's schedule", localSide(0, 0, 1), 0, portalSide(0, 0, 0, 0, {"Sat 10:00-11:00"}), 0, 0, 1,
       0, "Sat 10:00-11:00", {"none", "none", "none", "portal"}},
      {"only the local schedule", localSide(0, 0, 1, {"sun 10:00-11:00"}), 0, portalSide(0, 0, 0, 0), 0, 0, 1, 0,
       "sun 10:00-11:00", {"none", "none", "none", "local"}},
      {"disjoint schedules never share", localSide(0, 0, 1, {"mon 08:00-09:00"}), 0,
       portalSide(0, 0, 0, 0, {"tue 08:00-09:00"}), 0, 0, 1, 0, "never", {"none", "none", "none", "both"}},
  };
  for (const Case& c : cases) {
    effLimits e = mergeLimits(c.local, c.configStreams, c.portal ? &*c.portal : nullptr);
    EXPECT_EQ(e.maxBytesPerSec, c.bandwidth) << c.name;
    EXPECT_EQ(e.monthlyBytes, c.cap) << c.name;
    EXPECT_EQ(e.resetDay, c.resetDay) << c.name;
    EXPECT_EQ(e.maxStreams, c.streams) << c.name;
    EXPECT_EQ(e.schedule.String(), c.schedule) << c.name;
    EXPECT_EQ(e.sources, c.from) << c.name << ": " << e.sources.Bandwidth << " " << e.sources.Streams << " "
                                 << e.sources.Monthly << " " << e.sources.Schedule;
  }
}

// Besides the limits themselves, same() looks at whether they came from a file and at the error
// text, so a change in one of these alone also counts as a difference.
TEST(Same, ActiveLimitsCompareWhatIsEnforced) {
  activeLimits base = localSide(1'000, 2'000, 0, {"mon 10:00-11:00"});
  EXPECT_TRUE(base.same(base));
  activeLimits dayOne = base;
  dayOne.ResetDay = 1;  // 0 reads as 1
  EXPECT_TRUE(base.same(dayOne));

  std::vector<std::function<void(activeLimits&)>> changes = {
      [](activeLimits& a) { a.maxBytesPerSec = 1'001; },
      [](activeLimits& a) { a.MonthlyBytes = 0; },
      [](activeLimits& a) { a.ResetDay = 2; },
      [](activeLimits& a) { a.Schedule = parse({"Mon 10:00-11:00"}); },  // wording counts
      [](activeLimits& a) { a.Schedule = control::Schedule(); },
      [](activeLimits& a) { a.fromFile = true; },
      [](activeLimits& a) { a.err = "agent: limits.json: bad"; },
  };
  for (size_t i = 0; i < changes.size(); i++) {
    // A fresh copy for each change, so that one difference at a time has to be noticed and an
    // earlier one cannot hide a field that same() skips.
    activeLimits other = base;
    changes[i](other);
    EXPECT_FALSE(base.same(other)) << "change " << i;
  }
}

// The first check compares two separately built results, so equality must rest on the values. With
// no portal the four sources of base are "local", which makes "both" a real change in each of
// them.
TEST(Same, EffectiveLimitsCompareValuesSourcesAndScheduleText) {
  effLimits base = mergeLimits(localSide(1'000, 2'000, 3, {"mon 10:00-11:00"}), 5, nullptr);
  EXPECT_TRUE(base.same(mergeLimits(localSide(1'000, 2'000, 3, {"mon 10:00-11:00"}), 5, nullptr)));
  std::vector<std::function<void(effLimits&)>> changes = {
      [](effLimits& e) { e.monthlyBytes++; },       [](effLimits& e) { e.resetDay = 4; },
      [](effLimits& e) { e.maxBytesPerSec++; },     [](effLimits& e) { e.maxStreams++; },
      [](effLimits& e) { e.sources.Bandwidth = "both"; },
      [](effLimits& e) { e.sources.Streams = "both"; },
      [](effLimits& e) { e.sources.Monthly = "both"; },
      [](effLimits& e) { e.sources.Schedule = "both"; },
      [](effLimits& e) { e.schedule = parse({"mon 10:00-11:30"}); },
  };
  for (size_t i = 0; i < changes.size(); i++) {
    effLimits other = base;
    changes[i](other);
    EXPECT_FALSE(base.same(other)) << "change " << i;
  }
}

TEST(LogLimits, OneInfoRecordWithEveryAttributeInOrder) {
  std::vector<std::string> lines;
  // The handler takes records from debug level up, so an extra debug record would show in the
  // count of lines below.
  obs::Logger log(obs::NewJSONHandler([&](std::string_view s) { lines.emplace_back(s); }, obs::kLevelDebug));
  activeLimits local = localSide(1'250'000, 0, 1, {"mon-fri 18:00-23:00"});
  portalLimits portal = portalSide(500'000, 100'000'000'000, 15, 4, {"daily 20:00-24:00"});
  // Pausing is logged but does not alter the merged limits: the schedule in the record is still
  // the plain overlap of both sides.
  portal.paused = true;
  // The local stream limit is 0, meaning none, so the portal's 4 wins. The bandwidth is 500,000
  // bytes per second, logged as 500,000 x 8 / 1,000,000 = 4 Mbit/s.
  effLimits eff = mergeLimits(local, 0, &portal);
  logLimits(log, "portal", eff, local, &portal);
  logLimits(log, "config", mergeLimits(local, 0, nullptr), local, nullptr);
  ASSERT_EQ(lines.size(), 2u);

  nlohmann::ordered_json rec = nlohmann::ordered_json::parse(lines[0]);
  // The time differs from run to run and is the one attribute left out of the comparison.
  rec.erase("time");
  // ordered_json keeps the keys in written order, so comparing the dumps checks the order of the
  // attributes too. Parsing the expected text and dumping it again removes its line breaks and
  // spaces.
  EXPECT_EQ(rec.dump(), nlohmann::ordered_json::parse(R"({
      "level": "INFO", "msg": "sharing limits changed", "source": "portal",
      "max_mbps": 4, "max_mbps_from": "portal", "monthly_gb": 100, "monthly_gb_from": "portal",
      "monthly_reset_day": 15, "schedule": "mon-fri 20:00-23:00", "schedule_from": "both",
      "max_streams": 4, "max_streams_from": "portal",
      "local_max_mbps": 10, "local_monthly_gb": 0, "local_schedule": "mon-fri 18:00-23:00",
      "portal_max_mbps": 4, "portal_monthly_gb": 100, "portal_schedule": "daily 20:00-24:00",
      "portal_paused": true})")
                            .dump());

  // With no portal settings the portal attributes are still written, with the values that mean no
  // limit. Plain json is enough here, as the values are looked up by key.
  nlohmann::json before = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(before["source"], "config");
  EXPECT_EQ(before["portal_max_mbps"], 0);
  EXPECT_EQ(before["portal_schedule"], "always");
  EXPECT_EQ(before["portal_paused"], false);
}

}  // namespace
}  // namespace corvane::agent
