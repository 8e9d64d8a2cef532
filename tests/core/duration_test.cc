/*
 * Checks FormatDuration and ParseDuration against tables of literal cases, then feeds the output
 * of the first into the second. A parse yields either a Duration or an error, so the parsing tests
 * look at ok() before they read the value or the message. Counts are signed 64-bit nanoseconds,
 * and both ends of that range are covered.
 */
#include "core/duration.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace corvane {
namespace {

TEST(Duration, FormatsLikeTheRecordsWriteIt) {
  const struct {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {1500us, "1.5ms"},
      {250ms, "250ms"},
      {10s, "10s"},
      {90s, "1m30s"},
      {5min, "5m0s"},
      {6h, "6h0m0s"},
      {1h + 30min + 500ms, "1h30m0.5s"},
      {-1500ms, "-1.5s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
      {Duration::max(), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// The negative limit is one nanosecond larger in magnitude than the positive one, so parsing
// cannot build the positive amount in an int64_t and negate it afterwards.
TEST(Duration, ParsesEveryAcceptedForm) {
  const struct {
    const char* in;
    Duration want;
  } cases[] = {
      {"0", 0s},        {"-0", 0s},      {"90s", 90s},         {"1h30m", 90min},  {"1.5h", 90min},
      {"10us", 10us},   {"10\xC2\xB5s", 10us}, {"3ms", 3ms},   {"+5m", 5min},     {"-2s", -2s},
      {".5s", 500ms},   {"1.s", 1s},     {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"2562047h47m16.854775807s", Duration::max()},
      {"-2562047h47m16.854775808s", Duration::min()},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

// The last two rows are out of range: 9223372036854775808 is 2^63, one past the largest count, and
// 3000000h is about 1.08e19 ns against a limit near 9.22e18.
TEST(Duration, RefusesWithTheParsersMessage) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"abc", "time: invalid duration \"abc\""},
      {"1", "time: missing unit in duration \"1\""},
      {"30", "time: missing unit in duration \"30\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(Duration, FormatReadsBack) {
  // The negative value formats as -1m17.000000001s, so losing the sign or the last fraction digit
  // would change the count read back.
  for (int64_t n : {int64_t{1}, int64_t{999}, int64_t{1'000'001}, int64_t{123'456'789'012}, int64_t{-77'000'000'001}}) {
    auto r = ParseDuration(FormatDuration(Duration(n)));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->count(), n);
  }
}

}  // namespace
}  // namespace corvane
