/*
 * Pins down how version text is parsed, ordered and told apart from development builds. Each test
 * runs its own table or short list of texts, and nothing is shared between them. Text that does
 * not parse turns up again in the later tests: it is expected to be no release, and neither newer
 * than nor the same as another version.
 */
#include "update/version.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::update {
namespace {

// Exact messages tell the two refusals apart: bad numbers, or good numbers followed by a bad
// pre-release. The largest signed 64-bit number, 9223372036854775807, still parses and one more is
// refused. The message quotes the text without its leading v, so "v1.2.x" is reported as "1.2.x".
TEST(ParseVersion, AcceptsAndRefuses) {
  struct Case {
    const char* text;
    const char* err;  // empty: parses
  };
  const std::vector<Case> cases = {
      {"1.2.3", ""},
      {"v1.2.3", ""},
      {"0.1.0-beta", ""},
      {"1.2.3-rc.1", ""},
      {"1.0.0-alpha-2.x-y", ""},
      {"0.0.0", ""},
      {"9223372036854775807.0.0", ""},
      {"1.2", "version \"1.2\" is not MAJOR.MINOR.PATCH"},
      {"01.2.3", "version \"01.2.3\" is not MAJOR.MINOR.PATCH"},
      {"1.2.3+build", "version \"1.2.3+build\" is not MAJOR.MINOR.PATCH"},
      {"v1.2.x", "version \"1.2.x\" is not MAJOR.MINOR.PATCH"},
      {"1.2.3.4", "version \"1.2.3.4\" is not MAJOR.MINOR.PATCH"},
      {"9223372036854775808.0.0", "version \"9223372036854775808.0.0\" is not MAJOR.MINOR.PATCH"},
      {"-1.2.3", "version \"-1.2.3\" is not MAJOR.MINOR.PATCH"},
      {"", "version \"\" is not MAJOR.MINOR.PATCH"},
      {"1.2.3-", "version \"1.2.3-\" has an invalid pre-release"},
      {"1.2.3-rc..1", "version \"1.2.3-rc..1\" has an invalid pre-release"},
      {"1.2.3-rc+b", "version \"1.2.3-rc+b\" has an invalid pre-release"},
      {"1.2.3-rc_1", "version \"1.2.3-rc_1\" has an invalid pre-release"},
  };
  for (const auto& c : cases) {
    auto v = ParseVersion(c.text);
    if (*c.err == '\0') {
      // The text after << is evaluated only when the check fails, so error() is read here only if
      // parsing failed.
      EXPECT_TRUE(v.ok()) << c.text << ": " << v.error().Message();
    } else {
      EXPECT_EQ(v.error().Message(), c.err) << c.text;
    }
  }
  auto v = ParseVersion("v1.2.3-rc.1");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->Major, 1);
  EXPECT_EQ(v->Minor, 2);
  EXPECT_EQ(v->Patch, 3);
  EXPECT_EQ(v->Pre, "rc.1");
}

TEST(IsRelease, TellsReleasesFromDevelopmentBuilds) {
  struct Case {
    const char* text;
    bool release;
  };
  const std::vector<Case> cases = {
      {"0.1.0-beta", true},
      {"v1.2.3", true},
      {"1.2.3-rc.1", true},
      {"1.2.3-g1234", true},             // no count before the commit
      {"1.2.3-x3-gabcd", true},          // the count follows a letter, not a hyphen
      {"1.2.3-3-gab1", true},            // fewer than four hexadecimal digits
      {"0.1.0-beta-3-g291f70b", false},  // described from the nearest tag
      {"1.2.3-3-g291f", false},
      {"1.2.3-dirty", false},
      {"1.2.3-beta.dirtyish", false},
      {"0.0.0-20240105123456-abcdef123456", false},  // from an unreleased commit
      {"1.0.0-rc.20240105123456-abcdef123456", false},
      {"1.0.0-rc20240105123456-abcdef123456", true},  // not at the start or after a dot
      {"1.0.0-20240105123456-abcdef12345", true},     // 11 hexadecimal digits
      {"1.2", false},
      {"1.2.3+meta", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRelease(c.text), c.release) << c.text;
}

TEST(Compare, OrdersReleasesAndPreReleases) {
  // A pre-release sorts before its release, a longer one after its own prefix, and numbers before
  // words. Numbers compare by value, so beta.2 comes before beta.11.
  const std::vector<const char*> ascending = {
      "0.9.99",         "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
      "1.0.0-beta.11",  "1.0.0-rc.1",  "1.0.0",         "1.0.1",            "1.1.0",      "2.0.0",
      "10.0.0",
  };
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      auto a = ParseVersion(ascending[i]), b = ParseVersion(ascending[j]);
      ASSERT_TRUE(a.ok() && b.ok());
      int want = i < j ? -1 : (i == j ? 0 : 1);
      // Both indexes run over the whole list, so each pair is checked in both directions and the
      // result must be exactly -1, 0 or 1.
      EXPECT_EQ(a->Compare(*b), want) << ascending[i] << " vs " << ascending[j];
    }
  }
}

TEST(Newer, NeedsBothToParse) {
  EXPECT_TRUE(Newer("1.0.0", "1.0.0-rc.1"));
  EXPECT_TRUE(Newer("1.0.0-rc.10", "1.0.0-rc.9"));
  EXPECT_FALSE(Newer("1.0.0", "1.0.0"));
  EXPECT_FALSE(Newer("not-a-version", "1.0.0"));
  EXPECT_FALSE(Newer("2.0.0", "garbage"));
  EXPECT_TRUE(SameVersion("v1.2.3", "1.2.3"));
  EXPECT_FALSE(SameVersion("1.2.3", "1.2.3-rc.1"));
  // Text that does not parse is not even the same version as itself.
  EXPECT_FALSE(SameVersion("x", "x"));
}

}  // namespace
}  // namespace corvane::update
