/*
 * Checks instants against their RFC 3339 text in both directions, including the exact wording when
 * text is refused.
 */
#include "core/instant.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace corvane {
namespace {

TEST(Instant, ZeroValueIsYearOne) {
  Time t;
  EXPECT_TRUE(t.IsZero());
  EXPECT_EQ(FormatRFC3339(t), "0001-01-01T00:00:00Z");
  // The Unix epoch is an ordinary instant: zero means year one, not 1970.
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

TEST(Instant, FormatsFractionOnlyAsNeeded) {
  Time base = Time::FromUnix(1'765'800'000);  // 2025-12-15T12:00:00Z
  EXPECT_EQ(FormatRFC3339(base), "2025-12-15T12:00:00Z");
  // Trailing zeros are dropped, so 500ms gives ".5"; the Millis form below keeps three digits, so
  // 5ms gives ".005".
  EXPECT_EQ(FormatRFC3339(base + 500ms), "2025-12-15T12:00:00.5Z");
  EXPECT_EQ(FormatRFC3339(base + 123456789ns), "2025-12-15T12:00:00.123456789Z");
  EXPECT_EQ(FormatRFC3339Millis(base + 5ms), "2025-12-15T12:00:00.005Z");
  EXPECT_EQ(FormatRFC3339Millis(base), "2025-12-15T12:00:00.000Z");
  absl::TimeZone berlin;
  ASSERT_TRUE(absl::LoadTimeZone("Europe/Berlin", &berlin));
  // Berlin is one hour ahead of UTC in December, so 12:00Z is written as 13:00+01:00.
  EXPECT_EQ(FormatRFC3339(base, berlin), "2025-12-15T13:00:00+01:00");
}

TEST(Instant, ParsesWhatItWritesAndOffsets) {
  // The second argument is in nanoseconds: 120'000'000 is the ".12" in the text parsed below.
  Time base = Time::FromUnix(1'765'800'000, 120'000'000);
  auto r = ParseRFC3339(FormatRFC3339(base));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, base);
  auto off = ParseRFC3339("2025-12-15T13:00:00.12+01:00");
  ASSERT_TRUE(off.ok()) << off.error().Message();
  EXPECT_EQ(*off, base);
  auto zero = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(zero->IsZero());
}

TEST(Instant, RefusesBadText) {
  // A syntax error quotes the text left at the point of failure and the layout part wanted there:
  // with no offset, what is left is "". A well-formed field with an impossible value gets a range
  // error instead.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"yesterday",
       "parsing time \"yesterday\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"yesterday\" as \"2006\""},
      {"2025-12-15 12:00:00Z",
       "parsing time \"2025-12-15 12:00:00Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \" 12:00:00Z\" as "
       "\"T\""},
      {"2025-12-15T12:00:00",
       "parsing time \"2025-12-15T12:00:00\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"\" as \"Z07:00\""},
      {"2025-13-15T12:00:00Z", "parsing time \"2025-13-15T12:00:00Z\": month out of range"},
      {"2025-02-29T12:00:00Z", "parsing time \"2025-02-29T12:00:00Z\": day out of range"},
      {"2025-02-28T12:00:00Zjunk", "parsing time \"2025-02-28T12:00:00Zjunk\": extra text: \"junk\""},
  };
  for (const auto& c : cases) {
    auto r = ParseRFC3339(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // 2024 is a leap year, so the day refused for 2025 is accepted here.
  EXPECT_TRUE(ParseRFC3339("2024-02-29T12:00:00Z").ok());
}

}  // namespace
}  // namespace corvane
