/*
 * Checks the service's side of pairing against a development API that runs in the same process. A
 * request goes in either straight through pairFromRequest or as a file in the control directory,
 * where waitForIdentity, refusePairing and takePairRequest find it; answers are read back from the
 * same directory. The fixture holds what the steps share: the API with its codes and failure
 * count, the two directories and a frozen clock. Steps within a test build on each other, since an
 * identity or a failure left by one decides how the next is answered.
 */
#include "cmd/agent/pairing_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <future>

#include "cmd/agent/credentials.h"
#include "control/files.h"
#include "core/file.h"
#include "devedge/pair_api.h"
#include "device/identity.h"
#include "pairing/api_server.h"
#include "pairing/pairing.h"

namespace corvane::agentcmd {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ::testing::StartsWith;

// A service's run configuration over the development pairing API, with a
// state and a control directory of its own.
class PairingService : public ::testing::Test {
 protected:
  PairingService()
      : api_(Options(), [](const std::string&, const std::string&) {}),
        server_([this](const devedge::HTTPRequest& r) { return api_.Handle(r); }) {
    cfg_.StateDir = dir_ / "state";
    cfg_.ControlDir = dir_ / "control";
    cfg_.PairAPI = server_.Base();
    cfg_.PairAPICAFile = server_.certs().ca_cert;
    // Only the control directory is made here; the state directory is left for pairing to create.
    fs::create_directories(cfg_.ControlDir);
  }
  // Static, because the constructor calls it in the initializer list, before any member exists.
  static devedge::PairAPIOptions Options() {
    devedge::PairAPIOptions o;
    // One rejected code is enough to block further attempts for the 90 seconds below, so a test
    // reaches the limit with a single wrong code.
    o.max_failures = 1;
    o.block = std::chrono::seconds(90);
    return o;
  }

  control::PairingRequest Request(std::string code, Time at) const {
    return {"0123456789abcdef", std::move(code), "agent-v1", "vi", at};
  }
  // The clock handed over returns now_, so the age of a request and FinishedAt are exact and do
  // not depend on how long the test runs.
  control::PairingResult FromRequest(const control::PairingRequest& req, const std::string& revoked = "") {
    return pairFromRequest(Context::Background(), req, revoked, obs::Logger(), cfg_, [this] { return now_; });
  }
  // A paired state directory, through the API.
  device::Identity PairNow() {
    // Goes to pairing::Pair directly, not through a request, so no result file is left in the
    // control directory.
    auto id = pairing::Pair(Context::Background(), cfg_.PairAPI, api_.IssueCode().code, cfg_.StateDir, "agent-v1",
                            "1.2.0", true, server_.Client());
    return *id;
  }

