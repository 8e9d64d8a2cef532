#include "control/schedule.h"

#include <gtest/gtest.h>

#include <random>

namespace corvane::control {
namespace {

absl::TimeZone zoneNamed(const std::string& name) {
  absl::TimeZone z;
  EXPECT_TRUE(absl::LoadTimeZone(name, &z)) << name;
  return z;
}

Time at(const absl::TimeZone& z, int y, int mo, int d, int h, int mi, int s = 0) {
  return WallClockInstant(absl::CivilSecond(y, mo, d, h, mi, s), z);
}

Schedule parse(const std::vector<std::string>& entries) {
  Result<Schedule> s = ParseSchedule(entries);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return s.ok() ? *s : Schedule();
}

std::string local(Time t, const absl::TimeZone& z) {
  return absl::FormatTime("%a %Y-%m-%d %H:%M:%S %Ez", t.ToAbsl(), z);
}

TEST(ParseSchedule, RefusesFaultyEntriesWithTheirTexts) {
  const std::string kForm = R"(want "DAYS HH:MM-HH:MM", for example "mon-fri 18:00-23:00")";
  const std::string kDays = "(use mon, tue, wed, thu, fri, sat, sun or daily)";
  struct Case {
    std::string entry, want;
  } cases[] = {
      {"mon", R"(schedule "mon": )" + kForm},
      {"mon, tue 18:00-20:00", R"(schedule "mon, tue 18:00-20:00": )" + kForm},
      {"mon 10:00-11:00 x", R"(schedule "mon 10:00-11:00 x": )" + kForm},
      {"xyz 10:00-11:00", R"(schedule "xyz 10:00-11:00": unknown day "xyz" )" + kDays},
      {"MONDAY 10:00-11:00", R"(schedule "MONDAY 10:00-11:00": unknown day "monday" )" + kDays},
      {"mon,,tue 10:00-11:00", R"(schedule "mon,,tue 10:00-11:00": unknown day "" )" + kDays},
      {"mon- 10:00-11:00", R"(schedule "mon- 10:00-11:00": unknown day "" )" + kDays},
      {"-mon 10:00-11:00", R"(schedule "-mon 10:00-11:00": unknown day "" )" + kDays},
      {"mon-xyz-tue 10:00-11:00",
       R"(schedule "mon-xyz-tue 10:00-11:00": unknown day "xyz-tue" )" + kDays},
      {"mon,daily 10:00-11:00", R"(schedule "mon,daily 10:00-11:00": unknown day "daily" )" + kDays},
      {"mon 10:00", R"(schedule "mon 10:00": hours "10:00" must be HH:MM-HH:MM)"},
      {"mon 09:5-17:00", R"(schedule "mon 09:5-17:00": time "09:5" must be HH:MM)"},
      {"mon 123:00-17:00", R"(schedule "mon 123:00-17:00": time "123:00" must be HH:MM)"},
      {"mon 10-11", R"(schedule "mon 10-11": time "10" must be HH:MM)"},
      {"mon :30-11:00", R"(schedule "mon :30-11:00": time ":30" must be HH:MM)"},
      {"mon 10:00-11:00-12:00",
       R"(schedule "mon 10:00-11:00-12:00": time "11:00-12:00" must be HH:MM)"},
      {"mon 25:00-26:00",
       R"(schedule "mon 25:00-26:00": time "25:00" is not a valid HH:MM between 00:00 and 24:00)"},
      {"mon 24:30-01:00",
       R"(schedule "mon 24:30-01:00": time "24:30" is not a valid HH:MM between 00:00 and 24:00)"},
      {"mon 10:60-11:00",
       R"(schedule "mon 10:60-11:00": time "10:60" is not a valid HH:MM between 00:00 and 24:00)"},
      {"mon 1a:00-11:00",
       R"(schedule "mon 1a:00-11:00": time "1a:00" is not a valid HH:MM between 00:00 and 24:00)"},
      {"mon 10:00-11:0x",
       R"(schedule "mon 10:00-11:0x": time "11:0x" is not a valid HH:MM between 00:00 and 24:00)"},
      {"mon 24:00-02:00", R"(schedule "mon 24:00-02:00": a window cannot start at 24:00)"},
      {"mon 24:00-24:00", R"(schedule "mon 24:00-24:00": a window cannot start at 24:00)"},
      {"mon 10:00-10:00",
       R"(schedule "mon 10:00-10:00": start and end are both 10:00; use 00:00-24:00 for the whole day)"},
      {"mon 9:00-09:00",
       R"(schedule "mon 9:00-09:00": start and end are both 9:00; use 00:00-24:00 for the whole day)"},
      // The entry is quoted trimmed, with escapes.
      {"  \tmon\x01 10:00-11:00 \n",
       R"(schedule "mon\x01 10:00-11:00": unknown day "mon\x01" )" + kDays},
  };
  for (const Case& c : cases) {
    Result<Schedule> s = ParseSchedule({c.entry});
    ASSERT_FALSE(s.ok()) << c.entry;
    EXPECT_EQ(s.error().Message(), c.want) << c.entry;
  }
}

TEST(ParseSchedule, StopsAtTheFirstFaultyEntry) {
  Result<Schedule> s = ParseSchedule({"mon 10:00-11:00", "", "tue 1", "bad"});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), R"(schedule "tue 1": hours "1" must be HH:MM-HH:MM)");
}

