/*
 * Compares quoted text with exact expected strings, for quoting in full, by prefix and only where
 * needed.
 */
#include "core/quote.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Quote, EscapesLikePercentQ) {
  // The length 5 keeps the NUL and the x after it, which a plain literal would lose.
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFF", R"("bad\xff")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Quote, PrefixCountsCharactersNotBytes) {
  EXPECT_EQ(QuotePrefix("abcdefghijklmnopqrstuvwxyz", 20), R"("abcdefghijklmnopqrst")");
  // Two characters are four of the six bytes here; a cut after two bytes would keep just one é.
  EXPECT_EQ(QuotePrefix("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\"\xC3\xA9\xC3\xA9\"");
  EXPECT_EQ(QuotePrefix("ab", 20), R"("ab")");
}

TEST(Quote, UnprintableOnlyWhenNeeded) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"limits.json: max_mbps must be between 0 and 100000", "limits.json: max_mbps must be between 0 and 100000"},
      {"caf\xC3\xA9 \"x\"", "caf\xC3\xA9 \"x\""},
      {"", ""},
      {"1.0\x1b]0;owned\a", R"("1.0\x1b]0;owned\a")"},
      {"active\nagent:     fake", R"("active\nagent:     fake")"},
      {"csi\xC2\x9B", R"("csi\u009b")"},
      {"bad\xFF", R"("bad\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteUnprintable(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace corvane
