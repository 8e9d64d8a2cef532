/*
 * Runs pairing from the small text helpers up to the identity files on disk. The first tests call
 * the helpers directly with tables of input and expected text. The next ones send requestPairing
 * to an HTTPS server on loopback whose handler returns a canned answer, and check both what was
 * sent and what the caller is told. The PairTest cases run the whole of Pair against a scratch
 * state directory and look at the files during and after the call. Handlers run on the server's
 * thread and share locals with the test by reference, so those locals are declared before the
 * server and changed only between calls.
 */
#include "pairing/pairing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <future>

#include "core/file.h"
#include "core/json_writer.h"
#include "devauth/devauth.h"
#include "pairing/api_server.h"
#include "platform/build.h"
#include "test_support.h"

namespace corvane::pairing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::APIServer;
using testing::ScratchDir;
using testing::SilentPort;

// Both ids are in the lower-case hyphenated form. For the device id the upper-case and braced
// forms are refused below, while the partner id may also come in braces, as a URN or without
// hyphens.
constexpr char kDeviceID[] = "3f1c2a9e-5b7d-4c1e-9a2b-7d6e5f4c3b2a";
constexpr char kPartnerID[] = "8d2e4f6a-1b3c-4d5e-8f7a-9b0c1d2e3f4a";

// Content-Type is added after the caller's headers, so each answer claims to be JSON, even one
// whose body is HTML or empty.
devedge::HTTPResponse Answer(int status, std::string body,
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.emplace_back("Content-Type", "application/json");
  return {status, std::move(headers), std::move(body)};
}

// Writes the ids unchecked, so a test can have the API return an invalid one.
std::string Accepted(std::string_view device, std::string_view partner) {
  JsonWriter w(JsonWriter::Style::kCompact);
  w.BeginObject();
  w.Field("device_id", device);
  w.Field("partner_id", partner);
  w.EndObject();
  return w.Finish();
}

// ---------------------------------------------------------------------------
// Codes, URLs and texts.

