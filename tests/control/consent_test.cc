#include "control/consent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "core/quote.h"

namespace corvane::control {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Both texts are for a terminal: headed with their version, plain lines of at
// most 72 characters, valid UTF-8 without control characters or markup, and
// they name what the owner must be able to find again: how to uninstall, the
// retention period and the age limit.
TEST(Consent, EveryTextReadsInATerminal) {
  for (std::string_view lang : kConsentLanguages) {
    SCOPED_TRACE(lang);
    auto text = ConsentText(lang);
    ASSERT_TRUE(text.ok()) << text.error().Message();
    EXPECT_THAT(std::string(*text), StartsWith("Corvane"));
    const std::string head((*text).substr(0, (*text).find('\n')));
    EXPECT_THAT(head, HasSubstr(std::string(kConsentVersion)));
    EXPECT_TRUE((*text).ends_with(".\n"));
    for (const std::string s : {"\"agent service uninstall\"", "90", "18"}) EXPECT_THAT(std::string(*text), HasSubstr(s));

    std::istringstream lines{std::string(*text)};
    for (std::string line; std::getline(lines, line);) {
      size_t chars = 0;
      for (std::string_view rest = line; !rest.empty(); ++chars) {
        size_t len = 0;
        char32_t r = DecodeRune(rest, len);
        ASSERT_NE(r, 0xFFFDu) << "not UTF-8: " << line;
        ASSERT_TRUE(IsPrintRune(r)) << "control character in: " << line;
        rest.remove_prefix(len);
      }
      EXPECT_LE(chars, 72u) << line;
      EXPECT_THAT(line, ::testing::Not(::testing::AnyOf(HasSubstr("*"), HasSubstr("#"), HasSubstr("<"))));
    }
  }
  EXPECT_NE(*ConsentText("vi"), *ConsentText("en"));
}

TEST(Consent, OnlyTheOfferedLanguagesExactly) {
  for (const char* lang : {"EN", "vi-VN", "", "fr"}) {
    auto text = ConsentText(lang);
    ASSERT_FALSE(text.ok()) << lang;
    EXPECT_EQ(text.error().Message(), "agent: no consent text in " + Quote(lang) + " (have [vi en])");
  }
}

}  // namespace
}  // namespace corvane::control