  testing::ScratchDir dir_;
  // Declared before server_, whose handler calls it: members are destroyed in reverse order, so
  // the server is gone before the API it answers from.
  devedge::PairAPI api_;
  testing::APIServer server_;
  RunConfig cfg_;
  Time now_ = Now();
};

TEST_F(PairingService, RequestsTheServiceRefusesWithoutCallingTheAPI) {
  const struct {
    const char* name;
    bool pairAPI;
    // Negative for a request dated in the future: -2 minutes gives now_ + 2 minutes.
    Duration age;  // how long before now the request was made
    const char* consent;
    const char* error;
    const char* message;
  } cases[] = {
      {"no pair_api", false, Duration::zero(), "agent-v1", "unavailable",
       "the service has no pair_api; pair from an administrator terminal: agent pair"},
      {"older than 10 minutes", true, std::chrono::minutes(10) + std::chrono::seconds(1), "agent-v1", "stale_request",
       "the pairing request is too old"},
      {"2 minutes ahead", true, -std::chrono::minutes(2), "agent-v1", "stale_request",
       "the pairing request is too old"},
      {"another consent", true, Duration::zero(), "agent-v0", "consent_required",
       "the request did not accept consent agent-v1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, so that clearing pair_api for one case does not reach the next.
    RunConfig cfg = cfg_;
    if (!c.pairAPI) cfg.PairAPI.clear();
    // The code is a good one in each case, so a refusal can only come from the field the case
    // changes.
    control::PairingRequest req = Request(api_.IssueCode().code, now_ - c.age);
    req.ConsentVersion = c.consent;
    auto res = pairFromRequest(Context::Background(), req, "", obs::Logger(), cfg, [this] { return now_; });
    EXPECT_FALSE(res.OK);
    EXPECT_EQ(res.Error, c.error);
    EXPECT_EQ(res.Message, c.message);
    EXPECT_EQ(res.ID, req.ID);
    EXPECT_EQ(res.FinishedAt, now_);
    // The answer must also be in the control directory, equal to the returned one. The outer
    // result tells whether the read worked, the inner optional whether there was an answer.
    auto written = control::ReadPairResult(cfg_.ControlDir);
    ASSERT_TRUE(written.ok() && *written);
    EXPECT_EQ(**written, res);
  }
  // A request that carries no time is treated as too old, not as made now.
  control::PairingRequest zero = Request(api_.IssueCode().code, Time());
  EXPECT_EQ(FromRequest(zero).Error, "stale_request");
  // Just inside both bounds.
  EXPECT_TRUE(FromRequest(Request(api_.IssueCode().code, now_ + std::chrono::seconds(60))).OK);
  // The four cases and the zero time never reached the server; the one request counted is the
  // accepted pairing just above.
  EXPECT_TRUE(server_.Requests().size() == 1u);
}

TEST_F(PairingService, PairsAndAnswersWithTheDeviceOrThePairingsOwnCode) {
  // Three characters fail the format check. This does not use up the single allowed failure, or
  // the good code that follows would be rate limited.
  auto bad = FromRequest(Request("ABC", now_));
  EXPECT_EQ(bad.Error, "invalid_code");
  EXPECT_EQ(bad.Message, "the pairing code has 8 letters or digits");

  // Nine minutes old is still inside the limit of ten.
  auto ok = FromRequest(Request(api_.IssueCode().code, now_ - std::chrono::minutes(9)));
  ASSERT_TRUE(ok.OK) << ok.Message;
  auto id = device::LoadIdentity(cfg_.StateDir);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(ok.DeviceID, id->DeviceID);
  EXPECT_EQ(ok.Error, "");

  // Paired now: a further request is refused without touching the identity.
  auto paired = FromRequest(Request(api_.IssueCode().code, now_));
  EXPECT_EQ(paired.Error, "already_paired");
  EXPECT_EQ(paired.Message, device::kAlreadyPaired.Message());
  EXPECT_EQ(*device::LoadIdentity(cfg_.StateDir), *id);
}

// The identity the edge revoked is replaced (with force); another identity
// on disk, or a request for another revoked id, is not.
TEST_F(PairingService, ARevokedIdentityIsReplaceable) {
  // With no identity on disk there is nothing to protect, so no revoked id is needed.
  EXPECT_TRUE(replaceable(cfg_.StateDir, ""));
  const device::Identity old = PairNow();
  EXPECT_FALSE(replaceable(cfg_.StateDir, ""));
  // The revoked id must match the one on disk; being given some id is not enough.
  EXPECT_FALSE(replaceable(cfg_.StateDir, "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"));
  EXPECT_TRUE(replaceable(cfg_.StateDir, old.DeviceID));

  // The same rule seen through a whole request: the wrong revoked id leaves the old identity,
  // which the next request then replaces.
  EXPECT_EQ(FromRequest(Request(api_.IssueCode().code, now_), "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d").Error,
            "already_paired");
  auto res = FromRequest(Request(api_.IssueCode().code, now_), old.DeviceID);
  ASSERT_TRUE(res.OK) << res.Message;
  EXPECT_NE(res.DeviceID, old.DeviceID);
  EXPECT_EQ(device::LoadIdentity(cfg_.StateDir)->DeviceID, res.DeviceID);

  // An identity that cannot be read is never replaced from a request.
  std::ofstream(JoinPath(cfg_.StateDir, device::kIdentityFile)) << "{";
  // The id passed is the one that was on disk a moment ago, yet with the file cut down to a lone
  // brace it can no longer be compared, so the answer is no.
  EXPECT_FALSE(replaceable(cfg_.StateDir, res.DeviceID));
}

TEST_F(PairingService, RateLimitedAnswerCarriesTheWait) {
  // Eight characters, so it passes the format check that stopped "ABC", reaches the API and uses
  // up the one allowed failure.
  EXPECT_EQ(FromRequest(Request("WRONG000", now_)).Error, "code_rejected");
  // A good code is refused too while the block lasts. The 90 seconds come back as a number and, in
  // the message, as 1m30s.
  auto res = FromRequest(Request(api_.IssueCode().code, now_));
  EXPECT_EQ(res.Error, "rate_limited");
  EXPECT_EQ(res.RetryAfterSec, 90);
  EXPECT_EQ(res.Message, "too many pairing attempts; try again in 1m30s");
  // A refused attempt must not leave its pending key behind in the state directory.
  EXPECT_FALSE(fs::exists(JoinPath(cfg_.StateDir, device::kPendingKeyFile)));
}

// A waiting service reports its phase and whether it can pair, and takes a
// request that is waiting: after a good pairing it looks again at once.
TEST_F(PairingService, WaitingServiceTakesTheRequestAndLooksAgain) {
  // Stamped with the real time, not now_, because waitForIdentity is given no clock. The request
  // is in place before the wait begins, so the wait has something to find.
  ASSERT_FALSE(control::RequestPairing(cfg_.ControlDir, Request(api_.IssueCode().code, Now())));
  EXPECT_TRUE(waitForIdentity(Context::Background(), "", obs::Logger(), cfg_));
  auto status = control::ReadStatus(cfg_.ControlDir);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->Phase, "unpaired");
  EXPECT_EQ(status->Sharing, "unpaired");
  EXPECT_TRUE(status->PairingAPI);
  EXPECT_TRUE((*control::ReadPairResult(cfg_.ControlDir))->OK);
  // The request is used up: left in place, it would be found again by the next poll.
  EXPECT_FALSE(fs::exists(JoinPath(cfg_.ControlDir, control::kPairRequestFile)));

  // Credentials now come from the new identity.
  auto creds = credentials(Context::Background(), "", true, obs::Logger(), cfg_);
  ASSERT_TRUE(creds.ok()) << creds.error().Message();
  EXPECT_EQ(creds->kind, "device-key");
  EXPECT_EQ(creds->deviceID, device::LoadIdentity(cfg_.StateDir)->DeviceID);
}

// A cancelled wait answers stop, and credentials then give none and no
// error; a revoked identity on disk waits in the phase "revoked".
TEST_F(PairingService, CancelledWaitStops) {
  const device::Identity old = PairNow();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the wait starts, yet the status file below still shows the phase, so it is
  // written before the wait gives up.
  cancel();
  EXPECT_FALSE(waitForIdentity(ctx, old.DeviceID, obs::Logger(), cfg_));
  EXPECT_EQ(control::ReadStatus(cfg_.ControlDir)->Phase, "revoked");
  auto creds = credentials(ctx, old.DeviceID, true, obs::Logger(), cfg_);
  ASSERT_TRUE(creds.ok());
  EXPECT_EQ(creds->kind, "");

  // Without a control directory of its own there is nothing to watch: it
  // only waits.
  RunConfig same = cfg_;
  // Another spelling of the state directory. It must be recognised as the same place, or a status
  // file would appear among the service's own state.
  same.ControlDir = cfg_.StateDir + "/./";
  EXPECT_FALSE(waitForIdentity(ctx, "", obs::Logger(), same));
  EXPECT_FALSE(fs::exists(JoinPath(cfg_.StateDir, control::kStatusFile)));
}

TEST_F(PairingService, UnpairedWithoutWaitingOrTokenFails) {
  auto creds = credentials(Context::Background(), "", false, obs::Logger(), cfg_);
  ASSERT_FALSE(creds.ok());
  EXPECT_TRUE(Is(creds.error(), device::kNotPaired));
  EXPECT_THAT(creds.error().Message(),
              ::testing::EndsWith("; the PoC token can be given with -token-file or CORVANE_AGENT_TOKEN"));
}

// Beside a running engine every request is answered "already_paired".
TEST_F(PairingService, RefusalBesideARunningEngine) {
  asio::io_context io;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The future lets this thread wait for the coroutine to end, and get() passes on an exception
  // thrown inside it.
  auto done = asio::co_spawn(io, refusePairing(ctx, obs::Logger(), cfg_.StateDir, cfg_.ControlDir), asio::use_future);
  // The coroutine needs a thread of its own, since this one is busy polling for the answer.
  std::thread runner([&io] { io.run(); });
  ASSERT_FALSE(control::RequestPairing(cfg_.ControlDir, Request("ABCD1234", Now())));
  std::optional<control::PairingResult> res;
  // Looks every 20 ms for at most 30 seconds, so a missing answer fails the test instead of
  // hanging it.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !res && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    auto r = control::ReadPairResult(cfg_.ControlDir);
    if (r.ok()) res = *r;
  }
  // The order matters: cancelling lets the coroutine finish, get() waits for that, and with no
  // work left run() returns and the thread can be joined. The checks on the answer come after the
  // join.
  cancel();
  done.get();
  runner.join();
  ASSERT_TRUE(res.has_value()) << "no answer";
  EXPECT_EQ(res->ID, "0123456789abcdef");
  EXPECT_FALSE(res->OK);
  EXPECT_EQ(res->Error, "already_paired");
  EXPECT_EQ(res->Message, device::kAlreadyPaired.Message());
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(PairingService, NoRefusalWithoutAControlDirectoryOfItsOwn) {
  asio::io_context io;
  for (const std::string& control : {std::string(), cfg_.StateDir, cfg_.StateDir + "/"}) {
    auto done = asio::co_spawn(io, refusePairing(Context::Background(), obs::Logger(), cfg_.StateDir, control),
                               asio::use_future);
    // run() leaves the context stopped once it is out of work. Without the restart, the second
    // round would return at once and get() would wait forever.
    io.restart();
    // Nothing cancels the background context, so this returns only if refusePairing gives up by
    // itself.
    io.run();
    done.get();  // ended by itself
  }
  EXPECT_TRUE(separateControlDir("/a/b", "/a/c"));
  // The comparison is made on the cleaned path: "/a/./b/" and "/a/b" are one directory.
  EXPECT_FALSE(separateControlDir("/a/b", "/a/./b/"));
  EXPECT_FALSE(separateControlDir("/a/b", ""));
}

TEST_F(PairingService, AnUnreadableRequestIsLoggedWhenItBeginsAndWhenItEnds) {
  std::vector<std::string> lines;
  obs::Logger log(obs::NewTextHandler([&](std::string_view l) { lines.emplace_back(l); }, obs::kLevelDebug));
  auto logged = [&](std::string_view what) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(what) != l.npos; });
  };
  // A directory in the request's place stays there until someone removes it.
  fs::create_directory(JoinPath(cfg_.ControlDir, control::kPairRequestFile));
  // Three polls find the same obstacle but only the first logs it; a line per poll would flood the
  // log of a waiting service.
  for (int poll = 0; poll < 3; ++poll) EXPECT_FALSE(takePairRequest(log, cfg_.ControlDir));
  EXPECT_EQ(logged("unreadable pairing request ignored"), 1);
  fs::remove(JoinPath(cfg_.ControlDir, control::kPairRequestFile));
  for (int poll = 0; poll < 2; ++poll) EXPECT_FALSE(takePairRequest(log, cfg_.ControlDir));
  EXPECT_EQ(logged("pairing requests are readable again"), 1);
  ASSERT_FALSE(control::RequestPairing(cfg_.ControlDir, Request("ABCD1234", now_)));
  auto req = takePairRequest(log, cfg_.ControlDir);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Code, "ABCD1234");
  // The two lines are the beginning and the end of the trouble; taking a good request adds none.
  EXPECT_EQ(lines.size(), 2u);
}

}  // namespace
}  // namespace corvane::agentcmd