TEST(PairingCode, EightLettersOrDigitsAfterNormalising) {
  // Spaces, hyphens and the trailing tab are dropped and letters raised to upper case before the
  // length counts: "AB CD 12 34" has 11 characters but gives the 8 of ABCD1234. A line break
  // inside is not dropped, so that code is refused.
  const struct {
    const char* in;
    const char* want;  // "" when refused
  } cases[] = {
      {"  abcd-1234\t", "ABCD1234"},
      {"AB CD 12 34", "ABCD1234"},
      {"a-b-c-d-1-2-3-4", "ABCD1234"},
      {"ABCD123", ""},
      {"ABCD12345", ""},
      {"ABCD_123", ""},
      {"ABCDÉ123", ""},  // a letter outside A-Z
      {"ABCD\n1234", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = NormalizePairingCode(c.in);
    // An empty want stands for a refusal, which must be kBadPairingCode and map to the short code
    // the owner's side sees.
    if (*c.want != '\0') {
      ASSERT_TRUE(got.ok()) << c.in;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_TRUE(Is(got.error(), kBadPairingCode));
      EXPECT_EQ(PairingErrorCode(got.error()).code, "invalid_code");
    }
  }
}

TEST(PairURL, HTTPSOrLoopbackHTTPWithoutQueryOrUserInformation) {
  const std::string invalid = "agent: invalid API URL ";
  const std::string https = "agent: API URL must use https (plain http is only for localhost)";
  const struct {
    const char* base;
    std::string want;  // the endpoint, or the error's text
  } cases[] = {
      {"https://pair.example.com", "https://pair.example.com/v1/agent/pair"},
      {"https://pair.example.com/", "https://pair.example.com/v1/agent/pair"},
      {"HTTPS://pair.example.com:8443/api//", "https://pair.example.com:8443/api/v1/agent/pair"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/v1/agent/pair"},
      {"http://localhost", "http://localhost/v1/agent/pair"},
      {"http://[::1]:8080/", "http://[::1]:8080/v1/agent/pair"},
      {"http://127.9.9.9", "http://127.9.9.9/v1/agent/pair"},
      {"http://pair.example.com", https},
      {"http://10.0.0.1:8080", https},
      {"http://localhost.example.com", https},
      {"https://pair.example.com/?x=1", invalid + "\"https://pair.example.com/?x=1\" (want https://host)"},
      {"https://pair.example.com#top", invalid + "\"https://pair.example.com#top\" (want https://host)"},
      {"https://user:pw@pair.example.com", invalid + "\"https://user:pw@pair.example.com\" (want https://host)"},
      {"ftp://pair.example.com", invalid + "\"ftp://pair.example.com\" (want https://host)"},
      {"pair.example.com", invalid + "\"pair.example.com\" (want https://host)"},
      {"https://", invalid + "\"https://\" (want https://host)"},
      {"https://:443", invalid + "\"https://:443\" (want https://host)"},
      {"https://pair example.com", invalid + "\"https://pair example.com\" (want https://host)"},
      {"https://pair.example.com:44x3", invalid + "\"https://pair.example.com:44x3\" (want https://host)"},
      {"http://[::1%25lo]:8080", invalid + "\"http://[::1%25lo]:8080\" (want https://host)"},
      {"", invalid + "\"\" (want https://host)"},
  };
  for (const auto& c : cases) {
    auto got = PairURL(c.base);
    // One column serves both outcomes: the endpoint on success, the error's text otherwise.
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.want) << c.base;
  }
}

TEST(PairURL, LoopbackHosts) {
  for (const char* h : {"localhost", "127.0.0.1", "127.255.0.3", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(isLoopbackHost(h)) << h;
  }
  for (const char* h : {"LOCALHOST", "localhost.", "128.0.0.1", "::2", "0.0.0.0", "127.0.0.1:80", "[::1]", "::1%lo", "127.1", ""}) {
    EXPECT_FALSE(isLoopbackHost(h)) << h;
  }
}

TEST(Printable, ControlCharactersGoAndLongTextIsCut) {
  // The limit counts the kept characters and the ellipsis comes on top: 400 in, 300 and "…" out.
  // Text of exactly 300 stays whole.
  EXPECT_EQ(printable(std::string(400, 'm'), 300), std::string(300, 'm') + "…");
  EXPECT_EQ(printable(std::string(300, 'm'), 300), std::string(300, 'm'));
  EXPECT_EQ(printable("bad\ncode\r\t\x7f", 64), "badcode");
  // The literals are split because "b" and "c" are hex digits, which the \x escape before them
  // would otherwise swallow.
  EXPECT_EQ(printable("a\xc2\x85" "b\xc2\x9f" "c", 64), "abc");  // C1 controls
  // "mã gh" is 5 characters but 6 bytes; a cut by bytes would stop after the "g".
  EXPECT_EQ(printable("mã ghép nối", 5), "mã gh…");                // characters, not bytes
  EXPECT_EQ(printable("x\xffy", 64), "x\xEF\xBF\xBDy");            // not UTF-8: the replacement character
}

TEST(APIError, TextsCodesAndWhatTheyWrap) {
  // A status of 404 or 429 selects a fixed error with its own text; the others are spelled out
  // from status, code and message, leaving out what is empty. In wraps, nullptr means that neither
  // fixed error may be found.
  const struct {
    int status;
    std::string code, message;
    int retryAfter;
    std::string text, shortCode;
    const Error* wraps;
  } cases[] = {
      {404, "", "", 0, kCodeRejected.Message(), "code_rejected", &kCodeRejected},
      {429, "", "", 0, kRateLimited.Message(), "rate_limited", &kRateLimited},
      {429, "", "", 90, "too many pairing attempts; try again in 1m30s", "rate_limited", &kRateLimited},
      {429, "", "", 45, "too many pairing attempts; try again in 45s", "rate_limited", &kRateLimited},
      {500, "x", "y", 0, "pairing API answered 500 x: y", "api_error", nullptr},
      {500, "", "y", 0, "pairing API answered 500: y", "api_error", nullptr},
      {503, "busy", "", 30, "pairing API answered 503 busy", "api_error", nullptr},
      {302, "", "", 0, "pairing API answered 302", "api_error", nullptr},
  };
  for (const auto& c : cases) {
    APIError e;
    e.Status = c.status;
    e.Code = c.code;
    e.Message = c.message;
    // The 503 case has a wait of 30 seconds as well, yet the short code reports 0: the wait is
    // passed on only for rate limiting.
    e.RetryAfter = std::chrono::seconds(c.retryAfter);
    // Wrapped once more, as a caller might do, so the short code has to be found through the chain
    // and not just on the outermost error.
    Error err = Errorf("pair: {}", Error::Make<APIError>(e));
    EXPECT_EQ(Error::Make<APIError>(e).Message(), c.text);
    ErrorCode code = PairingErrorCode(err);
    EXPECT_EQ(code.code, c.shortCode) << c.status;
    EXPECT_EQ(code.retryAfterSec, c.shortCode == "rate_limited" ? c.retryAfter : 0);
    // Checks both fixed errors in both directions. The pointers are compared, so exactly the one
    // named in the table may match, and with nullptr none.
    for (const Error* s : {&kCodeRejected, &kRateLimited}) EXPECT_EQ(Is(err, *s), s == c.wraps) << c.status;
  }
}

TEST(PairingErrorCode, FirstMatchWins) {
  // No error gives an empty code, while an error that matches none of the known ones gives
  // "failed", as the last line shows.
  EXPECT_EQ(PairingErrorCode(Error()).code, "");
  EXPECT_EQ(PairingErrorCode(Wrap(kAlreadyPaired, "x")).code, "already_paired");
  EXPECT_EQ(PairingErrorCode(kConsentRequired).code, "consent_required");
  EXPECT_EQ(PairingErrorCode(Errorf("{}: {}", kAPIUnreachable, Error::New("refused"))).code, "network_error");
  EXPECT_EQ(PairingErrorCode(Error::New("disk full")).code, "failed");
}

// ---------------------------------------------------------------------------
// The exchange, against a real HTTPS server on loopback.

TEST(RequestPairing, SendsTheRequestAndChecksTheAnswer) {
  APIServer api([](const devedge::HTTPRequest&) { return Answer(200, Accepted(kDeviceID, kPartnerID)); });
  auto got = requestPairing(Context::Background(), api.Client(), api.Endpoint(), "ABCD1234",
                            "Ymx1ZS1rZXktYnl0ZXMtMzItYnl0ZXMtbG9uZyEhISE=", "agent-v1", "1.2.0", "linux", "amd64");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->DeviceID, kDeviceID);
  EXPECT_EQ(got->PartnerID, kPartnerID);

  auto reqs = api.Requests();
  // One call makes one request, with no probe before it and no second try.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/agent/pair");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "corvane/1.2.0 (linux/amd64)");
  // Compared as exact text, so the order of the fields and the absence of spaces are part of the
  // check.
  EXPECT_EQ(reqs[0].body,
            R"({"code":"ABCD1234","public_key":"Ymx1ZS1rZXktYnl0ZXMtMzItYnl0ZXMtbG9uZyEhISE=",)"
            R"("consent_version":"agent-v1","agent_version":"1.2.0","os":"linux","arch":"amd64"})");
}

// Every way an answer can be wrong, each with the text and short code the
// owner sees.
TEST(RequestPairing, AnswersOtherThanAGoodOne) {
  // 100 characters above the 300 that are kept of a message, so the expected text ends in "…".
  const std::string bigMessage(400, 'm');
  const struct {
    const char* name;
    devedge::HTTPResponse answer;
    std::string text;  // the error's text; "" when accepted
    std::string code;
    int64_t retryAfter = 0;
  } cases[] = {
      {"partner id in braces", Answer(200, Accepted(kDeviceID, "{8D2E4F6A-1B3C-4D5E-8F7A-9B0C1D2E3F4A}")), "", ""},
      {"partner id as a URN", Answer(200, Accepted(kDeviceID, "urn:uuid:8d2e4f6a-1b3c-4d5e-8f7a-9b0c1d2e3f4a")), "",
       ""},
      {"partner id without hyphens", Answer(200, Accepted(kDeviceID, "8d2e4f6a1b3c4d5e8f7a9b0c1d2e3f4a")), "", ""},
      {"device id in upper case", Answer(200, Accepted("3F1C2A9E-5B7D-4C1E-9A2B-7D6E5F4C3B2A", kPartnerID)),
       "agent: pairing API returned an invalid device_id", "failed"},
      {"device id in braces", Answer(200, Accepted("{3f1c2a9e-5b7d-4c1e-9a2b-7d6e5f4c3b2a}", kPartnerID)),
       "agent: pairing API returned an invalid device_id", "failed"},
      {"partner id not a UUID", Answer(200, Accepted(kDeviceID, "partner-42")),
       "agent: pairing API returned an invalid partner_id", "failed"},
      {"partner id with odd braces", Answer(200, Accepted(kDeviceID, "(8d2e4f6a-1b3c-4d5e-8f7a-9b0c1d2e3f4a)")),
       "agent: pairing API returned an invalid partner_id", "failed"},
      {"garbage", Answer(200, "<html>welcome</html>"), "agent: unexpected pairing API answer: ", "failed"},
      {"device id of the wrong type", Answer(200, R"({"device_id": 42, "partner_id": "x"})"),
       "agent: unexpected pairing API answer: ", "failed"},
      // A good answer padded past 64 KiB is cut there and no longer decodes.
      {"body over 64 KiB", Answer(200, "{\"device_id\": \"" + std::string(kDeviceID) + "\"," + std::string(70000, ' ') +
                                           "\"partner_id\": \"" + kPartnerID + "\"}"),
       "agent: unexpected pairing API answer: ", "failed"},
      // The same, where the cut falls inside a string: the parser's error
      // names the whole string it last read.
      {"string over 64 KiB", Answer(200, "{\"device_id\": \"\xC2\x9B\x1b[2J" + std::string(70000, 'x') + "\"}"),
       "agent: unexpected pairing API answer: ", "failed"},
      {"redirect", Answer(302, "", {{"Location", "/elsewhere"}}), "pairing API answered 302", "api_error"},
      {"rejected code", Answer(404, R"({"error":"code_rejected"})"), kCodeRejected.Message(), "code_rejected"},
      {"rate limited with a wait", Answer(429, "", {{"Retry-After", "90"}}),
       "too many pairing attempts; try again in 1m30s", "rate_limited", 90},
      {"rate limited with a date", Answer(429, "", {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}),
       kRateLimited.Message(), "rate_limited"},
      {"server error with a body", Answer(500, R"({"error":"x","message":"y"})"), "pairing API answered 500 x: y",
       "api_error"},
      {"server error without JSON", Answer(500, "oops"), "pairing API answered 500", "api_error"},
      {"long message and a line break in the code",
       Answer(400, R"({"error":"bad\ncode","message":")" + bigMessage + R"("})"),
       "pairing API answered 400 badcode: " + std::string(300, 'm') + "…", "api_error"},
      {"control characters in the message", Answer(503, "{\"message\":\"wait\\u001b[31m\\u0085 please\"}"),
       "pairing API answered 503: wait[31m please", "api_error"},
  };
  // Each case gets a server of its own, so the request count at the end belongs to that case
  // alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the server, whose destructor joins its thread, so the handler cannot write
    // here after the variable is gone.
    bool redirected = false;
    APIServer api([&](const devedge::HTTPRequest& r) {
      // A followed redirect would arrive at /elsewhere and get a good answer there, so it would
      // show up both as an unexpected success and through this flag.
      if (r.target != "/v1/agent/pair") {
        redirected = true;
        return Answer(200, Accepted(kDeviceID, kPartnerID));
      }
      return c.answer;
    });
    auto got = requestPairing(Context::Background(), api.Client(), api.Endpoint(), "ABCD1234", "key", "agent-v1",
                              "1.2.0", "linux", "amd64");
    // An empty text marks an answer that must be accepted; the checks below apply to errors only.
    if (c.text.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got.ok());
    // A prefix is enough, since after "unexpected pairing API answer: " the rest is the parser's
    // wording.
    EXPECT_THAT(got.error().Message(), StartsWith(c.text));
    // What reaches the owner (and pair-result.json) is short and clean.
    EXPECT_LE(got.error().Message().size(), 700u);
    // printable leaves a text alone only if it has no control characters, is valid UTF-8 and has
    // at most 400 characters. Equality therefore shows that the message had already been cleaned
    // and cut, also where it quotes 70000 characters of the API's answer. The 700 above counts
    // bytes.
    EXPECT_EQ(got.error().Message(), printable(got.error().Message(), 400));
    ErrorCode code = PairingErrorCode(got.error());
    EXPECT_EQ(code.code, c.code);
    EXPECT_EQ(code.retryAfterSec, c.retryAfter);
    EXPECT_FALSE(redirected) << "the redirect was followed";
    EXPECT_EQ(api.Requests().size(), 1u);
  }
}

