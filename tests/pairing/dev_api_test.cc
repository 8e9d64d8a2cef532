// The development pairing API of devedge, driven by the real client over
// HTTPS: one-use codes with an expiry, the limit on wrong codes, malformed
// requests, and the registration of the paired key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "devauth/devauth.h"
#include "devedge/pair_api.h"
#include "pairing/api_server.h"
#include "pairing/pairing.h"

namespace corvane::pairing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Puts the real PairAPI behind an HTTPS server and has the real client talk to it, so each check
// covers both ends of the exchange. The handler, the clock and the key callback run for the server
// while the test's thread waits or moves on, hence the atomic and the mutex. server_ is declared
// last and so destroyed first: its destructor joins the thread before api_, registered_ and mu_ go
// away.
class DevPairAPI : public ::testing::Test {
 protected:
  DevPairAPI() {
    devedge::PairAPIOptions o;
    // The limits test reckons with these two: the third wrong code starts a block of 60 seconds.
    o.max_failures = 3;
    o.block = std::chrono::seconds(60);
    o.partner_id = "8d2e4f6a-1b3c-4d5e-8f7a-9b0c1d2e3f4a";
    // Read anew at each call, so Advance takes effect on the next request without rebuilding the
    // API.
    o.clock = [this] { return Time::FromUnixNanos(now_.load()); };
    api_ = std::make_unique<devedge::PairAPI>(o, [this](const std::string& id, const std::string& key) {
      std::lock_guard l(mu_);
      registered_[id] = key;
    });
    server_ = std::make_unique<testing::APIServer>([this](const devedge::HTTPRequest& r) { return api_->Handle(r); });
  }

  // Adds the bare tick count, which fits now_ only as long as Duration ticks in nanoseconds.
  void Advance(Duration d) { now_ += d.count(); }

  // One request with a fresh key; the key goes to *key when given.
  Result<PairResponse> Send(std::string_view code, std::string* key = nullptr) {
    // *key receives the raw public key, while the request carries it in base64. The callback is
    // expected to hand over the raw form too, so a test can compare the two directly.
    auto pair = devauth::GenerateKey();
    if (key != nullptr) *key = pair->public_key;
    return requestPairing(Context::Background(), server_->Client(), server_->Endpoint(), code,
                          devauth::EncodeBase64(pair->public_key), "agent-v1", "1.2.0", "linux", "amd64");
  }