TEST(ParseSchedule, AcceptsCaseOneDigitHoursAndAnyWhiteSpace) {
  Schedule s = parse({" Mon-Fri 18:00-23:00 ", "", "sat,SUN\t\t9:30-24:00", "daily\u00a000:00-01:00",
                      "* 05:00-06:00"});
  EXPECT_EQ(s.String(), "Mon-Fri 18:00-23:00; sat,SUN\t\t9:30-24:00; daily\u00a000:00-01:00; * 05:00-06:00");
  EXPECT_EQ(s.Entries(), (std::vector<std::string>{"Mon-Fri 18:00-23:00", "sat,SUN\t\t9:30-24:00",
                                                   "daily\u00a000:00-01:00", "* 05:00-06:00"}));
  ASSERT_EQ(s.windows().size(), 4u);
  EXPECT_EQ(s.windows()[1].start, 9 * 60 + 30);
  EXPECT_EQ(s.windows()[1].end, 1440);
  EXPECT_FALSE(s.Always());
  EXPECT_FALSE(s.Never());
}

TEST(ParseSchedule, DayListsAndRanges) {
  struct Case {
    std::string days;
    std::array<bool, 7> want;  // Sunday first
  } cases[] = {
      {"mon", {0, 1, 0, 0, 0, 0, 0}},
      {"mon-mon", {0, 1, 0, 0, 0, 0, 0}},
      {"mon-sun", {1, 1, 1, 1, 1, 1, 1}},
      {"fri-mon", {1, 1, 0, 0, 0, 1, 1}},
      {"sat-sun", {1, 0, 0, 0, 0, 0, 1}},
      {"sun-tue", {1, 1, 1, 0, 0, 0, 0}},
      {"mon,wed,mon,tue-wed", {0, 1, 1, 1, 0, 0, 0}},
      {"daily", {1, 1, 1, 1, 1, 1, 1}},
      {"*", {1, 1, 1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    Schedule s = parse({c.days + " 10:00-11:00"});
    ASSERT_EQ(s.windows().size(), 1u);
    EXPECT_EQ(s.windows()[0].days, c.want) << c.days;
  }
}

TEST(Schedule, AlwaysNeverAndTheirTexts) {
  for (const std::vector<std::string>& entries :
       {std::vector<std::string>{}, std::vector<std::string>{"", "  ", "\t"}}) {
    Schedule s = parse(entries);
    EXPECT_TRUE(s.Always());
    EXPECT_EQ(s.String(), "always");
    EXPECT_TRUE(s.Entries().empty());
    EXPECT_TRUE(s.mask().all());
    Time t = at(absl::UTCTimeZone(), 2024, 1, 1, 12, 0);
    EXPECT_TRUE(s.Allows(t, absl::UTCTimeZone()));
    EXPECT_TRUE(s.NextChange(t, absl::UTCTimeZone()).IsZero());
  }

  Schedule work = parse({"mon 08:00-09:00"});
  for (const Schedule& n : {Schedule::NeverSchedule(), work.Intersect(Schedule::NeverSchedule()),
                            Schedule::NeverSchedule().Intersect(Schedule()),
                            work.Intersect(parse({"tue 08:00-09:00"}))}) {
    EXPECT_TRUE(n.Never());
    EXPECT_FALSE(n.Always());
    EXPECT_EQ(n.String(), "never");
    EXPECT_EQ(n.Entries(), std::vector<std::string>{"never"});
    EXPECT_TRUE(n.mask().none());
    for (int h = 0; h < 24 * 7; h++) {
      EXPECT_FALSE(n.Allows(at(absl::UTCTimeZone(), 2024, 1, 1, 0, 0) + std::chrono::hours(h),
                            absl::UTCTimeZone()));
    }
    EXPECT_TRUE(n.NextChange(at(absl::UTCTimeZone(), 2024, 1, 1, 8, 30), absl::UTCTimeZone()).IsZero());
  }
}

// 2024-01-01 is a Monday.
TEST(Schedule, AllowsAtWindowEdges) {
  const absl::TimeZone utc = absl::UTCTimeZone();
  struct Case {
    std::string entry;
    int day, hour, minute;  // day of January 2024
    bool want;
  } cases[] = {
      {"fri 22:00-02:00", 5, 23, 59, true},  {"fri 22:00-02:00", 6, 1, 59, true},
      {"fri 22:00-02:00", 6, 2, 0, false},   {"fri 22:00-02:00", 5, 21, 59, false},
      {"fri 22:00-02:00", 5, 22, 0, true},   {"fri 22:00-02:00", 4, 23, 0, false},
      {"sat 22:00-02:00", 7, 1, 0, true},    {"sat 22:00-02:00", 7, 2, 0, false},
      {"sat 22:00-02:00", 1, 1, 0, false},   {"mon 00:00-24:00", 1, 0, 0, true},
      {"mon 00:00-24:00", 1, 23, 59, true},  {"mon 00:00-24:00", 2, 0, 0, false},
      {"mon 00:00-24:00", 7, 23, 59, false}, {"daily 23:00-00:00", 3, 23, 30, true},
      {"daily 23:00-00:00", 4, 0, 0, false}, {"mon 9:30-17:00", 1, 9, 29, false},
      {"mon 9:30-17:00", 1, 9, 30, true},    {"mon 9:30-17:00", 1, 16, 59, true},
      {"mon 9:30-17:00", 1, 17, 0, false},
  };
  for (const Case& c : cases) {
    Schedule s = parse({c.entry});
    EXPECT_EQ(s.Allows(at(utc, 2024, 1, c.day, c.hour, c.minute, 59), utc), c.want)
        << c.entry << " on Jan " << c.day << " " << c.hour << ":" << c.minute;
  }
}

TEST(Schedule, NextChangeOfWeekdayEvenings) {
  const absl::TimeZone utc = absl::UTCTimeZone();
  Schedule s = parse({"mon-fri 18:00-23:00"});
  EXPECT_EQ(s.NextChange(at(utc, 2024, 1, 1, 12, 0), utc), at(utc, 2024, 1, 1, 18, 0));
  EXPECT_EQ(s.NextChange(at(utc, 2024, 1, 1, 18, 0), utc), at(utc, 2024, 1, 1, 23, 0));
  EXPECT_EQ(s.NextChange(at(utc, 2024, 1, 5, 23, 30), utc), at(utc, 2024, 1, 8, 18, 0));
  EXPECT_TRUE(parse({"daily 00:00-24:00"}).NextChange(at(utc, 2024, 1, 5, 23, 30), utc).IsZero());
  // Two windows that meet leave no change at the seam.
  Schedule seam = parse({"mon 20:00-24:00", "tue 00:00-02:00"});
  EXPECT_EQ(seam.NextChange(at(utc, 2024, 1, 1, 21, 0), utc), at(utc, 2024, 1, 2, 2, 0));
}

// Minute by minute over two weeks, against what the scan sees: Allows agrees
// with the mask at every minute, and NextChange with the first minute at
// which Allows changes. NextChange is asked near every change and every jump
// of the clock, and at a stride in between (it is constant there).
void compareWithScan(const Schedule& s, const absl::TimeZone& zone, absl::CivilDay from) {
  constexpr int kChecked = 14 * kMinutesPerDay;
  constexpr int kLookahead = 10 * kMinutesPerDay;
  const Time start = WallClockInstant(absl::CivilSecond(from), zone);
  const WeekMask mask = s.mask();
  std::vector<bool> allowed(kChecked + kLookahead), edge(allowed.size());
  absl::CivilMinute prev;
  for (size_t i = 0; i < allowed.size(); i++) {
    Time t = start + std::chrono::minutes(i);
    allowed[i] = s.Allows(t, zone);
    absl::CivilMinute cm = absl::ToCivilMinute(t.ToAbsl(), zone);
    int day = (static_cast<int>(absl::GetWeekday(cm)) + 1) % 7;
    ASSERT_EQ(allowed[i], mask[day * kMinutesPerDay + cm.hour() * 60 + cm.minute()])
        << s.String() << " at " << local(t, zone);
    edge[i] = i > 0 && (allowed[i] != allowed[i - 1] || cm != prev + 1);
    prev = cm;
  }
  std::vector<int> next(allowed.size(), -1);
  for (int i = static_cast<int>(allowed.size()) - 2; i >= 0; i--) {
    next[i] = allowed[i + 1] != allowed[i] ? i + 1 : next[i + 1];
  }
  for (int i = 0; i < kChecked; i++) {
    bool nearEdge = false;
    for (int k = std::max(0, i - 2); k <= i + 2; k++) nearEdge = nearEdge || edge[k];
    if (!nearEdge && i % 13 != 0) continue;
    Time want = next[i] < 0 ? Time() : start + std::chrono::minutes(next[i]);
    Time t = start + std::chrono::minutes(i);
    ASSERT_EQ(s.NextChange(t, zone), want)
        << s.String() << " from " << local(t, zone) << ": want " << local(want, zone);
    ASSERT_EQ(s.NextChange(t + std::chrono::seconds(59), zone), want)
        << s.String() << " from " << local(t, zone) << " +59s";
  }
}

const std::vector<std::vector<std::string>> kScanTable = {
    {"mon-fri 18:00-23:00"},
    {"fri 22:00-02:00"},
    {"sat 22:00-02:00"},
    {"daily 00:00-24:00"},
    {"mon 00:00-24:00", "tue 00:00-24:00"},
    {"sun 23:00-01:00", "mon 01:00-02:00", "thu 12:00-12:01"},
    {"daily 02:30-03:00"},
    {"daily 01:00-02:30"},
    {"daily 00:00-01:00"},
    {"daily 23:00-00:00", "sat 22:30-23:30"},
    {"fri-mon 08:00-09:30", "wed 09:00-24:00"},
};

TEST(Schedule, AgreesWithMinuteScanInUTC) {
  for (const auto& entries : kScanTable) compareWithScan(parse(entries), absl::UTCTimeZone(), absl::CivilDay(2024, 1, 1));
}

TEST(Schedule, AgreesWithMinuteScanAcrossBerlinClockChanges) {
  absl::TimeZone berlin = zoneNamed("Europe/Berlin");
  for (const auto& entries : kScanTable) {
    compareWithScan(parse(entries), berlin, absl::CivilDay(2024, 3, 25));   // spring forward Sunday 31 March
    compareWithScan(parse(entries), berlin, absl::CivilDay(2024, 10, 21));  // fall back Sunday 27 October
  }
}

TEST(Schedule, AgreesWithMinuteScanAcrossSantiagoMidnightChanges) {
  absl::TimeZone santiago = zoneNamed("America/Santiago");
  for (const auto& entries : kScanTable) {
    compareWithScan(parse(entries), santiago, absl::CivilDay(2024, 4, 1));  // Sun 7 Apr 00:00 back to Sat 23:00
    compareWithScan(parse(entries), santiago, absl::CivilDay(2024, 9, 2));  // Sun 8 Sep 00:00 on to 01:00
  }
}

TEST(Schedule, WindowsAtClockChanges) {
  absl::TimeZone berlin = zoneNamed("Europe/Berlin");
  // The skipped hour holds no 02:30 on 31 March: the next window is a day later.
  Schedule gap = parse({"daily 02:30-03:00"});
  EXPECT_EQ(gap.NextChange(at(berlin, 2024, 3, 30, 3, 0), berlin), at(berlin, 2024, 4, 1, 2, 30));
  // A window ending inside the skipped hour ends when the clock jumps.
  Schedule early = parse({"sun 01:00-02:30"});
  EXPECT_EQ(local(early.NextChange(at(berlin, 2024, 3, 31, 1, 30), berlin), berlin),
            "Sun 2024-03-31 03:00:00 +02:00");
  // The repeated hour on 27 October passes 02:30 twice.
  Time first = gap.NextChange(at(berlin, 2024, 10, 27, 1, 0), berlin);
  EXPECT_EQ(local(first, berlin), "Sun 2024-10-27 02:30:00 +02:00");
  Time end = gap.NextChange(first, berlin);
  EXPECT_EQ(local(end, berlin), "Sun 2024-10-27 02:00:00 +01:00");  // the clock goes back
  EXPECT_EQ(local(gap.NextChange(end, berlin), berlin), "Sun 2024-10-27 02:30:00 +01:00");

  absl::TimeZone santiago = zoneNamed("America/Santiago");
  // Sunday 8 September starts at 01:00: a midnight window has no minute that day.
  Schedule midnight = parse({"daily 00:00-01:00"});
  EXPECT_EQ(local(midnight.NextChange(at(santiago, 2024, 9, 7, 12, 0), santiago), santiago),
            "Mon 2024-09-09 00:00:00 -03:00");
  // Saturday 6 April runs its last hour twice; a Saturday-night window covers both.
  Schedule late = parse({"sat 23:00-00:00"});
  Time open = late.NextChange(at(santiago, 2024, 4, 6, 12, 0), santiago);
  EXPECT_EQ(local(open, santiago), "Sat 2024-04-06 23:00:00 -03:00");
  EXPECT_EQ(local(late.NextChange(open, santiago), santiago), "Sun 2024-04-07 00:00:00 -04:00");
}

TEST(Schedule, MaskWrapsSaturdayNightIntoSunday) {
  WeekMask m = parse({"sat 22:00-02:00"}).mask();
  EXPECT_EQ(m.count(), 240u);
  EXPECT_TRUE(m[6 * kMinutesPerDay + 22 * 60]);
  EXPECT_TRUE(m[0]);
  EXPECT_TRUE(m[119]);
  EXPECT_FALSE(m[120]);
}

TEST(Schedule, IntersectExamples) {
  struct Case {
    std::vector<std::string> a, b, want;
  } cases[] = {
      {{"mon-fri 18:00-23:00"}, {"daily 20:00-24:00"}, {"mon-fri 20:00-23:00"}},
      {{"fri 22:00-02:00"}, {"daily 00:00-24:00"}, {"fri 22:00-24:00", "sat 00:00-02:00"}},
      {{"sat 22:00-02:00"}, {"daily 00:00-24:00"}, {"sat 22:00-24:00", "sun 00:00-02:00"}},
      {{"Mon-Sun 08:00-18:00"}, {"sat,sun,mon 07:00-12:00", "wed 11:00-13:00"},
       {"mon,sat,sun 08:00-12:00", "wed 11:00-13:00"}},
      {{"daily 08:00-10:00", "daily 12:00-14:00"}, {"mon-fri 09:00-13:00"},
       {"mon-fri 09:00-10:00", "mon-fri 12:00-13:00"}},
      {{"daily 00:00-24:00"}, {"daily 00:00-24:00"}, {"daily 00:00-24:00"}},
  };
  for (const Case& c : cases) {
    Schedule got = parse(c.a).Intersect(parse(c.b));
    EXPECT_EQ(got.Entries(), c.want) << parse(c.a).String() << " & " << parse(c.b).String();
  }
  // An always side gives the other side unchanged, wording included.
  Schedule owner = parse({"MON 9:00-10:00"});
  EXPECT_EQ(owner.Intersect(Schedule()).String(), "MON 9:00-10:00");
  EXPECT_EQ(Schedule().Intersect(owner).String(), "MON 9:00-10:00");
  EXPECT_TRUE(Schedule().Intersect(Schedule()).Always());
}

TEST(Schedule, IntersectIsTheAndOfMasks) {
  std::vector<Schedule> all;
  for (const auto& entries : kScanTable) all.push_back(parse(entries));
  all.push_back(Schedule());
  all.push_back(parse({"tue,thu 06:00-07:00", "wed-fri 12:00-01:00"}));
  for (const Schedule& a : all) {
    for (const Schedule& b : all) {
      WeekMask want = a.mask() & b.mask();
      Schedule got = a.Intersect(b);
      EXPECT_TRUE(got.mask() == want) << a.String() << " & " << b.String();
      EXPECT_EQ(got.Never(), want.none());
    }
  }
}

// Masks made of random runs come back unchanged through canonical entries.
TEST(Schedule, MaskEntriesParseBackToTheSameMask) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; round++) {
    WeekMask m;
    int runs = static_cast<int>(rng() % 12);
    for (int r = 0; r < runs; r++) {
      int start = static_cast<int>(rng() % kMinutesPerWeek);
      int len = 1 + static_cast<int>(rng() % 3000);
      for (int k = 0; k < len; k++) m.set((start + k) % kMinutesPerWeek);
    }
    if (round % 5 == 0) {  // the same runs on several days, so days group
      for (int d = 1; d < 7; d += 2) {
        for (int k = 0; k < kMinutesPerDay; k++) m[d * kMinutesPerDay + k] = m[k];
      }
    }
    std::vector<std::string> entries = MaskEntries(m);
    if (m.none()) {
      EXPECT_TRUE(entries.empty());
      continue;
    }
    Result<Schedule> s = ParseSchedule(entries);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_TRUE(s->mask() == m) << s->String();
  }
}

