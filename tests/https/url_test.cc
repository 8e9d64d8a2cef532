#include "https/url.h"

#include <gtest/gtest.h>

namespace corvane::https {
namespace {

TEST(ParseURL, SplitsTheParts) {
  const struct {
    const char* text;
    const char* scheme;
    const char* userinfo;
    const char* host;
    const char* port;
    const char* target;
  } cases[] = {
      {"https://updates.example/a/m.json", "https", "", "updates.example", "", "/a/m.json"},
      {"HTTPS://u:p%40ss@h.example:8443/x?y=1#frag", "https", "u:p%40ss", "h.example", "8443", "/x?y=1"},
      {"http://[::1]:8080", "http", "", "::1", "8080", "/"},
      {"https://h?q", "https", "", "h", "", "/?q"},
      {"https://", "https", "", "", "", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = ParseURL(c.text);
    ASSERT_TRUE(u.ok()) << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->userinfo, c.userinfo);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->Target(), c.target);
  }
  for (const char* bad : {"https://exa mple/", "https://h/\r\nX: y", "updates.example/m", "https:/h/m", "1https://h",
                          "https://[::1/", "https://h:99999/", "https://h:8x/", "https://[::1]x/"}) {
    EXPECT_FALSE(ParseURL(bad).ok()) << bad;
  }
}

TEST(ParseURL, WritesBackWhatItRead) {
  for (const char* text : {"https://u:p@h.example:8443/x?y=1", "http://[::1]:8080/", "https://h", "https://h/?"}) {
    EXPECT_EQ(ParseURL(text)->String(), text);
  }
  EXPECT_EQ(ParseURL("https://[::1]:443/a")->HostHeader(), "[::1]:443");
  EXPECT_EQ(ParseURL("https://h/a")->EffectivePort(), "443");
  EXPECT_EQ(ParseURL("http://h/a")->EffectivePort(), "80");
}

// A redirect's Location, resolved as browsers and HTTP clients do.
TEST(ResolveReference, FollowsTheReferenceRules) {
  const URL base = *ParseURL("https://h.example:8443/a/b/c?q=1");
  const struct {
    const char* ref;
    const char* want;
  } cases[] = {
      {"https://other.example/x", "https://other.example/x"},
      {"http://other.example", "http://other.example"},
      {"//other.example/x", "https://other.example/x"},
      {"/x/y", "https://h.example:8443/x/y"},
      {"d", "https://h.example:8443/a/b/d"},
      {"../d?z", "https://h.example:8443/a/d?z"},
      {"./../../../d", "https://h.example:8443/d"},
      {"?z=2", "https://h.example:8443/a/b/c?z=2"},
      {"#frag", "https://h.example:8443/a/b/c?q=1"},
      {"/x/./y/../z#f", "https://h.example:8443/x/z"},
  };
  for (const auto& c : cases) {
    auto got = ResolveReference(base, c.ref);
    ASSERT_TRUE(got.ok()) << c.ref;
    EXPECT_EQ(got->String(), c.want) << c.ref;
  }
  EXPECT_FALSE(ResolveReference(base, "/a b").ok());
}

TEST(RedactURL, MasksOnlyThePassword) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://user:secret@h.example/m", "https://user:xxxxx@h.example/m"},
      {"http://user:secret@127.0.0.1:8080/m?x#y", "http://user:xxxxx@127.0.0.1:8080/m?x#y"},
      {"https://user@h.example/m", "https://user@h.example/m"},
      {"https://h.example/m", "https://h.example/m"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace corvane::https