  std::atomic<int64_t> now_{Time::FromUnix(1'780'000'000).UnixNano()};
  std::mutex mu_;
  std::map<std::string, std::string> registered_;
  std::unique_ptr<devedge::PairAPI> api_;
  std::unique_ptr<testing::APIServer> server_;
};

TEST_F(DevPairAPI, ACodePairsOnceAndRegistersTheKey) {
  const auto code = api_->IssueCode();
  // Without an argument a code lives ten minutes, counted from the test's clock.
  EXPECT_EQ(code.expires, Time::FromUnixNanos(now_.load()) + std::chrono::minutes(10));
  std::string key;
  auto first = Send(code.code, &key);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_TRUE(device::ValidDeviceID(first->DeviceID));
  EXPECT_EQ(first->PartnerID, "8d2e4f6a-1b3c-4d5e-8f7a-9b0c1d2e3f4a");
  {
    std::lock_guard l(mu_);
    EXPECT_EQ(registered_.at(first->DeviceID), key);
  }
  // Used: refused as the owner would be told.
  auto again = Send(code.code);
  EXPECT_EQ(PairingErrorCode(again.error()).code, "code_rejected");

  const auto expiring = api_->IssueCode(std::chrono::seconds(30));
  // Exactly the code's lifetime: at the instant of expiry it is already refused.
  Advance(std::chrono::seconds(30));
  EXPECT_EQ(PairingErrorCode(Send(expiring.code).error()).code, "code_rejected");
}

// Wrong codes from one address: after the third, even a good code waits
// until the block ends, and the answer says how long.
TEST_F(DevPairAPI, RepeatedWrongCodesAreAnswered429WithRetryAfter) {
  const auto good = api_->IssueCode();
  // WRONG000 has the right form, eight letters or digits, so it passes the format check and counts
  // as a guess. The third one is still answered as a wrong code; the block shows from the fourth
  // request on.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(PairingErrorCode(Send("WRONG000").error()).code, "code_rejected") << i;
  auto limited = Send(good.code);
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error().Message(), "too many pairing attempts; try again in 1m0s");
  ErrorCode code = PairingErrorCode(limited.error());
  EXPECT_EQ(code.code, "rate_limited");
  EXPECT_EQ(code.retryAfterSec, 60);

  Advance(std::chrono::seconds(45));
  // 45 of the 60 seconds have passed, so 15 remain: the wait shrinks, and being refused during the
  // block does not start it again.
  EXPECT_EQ(PairingErrorCode(Send(good.code).error()).retryAfterSec, 15);
  // At 45 + 15 = 60 seconds the block is over. The good code was not used up by the two refused
  // tries and is well within its ten minutes.
  Advance(std::chrono::seconds(15));
  EXPECT_TRUE(Send(good.code).ok());
}

TEST_F(DevPairAPI, MalformedRequestsGetTheErrorBody) {
  const struct {
    const char* name;
    std::string body;
    std::string text;
  } cases[] = {
      {"not JSON", "{\"code\":", "pairing API answered 400 bad_request: invalid JSON"},
      {"code of the wrong type", R"({"code": 12345678})", "pairing API answered 400 bad_request: "},
      {"short code", R"({"code": "ABC", "public_key": "x"})",
       "pairing API answered 400 bad_request: code: the pairing code has 8 letters or digits"},
      {"bad key", R"({"code": "ABCD1234", "public_key": "short", "consent_version": "agent-v1"})",
       "pairing API answered 400 bad_request: public_key: devauth: public key must be standard base64 of 32 bytes"},
      {"no consent",
       R"({"code": "ABCD1234", "public_key": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "consent_version": ""})",
       "pairing API answered 400 consent_required: the owner must accept consent agent-v1"},
  };
  // Five refused bodies are more than the three failures allowed, so the pairing at the end would
  // be blocked if they counted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Posts the raw body, as requestPairing builds its own and could not send broken JSON.
    auto resp = server_->Client().Post(Context::Background(), server_->Endpoint(), {"Content-Type: application/json"},
                                       c.body, 65536);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->status, 400);
    APIErrorBody body;
    ASSERT_FALSE(DecodeRecord(resp->body, body)) << resp->body;
    // The same body through the client's error.
    APIError e;
    e.Status = resp->status;
    e.Code = body.Error;
    e.Message = body.Message;
    // Only the start is compared, because the wrong-type case leaves the parser's own words open.
    EXPECT_THAT(e.Text(), StartsWith(c.text));
  }
  auto wrongPath = server_->Client().Post(Context::Background(), server_->Base() + "/v1/other", {}, "{}", 65536);
  EXPECT_EQ(wrongPath->status, 404);
  // Malformed requests are not guesses: they never lead to the block.
  EXPECT_TRUE(Send(api_->IssueCode().code).ok());
}

TEST_F(DevPairAPI, CodeCommand) {
  auto reply = api_->Command("code 30s");
  // The reply is the eight characters of the code, then " expires " (nine characters), then the
  // time; the substr calls below rely on these offsets.
  ASSERT_TRUE(reply.has_value());
  // Not MatchesRegex: gtest's own regex on Windows knows no [] or {}.
  EXPECT_EQ(reply->substr(0, 8).find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"), std::string::npos) << *reply;
  EXPECT_EQ(reply->substr(8, 9), " expires ") << *reply;
  EXPECT_THAT(*reply, HasSubstr(FormatRFC3339Seconds(Time::FromUnixNanos(now_.load()) + std::chrono::seconds(30))));
  EXPECT_TRUE(Send(reply->substr(0, 8)).ok());
  EXPECT_EQ(*api_->Command("code -5s"), "error: code: the lifetime must be above 0");
  EXPECT_THAT(*api_->Command("code soon"), StartsWith("error: code: time: invalid duration"));
  // A command that is not the API's own gives no reply at all, which differs from the "error: "
  // text of a bad code command.
  EXPECT_FALSE(api_->Command("status").has_value());
}

}  // namespace
}  // namespace corvane::pairing
