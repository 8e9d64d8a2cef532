/*
 * Decodes JSON text through callbacks and checks both the values stored and the errors returned.
 * Decode passes the outer object to a lambda, which asks for fields by name; List and Members call
 * a nested lambda for the elements, and Read stores into captured variables. A failure inside a
 * nested lambda needs no handling there: it comes back from Decode, with the path to the offending
 * value in its message.
 */
#include "core/json_reader.h"

#include <gtest/gtest.h>

#include "core/quote.h"

#include <map>
#include <vector>

namespace corvane {
namespace {

TEST(JsonFields, ListsAndObjectsOfObjects) {
  std::vector<std::string> names;
  std::map<std::string, int64_t> sizes;
  Error err = JsonFields::Decode(R"({"list": [{"name": "a"}, {"name": "b"}], "map": {"x": {"size": 1}, "y": {}}})",
                                 [&](JsonFields& f) {
                                   // The string is appended first and then filled in place, so the
                                   // reference is used only before the next element can move the
                                   // vector's storage.
                                   f.List("list", [&](JsonFields& e) { e.Read("name", names.emplace_back()); });
                                   f.Members("map", [&](const std::string& name, JsonFields& e) {
                                     // Indexing inserts a 0 before Read runs. "y" has no size,
                                     // which is no error and leaves that 0 in place.
                                     e.Read("size", sizes[name]);
                                   });
                                 });
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(sizes, (std::map<std::string, int64_t>{{"x", 1}, {"y", 0}}));

  // Errors name the element.
  struct Case {
    const char* json;
    const char* err;
  };
  // List positions count from 0, so the 3 in [{}, 3] is list[1]. Numbers in quotes are not
  // converted: "1" is refused as an integer.
  const std::vector<Case> cases = {
      {R"({"list": {}})", "\"list\": want a list, got object"},
      {R"({"list": [{}, 3]})", "\"list[1]\": want an object, got number"},
      {R"({"list": [{"name": 1}]})", "\"list[0].name\": want a string, got number"},
      {R"({"map": []})", "\"map\": want an object, got array"},
      {R"({"map": {"x": "y"}})", "\"map.x\": want an object, got string"},
      {R"({"map": {"x": {"size": "1"}}})", "\"map.x.size\": want an integer, got string"},
  };
  for (const auto& c : cases) {
    std::string s;
    int64_t n = 0;
    Error e = JsonFields::Decode(c.json, [&](JsonFields& f) {
      f.List("list", [&](JsonFields& el) { el.Read("name", s); });
      f.Members("map", [&](const std::string&, JsonFields& el) { el.Read("size", n); });
    });
    EXPECT_EQ(e.Message(), c.err) << c.json;
  }
}

TEST(JsonFields, TimeMaps) {
  // The old entry must be gone afterwards: reading a map replaces its contents and does not merge
  // into them.
  std::map<std::string, Time> m = {{"old", Time::FromUnix(1)}};
  ASSERT_TRUE(JsonFields::Decode(R"({"bad": {"1.2.0": "2027-01-16T08:00:00Z"}})",
                                 [&](JsonFields& f) { f.Read("bad", m); })
                  .ok());
  EXPECT_EQ(m, (std::map<std::string, Time>{{"1.2.0", Time::FromUnix(1800086400)}}));
  Error e = JsonFields::Decode(R"({"bad": {"1.2.0": "tomorrow"}})", [&](JsonFields& f) { f.Read("bad", m); });
  // Only the start is compared, as the rest is the time parser's wording. Dots within a key are
  // not escaped in the path.
  EXPECT_EQ(e.Message().rfind("\"bad.1.2.0\": parsing time \"tomorrow\"", 0), 0u) << e.Message();
}

TEST(JsonFields, WholeTextOrNothing) {
  using namespace std::string_literals;
  struct Case {
    std::string json;
    bool ok;
  };
  // The s suffix keeps the bytes after a NUL. Without it the third and fourth texts would end at
  // the NUL, leaving a valid object that decodes.
  const std::vector<Case> cases = {
      {"{\"since\": \"x\"} \n", true},
      {"{\"since\": \"x\"} garbage", false},
      {"{\"since\": \"x\"}\0 garbage"s, false},
      {"{\"since\": \"x\"}\0"s, false},
      {"{\"since\": \"x\0y\"}"s, false},
  };
  for (const auto& c : cases) {
    std::string since;
    Error e = JsonFields::Decode(c.json, [&](JsonFields& f) { f.Read("since", since); });
    EXPECT_EQ(e.ok(), c.ok) << Quote(c.json) << ": " << e.Message();
  }
}

TEST(JsonFields, SyntaxErrorsShowLittleOfTheText) {
  // An unterminated string makes the parser's "last read" token the whole
  // rest of the text.
  const std::string text = "{\"message\": \"" + std::string(70000, 'x') + "\u0001\x1b[2J";
  // The callback reads nothing, so the error can only come from parsing the text.
  Error e = JsonFields::Decode(text, [](JsonFields&) {});
  ASSERT_FALSE(e.ok());
  EXPECT_LT(e.Message().size(), 300u) << e.Message();
  EXPECT_EQ(e.Message().find('\x1b'), std::string::npos);
  // Shortened, but not dropped: the start of the token is still shown.
  EXPECT_NE(e.Message().find("last read: \"\\\"xxx"), std::string::npos) << e.Message();
}

}  // namespace
}  // namespace corvane