TEST(Schedule, MaskEntriesGroupDaysMondayFirst) {
  WeekMask m;
  auto setRun = [&](int day, int from, int to) {
    for (int k = from; k < to; k++) m.set(day * kMinutesPerDay + k);
  };
  for (int d : {0, 1, 3}) {  // sun, mon, wed: two runs each
    setRun(d, 60, 120);
    setRun(d, 1380, 1440);
  }
  setRun(2, 0, 1440);  // tue
  setRun(6, 60, 120);  // sat: differs from sun and mon
  EXPECT_EQ(MaskEntries(m), (std::vector<std::string>{"mon,wed,sun 01:00-02:00", "mon,wed,sun 23:00-24:00",
                                                      "tue 00:00-24:00", "sat 01:00-02:00"}));
  EXPECT_TRUE(MaskEntries(WeekMask()).empty());
}

TEST(Schedule, DayNamesAndClockRanges) {
  struct Case {
    std::vector<int> days;
    std::string want;
  } cases[] = {
      {{6, 0, 1}, "mon,sat,sun"},  {{1, 2}, "mon,tue"},         {{1, 2, 3}, "mon-wed"},
      {{0, 1, 2, 3, 4, 5, 6}, "daily"}, {{1, 3, 4, 5, 0}, "mon,wed-fri,sun"}, {{5, 6, 0}, "fri-sun"},
      {{0}, "sun"},                {{3, 1, 3}, "mon,wed"},      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DayNamesOf(c.days), c.want);
  EXPECT_EQ(ClockRange(0, 1440), "00:00-24:00");
  EXPECT_EQ(ClockRange(9 * 60 + 5, 17 * 60 + 30), "09:05-17:30");
}

}  // namespace
}  // namespace corvane::control
