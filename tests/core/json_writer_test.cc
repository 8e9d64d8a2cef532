/*
 * Checks the JSON text produced for numbers, whole records and strings, byte for byte. The writer
 * is driven in document order, with Begin and End calls paired, and Finish hands over the text.
 */
#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace corvane {
namespace {

TEST(JsonFloat, ShortestTextAsRecordsWriteIt) {
  // Exponents begin at 1e21 and below 1e-6: 1e20 and 1e-6 are written out, 1e-7 is not.
  const struct {
    double in;
    const char* want;
  } cases[] = {
      {10, "10"},         {0.5, "0.5"},          {12.75, "12.75"},   {1e-7, "1e-7"},
      {1e21, "1e+21"},    {1e20, "100000000000000000000"},           {1e-6, "0.000001"},
      {-3.25, "-3.25"},   {0.1 + 0.2, "0.30000000000000004"},        {123456789.125, "123456789.125"},
      {1.5e-10, "1.5e-10"}, {0, "0"},
  };
  for (const auto& c : cases) {
    std::string got = FormatJsonFloat(c.in);
    EXPECT_EQ(got, c.want);
    // Short must not mean lossy: reading the text back has to give the identical double. 0.1 + 0.2
    // therefore needs all 17 digits, since "0.3" is a different double.
    EXPECT_EQ(std::strtod(got.c_str(), nullptr), c.in) << got;
  }
}

TEST(JsonWriter, PrettyRecordWithOmissionRules) {
  JsonWriter w;
  w.BeginObject();
  w.Field("name", "x\"y");
  w.FieldOmitEmpty("empty", std::string());
  w.FieldOmitEmpty("zero", 0);
  w.FieldOmitEmpty("no", false);
  w.Field("count", uint64_t{3});
  w.Field("absent", std::optional<std::vector<int>>());                  // not left out: null
  w.FieldOmitEmpty("gone", std::optional<std::vector<int>>());           // left out
  w.Field("present_empty", std::optional<std::vector<int>>(std::vector<int>{}));  // []
  w.Field("list", std::vector<std::string>{"a", "b"});
  w.Field("ratio", 0.25);
  w.FieldOmitEmpty("when", Time());
  // Key writes only the name, so a value has to follow; here it is an object, which stays "{}" on
  // one line when empty.
  w.Key("nested");
  w.BeginObject();
  w.EndObject();
  w.EndObject();
  EXPECT_EQ(w.Finish(),
            "{\n"
            "  \"name\": \"x\\\"y\",\n"
            "  \"count\": 3,\n"
            "  \"absent\": null,\n"
            "  \"present_empty\": [],\n"
            "  \"list\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"ratio\": 0.25,\n"
            "  \"nested\": {}\n"
            "}\n");
}

TEST(JsonWriter, CompactHasNoWhiteSpace) {
  JsonWriter w(JsonWriter::Style::kCompact);
  w.BeginObject();
  w.Field("a", 1);
  w.Field("b", std::vector<int>{1, 2});
  w.Field("t", Time::FromUnix(0));
  w.EndObject();
  // The compact style also leaves out the final newline that the pretty one ends with.
  EXPECT_EQ(w.Finish(), R"({"a":1,"b":[1,2],"t":"1970-01-01T00:00:00Z"})");
}

TEST(JsonWriter, StringsAreValidJson) {
  std::string out;
  // The 7 bytes are a control character, an invalid byte, U+2028 and é. The invalid byte becomes
  // U+FFFD, and only é passes through unescaped.
  AppendJsonString(out, std::string("\x01\xFF\xE2\x80\xA8\xC3\xA9", 7));
  EXPECT_EQ(out, "\"\\u0001\\ufffd\\u2028\xC3\xA9\"");
}

}  // namespace
}  // namespace corvane
