#include "control/limits.h"

#include "control/schedule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace corvane::control {
namespace {


// A limits file with only the fields a case sets.
LocalLimits file(std::optional<double> mbps, std::optional<double> gb = std::nullopt,
                 std::optional<int> day = std::nullopt,
                 std::optional<std::vector<std::string>> schedule = std::nullopt) {
  LocalLimits l;
  l.MaxMbps = mbps;
  l.MonthlyGB = gb;
  l.MonthlyResetDay = day;
  l.Schedule = std::move(schedule);
  return l;
}
LocalLimits withSchedule(std::vector<std::string> entries) { return file(std::nullopt, std::nullopt, std::nullopt, entries); }

TEST(LimitUnits, ConvertDecimalUnitsAndTruncate) {
  EXPECT_EQ(MbpsToBytesPerSec(10), 1'250'000);
  EXPECT_EQ(MbpsToBytesPerSec(0.1), 12'500);
  EXPECT_EQ(MbpsToBytesPerSec(0.00001), 1);  // 1.25 bytes
  EXPECT_EQ(MbpsToBytesPerSec(100000), 12'500'000'000);
  EXPECT_EQ(MbpsToBytesPerSec(std::nan("")), 0);
  EXPECT_EQ(GBToBytes(50), 50'000'000'000);
  EXPECT_EQ(GBToBytes(0.0000000015), 1);
  EXPECT_EQ(GBToBytes(1e30), std::numeric_limits<int64_t>::max());
  EXPECT_DOUBLE_EQ(BytesPerSecToMbps(1'250'000), 10);
  EXPECT_DOUBLE_EQ(BytesPerSecToMbps(500'000), 4);
  EXPECT_DOUBLE_EQ(BytesToGB(100'000'000'000), 100);
  EXPECT_DOUBLE_EQ(BytesToGB(1'500'000'000), 1.5);
}

TEST(LocalLimits, ValidateChecksRangesInOrder) {
  std::vector<std::string> entries168(168, "mon 10:00-11:00");
  std::vector<std::string> entries169(169, "mon 10:00-11:00");
  std::string entry64 = "mon" + std::string(50, ' ') + "10:00-11:00";
  ASSERT_EQ(entry64.size(), 64u);
  std::string entry65 = "mon" + std::string(51, ' ') + "10:00-11:00";
  struct Case {
    std::string name;
    LocalLimits l;
    std::string want;  // "" = valid
  } cases[] = {
      {"empty", LocalLimits(), ""},
      {"mbps max", file(100000), ""},
      {"mbps zero", file(0), ""},
      {"mbps above", file(100000.5), "max_mbps must be between 0 and 100000"},
      {"mbps negative", file(-1), "max_mbps must be between 0 and 100000"},
      {"mbps nan", file(std::nan("")), "max_mbps must be between 0 and 100000"},
      {"gb max", file(std::nullopt, 1000000), ""},
      {"gb above", file(std::nullopt, 1000000.1), "monthly_gb must be between 0 and 1000000"},
      {"gb infinite", file(std::nullopt, INFINITY), "monthly_gb must be between 0 and 1000000"},
      {"day 1", file(std::nullopt, std::nullopt, 1), ""},
      {"day 28", file(std::nullopt, std::nullopt, 28), ""},
      {"day 0", file(std::nullopt, std::nullopt, 0), "monthly_reset_day must be between 1 and 28"},
      {"day 29", file(std::nullopt, std::nullopt, 29), "monthly_reset_day must be between 1 and 28"},
      {"168 entries", withSchedule(entries168), ""},
      {"169 entries", withSchedule(entries169), "schedule has more than 168 entries"},
      {"64 bytes", withSchedule({entry64}), ""},
      {"65 bytes",
       withSchedule({"mon 10:00-11:00", entry65}),
       "schedule entry \"mon                 \"\u2026 is too long"},
      {"long multibyte",
       withSchedule({[] {
         std::string e;
         for (int i = 0; i < 25; i++) e += "\u00e9";
         return e + std::string(15, 'x');
       }()}),
       "schedule entry \"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\"\u2026 is too long"},
      {"bad entry",
       withSchedule({"mon 10:00-10:00"}),
       R"(schedule "mon 10:00-10:00": start and end are both 10:00; use 00:00-24:00 for the whole day)"},
      {"first failure wins",
       file(-1, std::nullopt, 0, entries169),
       "max_mbps must be between 0 and 100000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.l.Validate().Message(), c.want) << c.name;
  }
}

TEST(ParseLimits, AbsentOrNullKeepsPresentOverrides) {
  Result<LocalLimits> l = ParseLimits(R"({"monthly_gb": 50, "max_mbps": null, "extra": [1, {"x": 2}]})");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_FALSE(l->MaxMbps);
  EXPECT_EQ(l->MonthlyGB, 50);
  EXPECT_FALSE(l->MonthlyResetDay);
  EXPECT_FALSE(l->Schedule);
  EXPECT_TRUE(l->UpdatedAt.IsZero());

  l = ParseLimits(R"({"max_mbps": 0, "monthly_gb": 0, "monthly_reset_day": 15, "schedule": [],
                      "updated_at": "2024-05-01T10:00:00.5+02:00"})");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_EQ(l->MaxMbps, 0);
  EXPECT_EQ(l->MonthlyGB, 0);
  EXPECT_EQ(l->MonthlyResetDay, 15);
  ASSERT_TRUE(l->Schedule);
  EXPECT_TRUE(l->Schedule->empty());
  EXPECT_EQ(l->UpdatedAt, Time::FromUnix(1714550400, 500'000'000));

  l = ParseLimits(R"({"schedule": null})");
  ASSERT_TRUE(l.ok());
  EXPECT_FALSE(l->Schedule);
  l = ParseLimits("null");
  ASSERT_TRUE(l.ok());
  EXPECT_FALSE(l->MaxMbps);
}

TEST(ParseLimits, RefusesUndecodableOrOutOfRangeFiles) {
  struct Case {
    std::string data, want;  // want: a prefix of the error text
  } cases[] = {
      {R"({"monthly_reset_day": 29})", "agent: limits.json: monthly_reset_day must be between 1 and 28"},
      {R"({"max_mbps": 100000.5})", "agent: limits.json: max_mbps must be between 0 and 100000"},
      {R"({"schedule": ["mon 24:00-01:00"]})",
       R"(agent: limits.json: schedule "mon 24:00-01:00": a window cannot start at 24:00)"},
      {R"({"max_mbps": "10"})", "agent: limits.json: "},
      {R"({"monthly_reset_day": 1.5})", "agent: limits.json: "},
      {R"({"schedule": "mon 10:00-11:00"})", "agent: limits.json: "},
      {R"({"schedule": [1]})", "agent: limits.json: "},
      {R"({"updated_at": "yesterday"})", "agent: limits.json: "},
      {R"({"max_mbps": 10)", "agent: limits.json: "},
      {"[]", "agent: limits.json: "},
      {"", "agent: limits.json: "},
  };
  for (const Case& c : cases) {
    Result<LocalLimits> l = ParseLimits(c.data);
    ASSERT_FALSE(l.ok()) << c.data;
    EXPECT_TRUE(l.error().Message().starts_with(c.want)) << c.data << " -> " << l.error().Message();
  }
}

}  // namespace
}  // namespace corvane::control
