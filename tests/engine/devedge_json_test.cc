/*
 * Checks the JSON conversion of the edge's messages in both directions: text read into
 * pb::Settings, text that must be refused, and pb::Stats written out. The reader fills the message
 * passed to it and returns an Error that tests true on failure, so ASSERT_FALSE there means
 * success.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "devedge/pbjson.h"
#include "tunnel/pb.h"

namespace corvane::devedge {
namespace {

using ::testing::HasSubstr;

// The edge's settings command and settings file take protobuf's JSON form,
// though the messages carry no descriptors of their own.
TEST(DevedgeJSON, SettingsReadEitherFieldSpelling) {
  pb::Settings s;
  // Both forms of a 64-bit integer must be read: max_bytes_per_sec comes quoted, monthlyCapBytes
  // as a plain number. 5000000000 does not fit in 32 bits, so a narrowed value would fail below.
  ASSERT_FALSE(MessageFromJSON(R"({"maxStreams": 7, "max_bytes_per_sec": "1000000", "blockedPorts": [25, 465],
    "paused": true, "schedule": ["mon 09:00-17:00"], "monthlyCapBytes": 5000000000,
    "peer": {"public_ip": "203.0.113.9", "asn": 64500}})",
                               s));
  EXPECT_EQ(s.max_streams(), 7u);
  EXPECT_EQ(s.max_bytes_per_sec(), 1000000u);
  EXPECT_THAT(s.blocked_ports(), ::testing::ElementsAre(25u, 465u));
  EXPECT_TRUE(s.paused());
  EXPECT_THAT(s.schedule(), ::testing::ElementsAre("mon 09:00-17:00"));
  EXPECT_EQ(s.monthly_cap_bytes(), 5000000000u);
  EXPECT_EQ(s.peer().public_ip(), "203.0.113.9");
  EXPECT_EQ(s.peer().asn(), 64500u);
}

TEST(DevedgeJSON, RefusesWhatTheParserRefuses) {
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {R"({"maxStreamz": 7})", "maxStreamz"},
      {R"({"max_streams": "many"})", "max_streams"},
      {R"({"max_streams": 7)", ""},
  };
  for (const Case& c : cases) {
    pb::Settings s;
    Error err = MessageFromJSON(c.json, s);
    ASSERT_TRUE(err) << c.json;
    EXPECT_THAT(err.Message(), HasSubstr(c.want)) << c.json;
  }
}

TEST(DevedgeJSON, StatsUseTheProtoNames) {
  pb::Stats st;
  st.set_active_streams(3);
  st.set_bytes_to_target(12);
  st.set_sharing(pb::SHARING_STATE_PAUSED);
  st.mutable_machine()->set_nat(pb::NAT_KIND_NAT);
  // Comparing parsed values ignores key order and spacing, but an extra field would still fail.
  // The 64-bit bytes_to_target becomes the string "12"; active_streams stays a number.
  auto j = nlohmann::json::parse(MessageToJSON(st));
  EXPECT_EQ(j, nlohmann::json::parse(R"({"active_streams": 3, "bytes_to_target": "12",
    "sharing": "SHARING_STATE_PAUSED", "machine": {"nat": "NAT_KIND_NAT"}})"));
}

}  // namespace
}  // namespace corvane::devedge