// Failures below HTTP: nothing listening, a certificate nobody vouches for,
// the time limit, a cancellation. Each is "unreachable" with the cause.
TEST(RequestPairing, TransportFailuresAreUnreachable) {
  APIServer api([](const devedge::HTTPRequest&) { return Answer(200, Accepted(kDeviceID, kPartnerID)); });
  // Never contacted; it is here for its client, which trusts a different development CA from the
  // one that signed the certificate of api.
  APIServer other([](const devedge::HTTPRequest&) { return Answer(200, Accepted(kDeviceID, kPartnerID)); });
  SilentPort silent;
  const std::string silentURL = fmt::format("https://127.0.0.1:{}/v1/agent/pair", silent.port());
  int closedPort;
  {
    // Binds a port the system picks and gives it up at the end of the block, which leaves a number
    // where nobody is expected to listen.
    SilentPort p;
    closedPort = p.port();
  }
  // Still live at this point: only the last case uses it, and that case cancels it while its
  // request is waiting. A cancelled context stays cancelled, so the case could not be run twice.
  auto [cancelled, cancel] = WithCancel(Context::Background());
  const struct {
    const char* name;
    APIClient client;
    std::string url;
    Context ctx;
    // Left empty where the wording depends on the system; an empty substring is found in any text.
    std::string cause;  // in the text after the URL
  } cases[] = {
      {"nothing listens", api.Client(), fmt::format("https://127.0.0.1:{}/v1/agent/pair", closedPort),
       Context::Background(), ""},
      {"the system roots do not know the development CA", NewAPIClient(), api.Endpoint(), Context::Background(),
       "certificate"},
      {"another CA", other.Client(), api.Endpoint(), Context::Background(), "OpenSSL"},
      {"the time limit", APIClient(api.Client().transport(), std::chrono::milliseconds(300)), silentURL,
       Context::Background(), "timed out"},
      {"cancelled", api.Client(), silentURL, cancelled, "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The future of std::async waits in its destructor, so the cancelling thread ends within its
    // own iteration.
    std::future<void> canceller;
    if (c.cause == "context canceled") {
      // cancel comes from a structured binding, and the init-capture gives the thread a copy of
      // its own. The 100 ms let the request start waiting on the silent port, so a wait is
      // interrupted and not merely a start refused.
      canceller = std::async(std::launch::async, [cancel = cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cancel();
      });
    }
    auto got = requestPairing(c.ctx, c.client, c.url, "ABCD1234", "key", "agent-v1", "1.2.0", "linux", "amd64");
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(Is(got.error(), kAPIUnreachable));
    // Only the cancellation may look like one: running into the time limit is unreachable, but not
    // kCanceled.
    EXPECT_EQ(Is(got.error(), kCanceled), c.cause == "context canceled");
    EXPECT_EQ(PairingErrorCode(got.error()).code, "network_error");
    // The URL is quoted in full, so the owner can see which address was tried.
    EXPECT_THAT(got.error().Message(), StartsWith("agent: pairing API unreachable: Post \"" + c.url + "\": "));
    EXPECT_THAT(got.error().Message(), HasSubstr(c.cause));
  }
  // Two cases did connect to this server, but their TLS handshake failed, so no pairing code or
  // key was sent to it.
  EXPECT_TRUE(api.Requests().empty());
}

// A proxy named in the environment is not used for a loopback API: a proxy
// elsewhere could never reach this machine's loopback.
TEST(RequestPairing, LoopbackBypassesTheEnvironmentsProxy) {
  APIServer api([](const devedge::HTTPRequest&) { return Answer(200, Accepted(kDeviceID, kPartnerID)); });
  const char* old = std::getenv("https_proxy");
  // Copied before the variable changes, since the pointer from getenv need not stay valid after
  // that.
  const std::string saved = old != nullptr ? old : "";
  // Nothing is expected to listen on port 1, so a request that went through this proxy would fail
  // and the check at the end would show it.
  test_support::SetEnv("https_proxy", "http://127.0.0.1:1");
  auto got = requestPairing(Context::Background(), api.Client(), api.Endpoint(), "ABCD1234", "key", "agent-v1",
                            "1.2.0", "linux", "amd64");
  // Put back before the check, for the tests that follow. A variable that was not set is removed
  // and not set to "", as the two are different states.
  if (old != nullptr) {
    test_support::SetEnv("https_proxy", saved.c_str());
  } else {
    test_support::UnsetEnv("https_proxy");
  }
  EXPECT_TRUE(got.ok()) << got.error().Message();
}

// ---------------------------------------------------------------------------
// Pair: key, API and identity files together.

class PairTest : public ::testing::Test {
 protected:
  // Only the path; the directory does not exist until Pair or a test creates it, which the refusal
  // test relies on.
  std::string state() const { return dir_ / "state"; }
  // symlink_status does not follow links, so even a dangling link counts as existing.
  bool Exists(std::string_view name) const { return fs::exists(fs::symlink_status(JoinPath(state(), name))); }
  // The fraction of a second is deliberate: the identity is expected to hold 08:30:15, so it shows
  // that the time is cut to whole seconds.
  static Time Fixed() { return *ParseRFC3339("2026-04-01T08:30:15.75Z"); }

  // Pairs through api with the code ABCD-1234.
  Result<device::Identity> PairWith(const APIServer& api, bool force = false, std::string_view consent = "agent-v1",
                                    std::string_view code = "abcd-1234") {
    // The slash after the base and the lower-case code with its hyphen send each call through the
    // normalising as well. Tests that expect the API back compare it with Base(), without the
    // slash.
    return Pair(Context::Background(), api.Base() + "/", code, state(), consent, "1.2.0", force, api.Client(), Fixed);
  }

  ScratchDir dir_;
};

TEST_F(PairTest, KeyIsOnDiskBeforeTheAPISeesItAndTheIdentityAfter) {
  // Written by the handler while Pair waits for the answer and read after Pair has returned, so
  // the two threads do not meet here.
  std::string pendingAtCall;
  APIServer api([&](const devedge::HTTPRequest& r) {
    // Reads the file in the middle of the exchange, the only moment that shows the order. If the
    // key were saved after the answer, a crash in between would leave a device registered with a
    // key nobody has.
    pendingAtCall = testing::ReadFileText(JoinPath(state(), device::kPendingKeyFile));
    return Answer(200, Accepted(kDeviceID, kPartnerID));
  });
  auto id = PairWith(api);
  ASSERT_TRUE(id.ok()) << id.error().Message();

  // The key the API registered is the one that was on disk as pending.
  auto pending = devauth::ParsePrivateKey(pendingAtCall);
  ASSERT_TRUE(pending.ok());
  PairRequest sent;
  ASSERT_FALSE(DecodeRecord(api.Requests().at(0).body, sent));
  // Ties the two ends together: the public key sent must belong to the private key that was on
  // disk during the call.
  EXPECT_EQ(sent.PublicKey, devauth::EncodeBase64(devauth::PublicKeyOf(*pending)));
  EXPECT_EQ(sent.Code, "ABCD1234");
  EXPECT_EQ(sent.OS, platform::kBuildOS);
  EXPECT_EQ(sent.Arch, platform::kBuildArch);

  EXPECT_EQ(id->DeviceID, kDeviceID);
  EXPECT_EQ(id->PartnerID, kPartnerID);
  EXPECT_EQ(id->API, api.Base());
  EXPECT_EQ(id->PairedAt, *ParseRFC3339("2026-04-01T08:30:15Z"));
  // The pending key becomes the identity's key; no second one is made after the answer.
  EXPECT_EQ(id->Key, *pending);
  EXPECT_FALSE(Exists(device::kPendingKeyFile));
  auto loaded = device::LoadIdentity(state());
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  // What Pair returned and what a later start loads from disk must agree in each compared field.
  EXPECT_EQ(*loaded, *id);
  // Skipped where the platform has no permission bits. The directory and the private key are open
  // to their owner only.
  if (test_support::kHasPermissionBits) {
    EXPECT_EQ(Stat(state())->Perm(), 0700u);
    EXPECT_EQ(Stat(JoinPath(state(), device::kKeyFile))->Perm(), 0600u);
  }
}

// Owners and a root-made layout: POSIX only, and it shares this file's fixture.
#ifndef _WIN32
// The installed service's state directory once systemd has started it: a
// link to the service account's directory under "private". An
// administrator's `agent pair` pairs it and leaves the identity the
// service's.
TEST_F(PairTest, AnAdministratorPairsTheStateDirectoryOfAServiceThatRan) {
  if (::geteuid() != 0) GTEST_SKIP() << "the layout is root's; needs root to make it";
  // A bare number is enough, as chown needs no account of that name.
  constexpr uid_t kService = 61234;
  const fs::path priv = dir_ / "private", real = priv / "state";
  fs::create_directories(real);
  // Only root may enter "private", as in the layout that systemd makes.
  fs::permissions(priv, fs::perms::owner_all);
  ASSERT_EQ(::chown(real.c_str(), kService, kService), 0);
  // The link's target is relative and resolves from the directory that holds the link, so it leads
  // to dir_/private/state.
  fs::create_directory_symlink("private/state", state());
  APIServer api([](const devedge::HTTPRequest&) { return Answer(200, Accepted(kDeviceID, kPartnerID)); });
  auto id = PairWith(api);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  // Pair must write through the link. Replacing it with a real directory would cut the service off
  // from its identity.
  EXPECT_TRUE(fs::is_symlink(state()));
  EXPECT_EQ(device::LoadIdentity(state()).value().DeviceID, kDeviceID);
  // Files made by root would belong to root, and with mode 0600 the service could not read them.
  // Each one must therefore have been given to the owner of the directory.
  for (const auto& e : fs::directory_iterator(real)) {
    auto info = Lstat(e.path().string());
    EXPECT_EQ(info->uid, kService) << e.path();
    EXPECT_EQ(info->Perm(), 0600u) << e.path();
  }
  // The directory itself keeps its owner; root pairing in it must not take it over.
  auto st = Lstat(real.string());
  EXPECT_EQ(st->uid, kService);
  EXPECT_EQ(st->Perm(), 0700u);
}
#endif

// Checks that need neither the disk nor the network come first: nothing is
// created and the API is never called.
TEST_F(PairTest, RefusedBeforeAnythingIsWritten) {
  APIServer api([](const devedge::HTTPRequest&) { return Answer(200, Accepted(kDeviceID, kPartnerID)); });
  // Three characters, too few for a code.
  auto bad = PairWith(api, false, "agent-v1", "ABC");
  EXPECT_TRUE(Is(bad.error(), kBadPairingCode));
  auto noConsent = PairWith(api, false, "");
  EXPECT_TRUE(Is(noConsent.error(), kConsentRequired));
  // No client or clock is passed: the URL is refused before either would matter.
  auto plain = Pair(Context::Background(), "http://pair.example.com", "ABCD1234", state(), "agent-v1", "1.2.0", false);
  EXPECT_EQ(plain.error().Message(), "agent: API URL must use https (plain http is only for localhost)");
  // Checked after all three refusals, as the first pairing below creates the directory.
  EXPECT_FALSE(fs::exists(state()));

  ASSERT_TRUE(PairWith(api).ok());
  auto again = PairWith(api);
  EXPECT_TRUE(Is(again.error(), kAlreadyPaired));
  EXPECT_EQ(PairingErrorCode(again.error()).code, "already_paired");
  // Only the good pairing reached the API; the refusals before it and the repeated one after it
  // sent nothing, so they cost the owner no code.
  EXPECT_EQ(api.Requests().size(), 1u);
}

// A refused pairing leaves no pending key, and an identity already there is
// the one still loaded; with force a good pairing replaces it.
TEST_F(PairTest, RefusalLeavesTheOldIdentityAndNoPendingKey) {
  // The handler reads status and device by reference, so one server can play each answer in turn.
  // They change only while no request is under way.
  int status = 200;
  std::string device = kDeviceID;
  APIServer api([&](const devedge::HTTPRequest&) { return Answer(status, status == 200 ? Accepted(device, kPartnerID) : ""); });
  auto first = PairWith(api);
  ASSERT_TRUE(first.ok());

  for (int refusal : {404, 429, 500}) {
    status = refusal;
    // force is needed to get as far as the API; without it the call would end at kAlreadyPaired
    // and the refusal would never be tried.
    auto again = PairWith(api, true);
    ASSERT_FALSE(again.ok()) << refusal;
    EXPECT_FALSE(Exists(device::kPendingKeyFile)) << refusal;
    auto loaded = device::LoadIdentity(state());
    ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
    // Equality covers the key too, so the failed attempt did not mix its new key with the old
    // device id.
    EXPECT_EQ(*loaded, *first);
  }
  // Unreachable: the same.
  auto unreachable = Pair(Context::Background(), "https://127.0.0.1:1", "ABCD1234", state(), "agent-v1", "1.2.0", true,
                          api.Client(), Fixed);
  EXPECT_EQ(PairingErrorCode(unreachable.error()).code, "network_error");
  EXPECT_FALSE(Exists(device::kPendingKeyFile));
  EXPECT_EQ(*device::LoadIdentity(state()), *first);

  status = 200;
  // A different id from the first pairing, so an identity that was not replaced would be noticed.
  device = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  auto second = PairWith(api, true);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  // Each pairing makes a fresh key, also when an identity with a usable one is already there.
  EXPECT_NE(second->Key, first->Key);
  EXPECT_EQ(*device::LoadIdentity(state()), *second);
}

// Registered at the API but not saved: the owner is told, with the device id,
// to pair again.
TEST_F(PairTest, SaveFailureAfterRegistrationNamesTheDevice) {
  APIServer api([](const devedge::HTTPRequest&) { return Answer(200, Accepted(kDeviceID, kPartnerID)); });
  // A directory of that name stands in the way, so the write fails only at the end, after the API
  // has already registered the device. The call also creates the state directory above it.
  fs::create_directories(JoinPath(state(), device::kIdentityFile));  // device.json cannot be replaced
  auto got = PairWith(api, true);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(),
              StartsWith(std::string("agent: device ") + kDeviceID +
                         " was registered but saving it failed, pair again with a new code: "));
  // To a program this is a plain "failed"; the device id and the advice to pair again are in the
  // text alone.
  EXPECT_EQ(PairingErrorCode(got.error()).code, "failed");
}

}  // namespace
}  // namespace corvane::pairing
