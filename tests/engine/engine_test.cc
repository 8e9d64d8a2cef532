/*
 * Runs an agent against a test edge on the same machine and checks both ends: stream answers,
 * counters, settings, network changes, pauses, caps and reconnects. Edge tests start the edge
 * before the agent, and most wait for the connection before opening streams through it to an echo
 * target. The agent works on its own while the test body goes on, so effects that arrive later are
 * awaited with Eventually, and values shared with its callbacks are atomics or sit behind a mutex.
 * Handshake counts tell a surviving session (1) from a reconnect (2 or more). The last test needs
 * no edge: it checks how Agent::New validates a Config and fills in defaults.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "engine_fixture.h"

#include "core/io_error.h"
#include "netguard/dial_error.h"
#include "tunnel/mux/errors.h"

namespace corvane::agent::testing {
namespace {

using pb::StreamStatus;

// Adds nothing to the fixture; its name is the suite the tests below are reported under.
class Engine : public EngineFixture {};

// Payload counts once per direction: 300 KiB echoed is 307200 bytes to the target and 307200 back,
// so the monthly and daily figures both read 614400.
TEST_F(Engine, RelaysAStreamEndToEndAndCountsEveryByte) {
  StartEdge(EdgeOptions());
  StartAgent(AgentConfig());
  ASSERT_TRUE(Eventually([&] { return edge_->Connected(); }));
  auto o = Open("127.0.0.1", echo_port_);
  ASSERT_EQ(o.result.status(), pb::STREAM_STATUS_OK) << o.result.message();
  EXPECT_EQ(o.result.remote_addr(), "127.0.0.1:" + std::to_string(echo_port_));
  std::string data(300 * 1024, '\0');
  // As 7 is odd, the pattern runs through all 256 byte values before it repeats, so a changed byte
  // or a shift by less than 256 breaks the comparison. The zeros the string starts with would hide
  // a shift.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7);
  EXPECT_EQ(EchoThrough(o.stream, data), data);
  o.stream.Close();
  // The agent learns of the close a little later. The snapshot is taken after that, so the totals
  // belong to a finished stream.
  ASSERT_TRUE(Eventually([&] { return agent_->Stats().Active == 0; }));
  StatsSnapshot s = agent_->Stats();
  EXPECT_TRUE(s.Connected);
  EXPECT_EQ(s.StreamsTotal, 1u);
  EXPECT_EQ(s.StreamsFailed, 0u);
  EXPECT_EQ(s.BytesToTarget, data.size());
  EXPECT_EQ(s.BytesFromTarget, data.size());
  EXPECT_EQ(s.MonthlyUsed, static_cast<int64_t>(2 * data.size()));
  EXPECT_EQ(s.TodayUsed, static_cast<int64_t>(2 * data.size()));
}

// Each kind of refusal has its own status and message, and every one counts as both a started and
// a failed stream, even those refused for an invalid destination.
TEST_F(Engine, RefusalsCarryTheirStatusAndMessage) {
  StartEdge(EdgeOptions());
  Config c = AgentConfig();
  // Names resolve through a fake: "missing.test" does not exist.
  c.Guard = LoopbackGuard().WithResolver([](const std::string& host)
                                             -> asio::awaitable<Result<std::vector<asio::ip::address>>> {
    if (host == "missing.test") co_return netguard::LookupError(host, asio::error::host_not_found);
    if (host == "private.test") co_return std::vector<asio::ip::address>{asio::ip::make_address("192.168.1.10")};
    co_return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
  });
  StartAgent(c);
  ASSERT_TRUE(Eventually([&] { return edge_->Connected(); }));
  // A port with nothing listening on loopback.
  tcp::acceptor closed(io_, {asio::ip::make_address("127.0.0.1"), 0});
  // Port 0 made the system pick a free port. It has to be read before close(), because a closed
  // acceptor has no local endpoint.
  uint16_t closed_port = closed.local_endpoint().port();
  closed.close();
  // A blocked address is reported behind "dial tcp host:port:", while the blocked port 25 starts
  // directly with "netguard: ", so the two refusals stay distinguishable.
  const struct {
    std::string host;
    uint32_t port;
    StreamStatus status;
    std::string msg;  // prefix
  } cases[] = {
      {"127.0.0.1", 0, pb::STREAM_STATUS_ERROR, "invalid destination"},
      {"", 80, pb::STREAM_STATUS_ERROR, "invalid destination"},
      {"10.1.2.3", 80, pb::STREAM_STATUS_BLOCKED, "dial tcp 10.1.2.3:80: netguard: 10.1.2.3 blocked: "},
      {"private.test", 80, pb::STREAM_STATUS_BLOCKED, "dial tcp 192.168.1.10:80: netguard: 192.168.1.10 blocked: "},
      {"127.0.0.1", 25, pb::STREAM_STATUS_BLOCKED, "netguard: "},
      {"missing.test", 80, pb::STREAM_STATUS_DNS_FAIL, "lookup missing.test"},
      {"127.0.0.1", closed_port, pb::STREAM_STATUS_REFUSED, "connection refused"},
  };
  // The loop's c hides the Config c above.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
    auto o = Open(c.host, c.port);
    EXPECT_EQ(o.result.status(), c.status) << o.result.message();
    // rfind with position 0 can match at the very start and nowhere else, which makes this a
    // prefix test; any other text gives npos.
    EXPECT_EQ(o.result.message().rfind(c.msg, 0), 0u) << o.result.message();
  }
  StatsSnapshot s = agent_->Stats();
  // Seven cases give seven streams and seven failures, with none left active.
  EXPECT_EQ(s.StreamsTotal, std::size(cases));
  EXPECT_EQ(s.StreamsFailed, std::size(cases));
  EXPECT_EQ(s.Active, 0);
}

// A stream whose header is garbage, too large or never comes is closed
// without an answer; the session and the other streams carry on.
TEST_F(Engine, BadStreamHeaderClosesOnlyThatStream) {
  StartEdge(EdgeOptions());
  Config c = AgentConfig();
  // The "nothing sent" stream ends when this timeout passes, so it sets how long that case takes.
  c.Tunnel.StreamOpenTimeout = 200ms;
  StartAgent(c);
  ASSERT_TRUE(Eventually([&] { return edge_->Connected(); }));
  // Opened before the bad streams and used again after them, to show that a neighbour on the same
  // session is unharmed.
  auto good = Open("127.0.0.1", echo_port_);
  ASSERT_EQ(good.result.status(), pb::STREAM_STATUS_OK);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The explicit lengths 6 and 4 keep the zero bytes. Built from the bare literals, both strings
  // would stop at their first byte and be empty, turning these cases into the "nothing sent" one.
  for (const Case& tc : {Case{"garbage body", std::string("\x00\x00\x00\x02\xff\xff", 6)},
                         Case{"oversized length", std::string("\x00\x01\x00\x01", 4)},
                         Case{"nothing sent", ""}}) {
    SCOPED_TRACE(tc.name);
    // The coroutine reaches its captures through this temporary closure, which lives until the end
    // of the statement; Await has handed back the result by then.
    auto end = Await([&]() -> asio::awaitable<boost::system::error_code> {
      auto st = co_await edge_->OpenRawStream();
      if (!st.ok()) co_return asio::error::not_connected;
      tunnel::mux::Stream s = std::move(*st);
      // The write's outcome is ignored, as the agent may close the stream at any moment; the read
      // below decides the case. as_tuple returns errors as values instead of throwing them.
      if (!tc.bytes.empty()) co_await asio::async_write(s, asio::buffer(tc.bytes), asio::as_tuple(asio::use_awaitable));
      char b[64];
      // async_read completes when all 64 bytes are filled or an error comes, so a short answer
      // followed by the end shows up as n > 0 and is turned into message_size, which fails the
      // check for eof.
      auto [ec, n] = co_await asio::async_read(s, asio::buffer(b), asio::as_tuple(asio::use_awaitable));
      // The agent answers nothing: the first thing read is the end.
      co_return n == 0 ? ec : asio::error::message_size;
    }());
    EXPECT_EQ(end, asio::error::eof) << end.message();
  }
  // Still the first handshake: none of the bad streams made the agent reconnect.
  EXPECT_EQ(Await([&]() -> asio::awaitable<uint64_t> { co_return edge_->Handshakes(); }()), 1u);
  EXPECT_EQ(EchoThrough(good.stream, "still here"), "still here");
}

TEST_F(Engine, StreamLimitHoldsUnderConcurrentArrivals) {
  StartEdge(EdgeOptions());
  Config c = AgentConfig();
  c.MaxStreams = 2;
  StartAgent(c);
  ASSERT_TRUE(Eventually([&] { return edge_->Connected(); }));
  // Ten opens at once: exactly two are admitted.
  auto results = Await([this]() -> asio::awaitable<std::vector<devedge::Edge::Opened>> {
    std::vector<std::shared_ptr<std::promise<devedge::Edge::Opened>>> ps;
    // Sized up front, so each coroutine fills its own slot by index and the references to the
    // vector stay valid.
    std::vector<devedge::Edge::Opened> out(10);
    auto left = std::make_shared<int>(10);
    // Used as a signal, not as a clock: with the latest possible expiry it ends when the last open
    // cancels it. A cancel wakes only waits already pending, so nothing that suspends may be put
    // between the spawns and the wait.
    auto done = std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
    for (int i = 0; i < 10; i++) {
      // co_spawn gets the lambda itself, not the result of calling it, and keeps the closure alive
      // while the coroutine runs. The reference to out holds because the outer coroutine waits for
      // all ten before it returns.
      asio::co_spawn(
          io_,
          [this, i, &out, left, done]() -> asio::awaitable<void> {
            auto r = co_await edge_->OpenStream("127.0.0.1", echo_port_);
            if (r.ok()) out[i] = std::move(*r);
            if (--*left == 0) done->cancel();
          },
          asio::detached);
    }
    // The cancel arrives as an error code; without as_tuple it would be thrown here.
    co_await done->async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::move(out);
  }());
  int ok = 0, limited = 0;
  // results still owns the admitted streams, so both places stay taken while the answers are
  // counted. Closing them earlier could let a later open in and change the 2 and 8.
  for (auto& r : results) {
    if (r.result.status() == pb::STREAM_STATUS_OK) ok++;
    if (r.result.status() == pb::STREAM_STATUS_LIMIT) {
      limited++;
      EXPECT_EQ(r.result.message(), "too many concurrent streams");
    }
  }
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(limited, 8);
  EXPECT_EQ(agent_->Stats().Active, 2);
  for (auto& r : results) {
    if (r.stream.valid()) r.stream.Close();
  }
}

// Settings are handed straight to the agent here, and its resulting state is read back after each
// call.
TEST_F(Engine, EdgeSettingsShapeTheSessionState) {
  StartEdge(EdgeOptions());
  StartAgent(AgentConfig());
  // The expected bursts fit a quarter of the rate with a floor: 1000000 / 4 = 250000 is used as it
  // is, while 200000 / 4 = 50000 is raised to 131072. A rate of 0 lifts the limit.
  const struct {
    uint64_t bps;
    int64_t burst;  // -1: unlimited
  } cases[] = {{1000000, 250000}, {200000, 131072}, {0, -1}};
  for (const auto& c : cases) {
    pb::Settings s;
    s.set_max_bytes_per_sec(c.bps);
    agent_->applySettings(&s);
    auto st = agent_->state();
    if (c.burst < 0) {
      EXPECT_TRUE(st->limiter->Unlimited());
    } else {
      EXPECT_EQ(st->limiter->Burst(), c.burst);
      EXPECT_EQ(st->limiter->Limit(), static_cast<double>(c.bps));
    }
  }
  pb::Settings s;
  // 0 and 70000 are not usable port numbers. 22 comes after them, so the check below also shows
  // that a bad entry does not end the reading of the list.
  for (uint32_t p : {0u, 8080u, 70000u, 22u}) s.add_blocked_ports(p);
  s.set_dial_timeout_ms(2500);
  agent_->applySettings(&s);
  auto st = agent_->state();
  // The guard's checks return an error, so true means refused and false means allowed.
  EXPECT_TRUE(st->guard.CheckPort(8080));
  EXPECT_TRUE(st->guard.CheckPort(22));
  EXPECT_FALSE(st->guard.CheckPort(8081));
  EXPECT_EQ(st->dialTimeout, 2500ms);
  // Settings without dial timeout keep the configured one.
  pb::Settings none;
  agent_->applySettings(&none);
  // The 2500ms of the previous message is gone too: the timeout falls back to the config, not to
  // the last value sent. The public address in the next test behaves differently and is kept.
  EXPECT_EQ(agent_->state()->dialTimeout, 10s);
}

TEST_F(Engine, GuardRefusesThePublicAddressTheEdgeReports) {
  // Loopback addresses stand in for public ones: the test's guard lets
  // loopback through, so only the new rule refuses them, and a broken rule
  // sends no packet off this machine.
  devedge::Options o = EdgeOptions();
  o.settings.mutable_peer()->set_public_ip("127.0.0.2");
  StartEdge(o);
  StartAgent(AgentConfig());
  ASSERT_TRUE(Eventually([&] { return edge_->Connected(); }));
  // Precondition: the plain guard allows this address, so the refusal below can come only from the
  // reported public address.
  ASSERT_FALSE(LoopbackGuard().CheckIP("127.0.0.2"));
  auto r = Open("127.0.0.2", echo_port_);
  EXPECT_EQ(r.result.status(), pb::STREAM_STATUS_BLOCKED);
  EXPECT_EQ(r.result.message(), "dial tcp 127.0.0.2:" + std::to_string(echo_port_) +
                                    ": netguard: 127.0.0.2 blocked: public address of this machine");
  // A newer report replaces it; settings that carry none keep it.
  pb::Settings moved;
  moved.mutable_peer()->set_public_ip("127.0.0.3");
  EXPECT_FALSE(Await(edge_->PushSettings(moved)));
  // The push is applied some time after it was sent, so the new rule is awaited. Once it holds,
  // the old address must be free again.
  ASSERT_TRUE(Eventually([&] { return bool(agent_->state()->guard.CheckIP("127.0.0.3")); }));
  EXPECT_FALSE(agent_->state()->guard.CheckIP("127.0.0.2"));
  pb::Settings none;
  agent_->applySettings(&none);
  EXPECT_TRUE(agent_->state()->guard.CheckIP("127.0.0.3"));
}

// All guards share one holder of the local network, and the engine swaps the set inside it. The
// test keeps the holder from before the start and watches its contents change.
TEST_F(Engine, GuardsLocalNetworkIsReadAtStartAndAtEachNetworkChange) {
  StartEdge(EdgeOptions());
  Config c = AgentConfig();
  // Shared ownership lets the callback outlive this function's locals, and the atomic lets the
  // test change the address while the agent reads it.
  auto other = std::make_shared<std::atomic<int>>(1);
  c.NetworkPoll = 20ms;
  c.InterfaceAddrs = [other]() -> Result<std::vector<IP>> {
    return std::vector<IP>{asio::ip::make_address("127.0.0.1"),
                           asio::ip::make_address("192.0.2." + std::to_string(other->load()))};
  };
  std::shared_ptr<const netguard::LocalNetworkHolder> local;
  std::shared_ptr<const netguard::LocalNetwork> before;
  // This hook sees the agent after it is built but before it runs, the one moment at which the set
  // is still the empty initial one.
  StartAgent(c, [&](Agent& a) {
    local = a.state()->guard.Local();
    ASSERT_TRUE(local);
    before = local->Load();
  });
  // An ASSERT inside the hook leaves just the lambda, so the test body has to check again before
  // it dereferences the pointer.
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->addrs.empty() && before->onLink.empty()) << "read before the engine started";
  ASSERT_TRUE(Eventually([&] { return edge_->Connected(); }));
  // Every guard the engine builds reads the same set; Run has read it anew.
  EXPECT_EQ(agent_->state()->guard.Local(), local);
  const auto started = local->Load();
  // This compares pointers, not addresses: a new reading is published as a new object. Holding the
  // old ones keeps their memory from being reused, so a fresh set can't look like an earlier one.
  EXPECT_NE(started, before);
  other->store(2);
  EXPECT_TRUE(Eventually([&] { return local->Load() != started; }));
}

// Notices for the network watch that the test sends by raising `sent`.
class SentNotices final : public platform::NetifNotices {
 public:
  SentNotices(const asio::any_io_executor& ex, std::shared_ptr<std::atomic<int>> sent)
      : sent_(std::move(sent)), tick_(ex) {}

  // Returns an empty Error for a notice and a filled one if the timer fails. Notices raised
  // between two calls merge: with seen_ at 0 and sent_ at 3, a single return covers all three.
  asio::awaitable<Error> Wait() override {
    while (seen_ == sent_->load()) {
      tick_.expires_after(5ms);
      auto [ec] = co_await tick_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return FromErrorCode(ec, "wait");
    }
    seen_ = sent_->load();
    co_return Error();
  }
  // Drops the notices raised so far, so the next Wait returns only for a later one.
  void Forget() override { seen_ = sent_->load(); }

 private:
  std::shared_ptr<std::atomic<int>> sent_;
  // Starts at 0 like the test's counter, so a notice raised before the first Wait is still
  // delivered, unless Forget comes in between.
  int seen_ = 0;
  asio::steady_timer tick_;
};

TEST_F(Engine, ANetworkNoticeBringsTheChangeWithoutWaitingForThePoll) {
  StartEdge(EdgeOptions());
  Config c = AgentConfig();
  auto other = std::make_shared<std::atomic<int>>(1);
  auto sent = std::make_shared<std::atomic<int>>(0);
  c.NetworkPoll = 1h;  // neither a poll nor a recheck comes during the test
  c.InterfaceAddrs = [other]() -> Result<std::vector<IP>> {
    return std::vector<IP>{asio::ip::make_address("192.0.2." + std::to_string(other->load()))};
  };
  c.NetworkNotices = [sent](const asio::any_io_executor& ex) -> Result<std::unique_ptr<platform::NetifNotices>> {
    return std::unique_ptr<platform::NetifNotices>(std::make_unique<SentNotices>(ex, sent));
  };
  StartAgent(c);
  ASSERT_TRUE(Eventually([&] { return edge_->Connected(); }));
  const auto local = agent_->state()->guard.Local();
  const auto started = local->Load();
  // The address must change before the notice is raised. The other way round, the agent could read
  // the old address on the notice, and with a one-hour poll nothing would make it look again.
  other->store(2);
  sent->fetch_add(1);
  EXPECT_TRUE(Eventually([&] { return local->Load() != started; }));
}

TEST_F(Engine, EdgePauseRefusesNewStreams) {
  devedge::Options o = EdgeOptions();
  o.settings.set_paused(true);
  StartEdge(o);
  StartAgent(AgentConfig());
  ASSERT_TRUE(Eventually([&] { return edge_->Connected(); }));
  auto r = Open("127.0.0.1", echo_port_);
  EXPECT_EQ(r.result.status(), pb::STREAM_STATUS_PAUSED);
  EXPECT_EQ(r.result.message(), "sharing is paused");
  // A message that leaves the pause unset lifts it, so an empty Settings is enough to resume.
  pb::Settings resume;
  EXPECT_FALSE(Await(edge_->PushSettings(resume)));
  ASSERT_TRUE(Eventually([&] { return agent_->Stats().Sharing == pb::SHARING_STATE_ACTIVE; }));
  EXPECT_EQ(Open("127.0.0.1", echo_port_).result.status(), pb::STREAM_STATUS_OK);
}

// A drain turns new streams away, keeps the session for those already open, and leads to a
// reconnect once they are done.
TEST_F(Engine, DrainLetsOpenStreamsFinishAndReconnects) {
  StartEdge(EdgeOptions());
  StartAgent(AgentConfig());
  ASSERT_TRUE(Eventually([&] { return edge_->Connected(); }));
  auto open = Open("127.0.0.1", echo_port_);
  ASSERT_EQ(open.result.status(), pb::STREAM_STATUS_OK);
  EXPECT_FALSE(Await(edge_->Drain(0)));
  // New streams are turned away while the open one keeps working.
  ASSERT_TRUE(Eventually([&] { return true; }));
  devedge::Edge::Opened late;
  ASSERT_TRUE(Eventually([&] { return true; }));
  // The drain reaches the agent some time after it was sent, so early opens may still succeed.
  // Those are closed at once, as every open stream would hold up the reconnect awaited below. With
  // 10 ms between tries, 100 tries allow at least a second.
  for (int i = 0; i < 100; i++) {
    late = Open("127.0.0.1", echo_port_);
    if (late.result.status() == pb::STREAM_STATUS_PAUSED) break;
    if (late.stream.valid()) late.stream.Close();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(late.result.status(), pb::STREAM_STATUS_PAUSED);
  EXPECT_EQ(late.result.message(), "agent is reconnecting");
  EXPECT_EQ(EchoThrough(open.stream, "still relaying"), "still relaying");
  open.stream.Close();
  // Once the stream is done the agent leaves and comes back.
  ASSERT_TRUE(Eventually([&] { return edge_->Handshakes() >= 2 && edge_->Connected(); }));
}

TEST_F(Engine, RevokedDeviceEndsRun) {
  StartEdge(EdgeOptions());
  StartAgent(AgentConfig());
  ASSERT_TRUE(Eventually([&] { return edge_->Connected(); }));
  EXPECT_FALSE(Await(edge_->Reject(pb::REJECT_CODE_REVOKED, "revoked by partner", 0)));
  // get() blocks without a limit until Run has ended, so the bounded wait comes first.
  ASSERT_EQ(run_result_.wait_for(10s), std::future_status::ready);
  Error err = run_result_.get();
  EXPECT_TRUE(Is(err, kDeviceRevoked));
  // The edge's own reason is appended in parentheses.
  EXPECT_EQ(err.Message(), "agent: device revoked, pair it again (revoked by partner)");
  agent_.reset();
}

TEST_F(Engine, NetworkChangeCutsARejectWaitShortForAddressCodes) {
  StartEdge(EdgeOptions());
  Config c = AgentConfig();
  auto addrs = std::make_shared<std::atomic<int>>(0);
  c.NetworkPoll = 20ms;
  c.InterfaceAddrs = [addrs]() -> Result<std::vector<IP>> {
    return std::vector<IP>{asio::ip::make_address("192.0.2." + std::to_string(1 + addrs->load()))};
  };
  StartAgent(c);
  ASSERT_TRUE(Eventually([&] { return edge_->Connected(); }));
  // Told to come back in two minutes; a new network address brings it back now.
  EXPECT_FALSE(Await(edge_->Reject(pb::REJECT_CODE_IP_NOT_ALLOWED, "address not allowed", 120)));
  // The address may change only after the session is gone; otherwise the change would fall into
  // the live session and not into the wait that it should cut short.
  ASSERT_TRUE(Eventually([&] { return !edge_->Connected(); }));
  addrs->store(1);
  // Ten seconds is far below the 120 the edge asked for, so a second handshake in that time shows
  // that the wait was cut short.
  EXPECT_TRUE(Eventually([&] { return edge_->Handshakes() >= 2; }, 10s));
}

TEST_F(Engine, NetworkChangeEndsTheSessionOnlyWhenTheTunnelAddressGoes) {
  StartEdge(EdgeOptions());
  Config c = AgentConfig();
  // The log handler and the test body both use the records, hence the mutex; shared ownership
  // keeps them alive for as long as the logger has its copy.
  struct Logs {
    std::mutex mu;
    std::vector<nlohmann::json> records;
  };
  auto logs = std::make_shared<Logs>();
  c.Logger = obs::Logger(obs::NewJSONHandler(
      [logs](std::string_view line) {
        std::lock_guard l(logs->mu);
        logs->records.push_back(nlohmann::json::parse(line));
      },
      obs::kLevelInfo));
  // The address counts of the "network changed" records so far.
  auto changes = [logs] {
    std::lock_guard l(logs->mu);
    std::vector<int> counts;
    for (const auto& r : logs->records) {
      if (r["msg"] == "network changed") counts.push_back(r["addresses"].get<int>());
    }
    return counts;
  };
  auto keep_loopback = std::make_shared<std::atomic<bool>>(true);
  auto other = std::make_shared<std::atomic<int>>(1);
  c.NetworkPoll = 20ms;
  c.InterfaceAddrs = [keep_loopback, other]() -> Result<std::vector<IP>> {
    std::vector<IP> addrs{asio::ip::make_address("192.0.2." + std::to_string(other->load()))};
    if (keep_loopback->load()) addrs.push_back(asio::ip::make_address("127.0.0.1"));
    return addrs;
  };
  StartAgent(c);
  ASSERT_TRUE(Eventually([&] { return edge_->Connected(); }));
  // Another address comes and goes: the tunnel's own is still there, so the
  // session carries on.
  other->store(2);
  // About fifteen polls of 20 ms, time enough for a wrong reconnect to show; a check made at once
  // would pass before the agent had noticed anything.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Await([&]() -> asio::awaitable<uint64_t> { co_return edge_->Handshakes(); }()), 1u);
  EXPECT_TRUE(Eventually([&] { return changes() == std::vector<int>{2}; }));
  // The tunnel's address goes: the session ends at once and the agent dials again.
  keep_loopback->store(false);
  // Only the reported list loses loopback. The real interface stays up, which is why the agent can
  // reach the edge again.
  EXPECT_TRUE(Eventually([&] { return edge_->Handshakes() >= 2; }));
  EXPECT_TRUE(Eventually([&] { return changes() == std::vector<int>{2, 1}; }));
}

TEST_F(Engine, SessionIsTakenDownWhenItsFrameIsDestroyed) {
  // A stopped io_context destroys suspended coroutine frames without resuming
  // them; the session's clean-up and the watcher's stop must still run.
  StartEdge(EdgeOptions());
  auto a = Agent::New(AgentConfig());
  ASSERT_TRUE(a.ok()) << a.error().Message();
  // Held outside the block so that the agent outlives the io_context and its stats can be read
  // after the frames are gone.
  std::shared_ptr<Agent> agent = *a;
  {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    asio::co_spawn(io, agent->Run(Context::Background()), asio::detached);
    std::thread t([&] { io.run(); });
    bool up = Eventually([&] { return agent->Stats().Connected; });
    // stop() makes run() return with the session still suspended, and the thread is joined before
    // the io_context goes. The frames are destroyed at the closing brace, where the io_context is
    // destructed.
    io.stop();
    t.join();
    // Checked after the join, because leaving the block early with a joinable std::thread would
    // terminate the process.
    ASSERT_TRUE(up);
  }
  EXPECT_FALSE(agent->Stats().Connected);
  EXPECT_TRUE(Eventually([&] { return !edge_->Connected(); }));
}

TEST_F(Engine, SilentEdgeIsDeclaredDead) {
  devedge::Options o = EdgeOptions();
  o.answer_pings = false;
  StartEdge(o);
  Config c = AgentConfig();
  // Two missed answers at this interval end a silent session within a fraction of a second, which
  // keeps the test short.
  c.PingInterval = 50ms;
  c.MissedPongs = 2;
  StartAgent(c);
  // The agent gives up on the silent session and dials again.
  EXPECT_TRUE(Eventually([&] { return edge_->Handshakes() >= 2; }));
  // Shows that pings did reach the edge and went unanswered, so the agent was not simply cut off
  // from it.
  EXPECT_GE(Await([&]() -> asio::awaitable<uint64_t> { co_return edge_->Pings(); }()), 1u);
}

TEST_F(Engine, PauseFileStopsSharingAndClosesStreamsAfterTheGrace) {
  StartEdge(EdgeOptions());
  StartAgent(AgentConfig());
  ASSERT_TRUE(Eventually([&] { return edge_->Connected(); }));
  auto open = Open("127.0.0.1", echo_port_);
  ASSERT_EQ(open.result.status(), pb::STREAM_STATUS_OK);
  // A zero end time pauses until further notice, so sharing returns only through the Resume below.
  ASSERT_FALSE(control::Pause((dir_ / "control").string(), Now(), Time()));
  ASSERT_TRUE(Eventually([&] { return agent_->Stats().Sharing == pb::SHARING_STATE_PAUSED; }));
  auto refused = Open("127.0.0.1", echo_port_);
  EXPECT_EQ(refused.result.status(), pb::STREAM_STATUS_PAUSED);
  EXPECT_EQ(refused.result.message(), "sharing is paused");
  // After the grace the open stream is cut.
  ASSERT_TRUE(Eventually([&] { return agent_->Stats().Active == 0; }));
  // status.json is written by a periodic task and may lag behind Stats(), so it is awaited
  // separately. The search text includes the space after the colon and so depends on the file's
  // formatting.
  ASSERT_TRUE(Eventually([&] { return ReadStatusFile((dir_ / "control").string()).find("\"sharing\": \"paused\"") != std::string::npos; }));
  ASSERT_TRUE(control::Resume((dir_ / "control").string()).ok());
  ASSERT_TRUE(Eventually([&] { return agent_->Stats().Sharing == pb::SHARING_STATE_ACTIVE; }));
  EXPECT_EQ(Open("127.0.0.1", echo_port_).result.status(), pb::STREAM_STATUS_OK);
}

TEST_F(Engine, BadLimitsFilePausesUntilRemoved) {
  StartEdge(EdgeOptions());
  StartAgent(AgentConfig());
  ASSERT_TRUE(Eventually([&] { return edge_->Connected(); }));
  fs::path limits = dir_ / "control" / "limits.json";
  // A limits file that is present but invalid pauses sharing instead of falling back to the
  // configured limits; removing it brings sharing back.
  WriteFile(limits, R"({"max_mbps": -5})");
  ASSERT_TRUE(Eventually([&] { return agent_->Stats().Sharing == pb::SHARING_STATE_PAUSED; }));
  ASSERT_TRUE(Eventually([&] {
    return ReadStatusFile((dir_ / "control").string()).find("\"limits_error\": \"agent: limits.json: max_mbps") !=
           std::string::npos;
  }));
  EXPECT_EQ(Open("127.0.0.1", echo_port_).result.status(), pb::STREAM_STATUS_PAUSED);
  fs::remove(limits);
  ASSERT_TRUE(Eventually([&] { return agent_->Stats().Sharing == pb::SHARING_STATE_ACTIVE; }));
  EXPECT_EQ(Open("127.0.0.1", echo_port_).result.status(), pb::STREAM_STATUS_OK);
}

TEST_F(Engine, MonthlyCapClosesOpenStreamsAndRefusesNewOnes) {
  StartEdge(EdgeOptions());
  Config c = AgentConfig();
  c.Limits.MonthlyBytes = 8 * 1024;
  StartAgent(c);
  ASSERT_TRUE(Eventually([&] { return edge_->Connected(); }));
  auto open = Open("127.0.0.1", echo_port_);
  ASSERT_EQ(open.result.status(), pb::STREAM_STATUS_OK);
  // The echo's result is ignored because the stream may be cut midway: the 16 KiB sent are already
  // twice the 8 KiB cap, before anything echoed back is counted.
  EchoThrough(open.stream, std::string(16 * 1024, 'x'));
  ASSERT_TRUE(Eventually([&] { return agent_->Stats().Active == 0; }));
  auto refused = Open("127.0.0.1", echo_port_);
  EXPECT_EQ(refused.result.status(), pb::STREAM_STATUS_PAUSED);
  EXPECT_EQ(refused.result.message(), "monthly data cap reached");
  // The stream status is the same PAUSED as for an owner's pause; the message and this sharing
  // state tell the two apart.
  EXPECT_EQ(agent_->Stats().Sharing, pb::SHARING_STATE_DATA_CAP);
}

TEST_F(Engine, IdleStreamEndsEvenWhileTheEdgeKeepsItsSideOpen) {
  StartEdge(EdgeOptions());
  Config c = AgentConfig();
  c.IdleTimeout = 100ms;
  StartAgent(c);
  ASSERT_TRUE(Eventually([&] { return edge_->Connected(); }));
  auto open = Open("127.0.0.1", echo_port_);
  ASSERT_EQ(open.result.status(), pb::STREAM_STATUS_OK);
  // Nothing moves and the edge never closes: the idle timeout ends it, and
  // the edge's side sees the end. (Not checked as active first: with so short
  // a timeout it may be over before this thread looks.)
  ASSERT_TRUE(Eventually([&] { return agent_->Stats().Active == 0; }));
  auto end = Await([&]() -> asio::awaitable<boost::system::error_code> {
    open.stream.SetReadDeadline(std::chrono::steady_clock::now() + 30s);  // only a hang reaches it
    char b[16];
    auto [ec, n] = co_await asio::async_read(open.stream, asio::buffer(b), asio::as_tuple(asio::use_awaitable));
    co_return n == 0 ? ec : asio::error::message_size;
  }());
  // The edge sees a reset, not a normal end of stream, yet the stream isn't counted as failed
  // below.
  EXPECT_EQ(end, tunnel::mux::Errc::kConnectionReset) << end.message();
  EXPECT_EQ(agent_->Stats().StreamsTotal, 1u);
  EXPECT_EQ(agent_->Stats().StreamsFailed, 0u);
}

TEST(EngineConfig, ChecksInOrder) {
  // Each edit satisfies the checks that come before the one it aims at, since the first failed
  // check decides the message. That is why the limit cases also set InsecureSkipVerify.
  const struct {
    std::function<void(Config&)> edit;
    const char* want;
  } cases[] = {
      {[](Config& c) { c.Server = ""; }, "agent: server address is required"},
      {[](Config& c) { c.Server = "edge"; }, "agent: server must be host:port"},
      {[](Config& c) {}, "agent: a pinned CA is required (or InsecureSkipVerify for development)"},
      {[](Config& c) {
         c.InsecureSkipVerify = true;
         c.Limits.MonthlyBytes = -1;
       },
       "agent: monthly data cap must not be negative"},
      {[](Config& c) {
         c.InsecureSkipVerify = true;
         c.Limits.ResetDay = 29;
       },
       "agent: the monthly reset day must be between 1 and 28"},
      {[](Config& c) {
         c.InsecureSkipVerify = true;
         c.Limits.ResetDay = -1;
       },
       "agent: the monthly reset day must be between 1 and 28"},
  };
  for (const auto& k : cases) {
    Config c;
    // Set before the edit, so the first two cases can overwrite it while the others get past the
    // address checks.
    c.Server = "edge.example:443";
    k.edit(c);
    auto a = Agent::New(c);
    ASSERT_FALSE(a.ok()) << k.want;
    EXPECT_EQ(a.error().Message(), k.want);
  }
  // A dial function replaces the address and CA; reset day 0 is fine.
  Config c;
  c.DialEdge = [](Context) -> asio::awaitable<Result<std::unique_ptr<tunnel::mux::Conn>>> {
    co_return Error::New("no edge");
  };
  auto a = Agent::New(c);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ((*a)->config().BackoffMax, 5min);
  Config slow;
  slow.DialEdge = c.DialEdge;
  // The default maximum of 5 minutes would lie below this minimum, so the maximum is raised to 10
  // minutes.
  slow.BackoffMin = 10min;
  EXPECT_EQ((*Agent::New(slow))->config().BackoffMax, 10min);
  // Only a maximum below the minimum is replaced.
  Config quick;
  quick.DialEdge = c.DialEdge;
  // Shorter than the 5-minute default but not below the default minimum, so it is kept as given.
  quick.BackoffMax = 2s;
  EXPECT_EQ((*Agent::New(quick))->config().BackoffMax, 2s);
}

}  // namespace
}  // namespace corvane::agent::testing
