// The tunnel session against a scripted edge (our multiplexer's server role
// on the other end of a socket pair): the handshake's answers, deadlines and
// cancellation, the incoming-stream exchange, and the Config defaults.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/io_error.h"
#include "mux_test_util.h"
#include "tunnel/frame.h"
#include "tunnel/handshake.h"
#include "tunnel/session.h"

namespace corvane::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using mux::testing::Socket;

// An edge script: gets the control stream and the edge's session.
using EdgeScript = std::function<asio::awaitable<void>(Control&, mux::Session&)>;

// Handshake plays both ends on one io_context: the agent's handshake runs against an EdgeScript on
// a real socket pair. Tests change params_ before calling it. The edge's session and control
// stream stay in members afterwards, so a test can go on talking to the agent or watch the
// connection end.
class SessionTest : public mux::testing::LoopFixture {
 protected:
  SessionTest() {
    params_.AgentVersion = "0.1.0-beta";
    params_.OS = "linux";
    params_.Arch = "amd64";
    params_.DeviceID = "dev-1";
    params_.Token = "tok";
    // An hour is longer than any test runs, so keep-alive traffic stays out of the scripted
    // exchanges.
    params_.Config.KeepAliveInterval = 1h;
  }

  // Runs the handshake against the script; the edge session stays in edge_.
  Result<ClientSession> Handshake(EdgeScript script, Context ctx = Context::Background()) {
    Socket a(io_), b(io_);
    test_support::ConnectPair(a, b);
    mux::Config ecfg;
    ecfg.EnableKeepAlive = false;
    // Assigning here replaces the edge session of an earlier call, which lets a test run several
    // handshakes in a row, each on a fresh socket pair.
    edge_ = *mux::Session::Server(mux::MakeConn(std::move(b)), ecfg);
    // The client and edge lambdas are named locals because their coroutines reach the captures
    // through the lambda object; it must live until Run returns.
    auto client = [&]() -> asio::awaitable<std::optional<Result<ClientSession>>> {
      co_return co_await tunnel::Handshake(ctx, mux::MakeConn(std::move(a)), params_);
    };
    auto edge = [&]() -> asio::awaitable<void> {
      auto st = co_await edge_.AcceptStream();
      // With no control stream to serve, the edge leaves quietly and the agent's own error becomes
      // the result.
      if (!st.ok()) co_return;
      Control ctl(std::make_shared<mux::Stream>(*st));
      co_await script(ctl, edge_);
      // Keeps a handle to the control stream once the script is over. Without it the last handle
      // would go with this coroutine, which sends FIN, and an agent still waiting for an answer
      // would see end of stream instead of running into its deadline.
      edge_control_.emplace(ctl.shared_stream());
    };
    // The && operator waits for both sides and yields the client's value, as the edge returns
    // void. A script must therefore come to an end even when the handshake fails, or Run gives up
    // after its 20 seconds.
    auto r = Run([&]() -> asio::awaitable<std::optional<Result<ClientSession>>> {
      co_return co_await (client() && edge());
    }());
    return std::move(*r);
  }

  static pb::ControlMessage Challenge(std::string nonce) {
    pb::ControlMessage m;
    m.mutable_challenge()->set_nonce(std::move(nonce));
    return m;
  }
  // Leaves the settings unset; a test that wants them adds them to the returned message.
  static pb::ControlMessage AcceptMsg(std::string device_id) {
    pb::ControlMessage m;
    m.mutable_accept()->set_device_id(std::move(device_id));
    return m;
  }

  HandshakeParams params_;
  mux::Session edge_;
  // Empty until a script has run to its end; a later Handshake overwrites it.
  std::optional<std::shared_ptr<mux::Stream>> edge_control_;
};

TEST_F(SessionTest, FullHandshakeSendsHelloAndSignedAuthAndAdoptsTheEdgesAnswer) {
  params_.Sign = [](std::string_view nonce) -> Result<std::string> { return "sig:" + std::string(nonce); };
  pb::ControlMessage got_hello, got_auth;
  auto s = Handshake([&](Control& ctl, mux::Session&) -> asio::awaitable<void> {
    got_hello = *co_await ctl.Recv();
    // The nonce holds a zero byte and a non-UTF-8 byte, so the length is given: 1 + 1 + 5 = 7.
    // Built from the bare literal, the string would end at the first byte. The signature expected
    // below is 4 bytes longer for "sig:", which makes 11.
    co_await ctl.Send(Challenge(std::string("\x00\xffnonce", 7)));
    got_auth = *co_await ctl.Recv();
    pb::ControlMessage acc = AcceptMsg("dev-assigned");
    acc.mutable_accept()->mutable_settings()->set_max_streams(7);
    co_await ctl.Send(acc);
  });
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(got_hello.hello().protocol_version(), 1u);
  EXPECT_EQ(got_hello.hello().agent_version(), "0.1.0-beta");
  EXPECT_EQ(got_hello.hello().os(), "linux");
  EXPECT_EQ(got_hello.hello().arch(), "amd64");
  EXPECT_EQ(got_hello.hello().device_id(), "dev-1");
  EXPECT_EQ(got_auth.auth().device_id(), "dev-1");
  EXPECT_EQ(got_auth.auth().token(), "tok");
  EXPECT_EQ(got_auth.auth().signature(), std::string("sig:\x00\xffnonce", 11));
  // The edge's id replaces the "dev-1" that the agent sent in Hello and Auth.
  EXPECT_EQ(s->DeviceID(), "dev-assigned");
  EXPECT_EQ(s->Settings().max_streams(), 7u);
  EXPECT_NE(s->LocalAddr(), "");
  // The control stream keeps working after the handshake, with no deadline.
  Run([&]() -> asio::awaitable<void> {
    co_await Sleep(20ms);
    pb::ControlMessage ping;
    ping.mutable_ping()->set_seq(1);
    EXPECT_FALSE(co_await s->Control().Send(ping));
    // The Control that the script used is gone, so a new one is put on the kept stream to read
    // what the agent sends next.
    Control edge_ctl(*edge_control_);
    auto got = co_await edge_ctl.Recv();
    EXPECT_EQ(got->ping().seq(), 1u);
  }());
}

TEST_F(SessionTest, NoSigningCallbackSendsAnEmptySignatureAndAbsentSettingsReadEmpty) {
  pb::ControlMessage got_auth;
  auto s = Handshake([&](Control& ctl, mux::Session&) -> asio::awaitable<void> {
    co_await ctl.Recv();
    co_await ctl.Send(Challenge("n"));
    got_auth = *co_await ctl.Recv();
    co_await ctl.Send(AcceptMsg(""));
  });
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_TRUE(got_auth.has_auth());
  EXPECT_EQ(got_auth.auth().signature(), "");
  // A serialized size of zero means that no field is set: settings missing from the answer read as
  // an empty message.
  EXPECT_EQ(s->Settings().ByteSizeLong(), 0u);
  // The empty id is taken over as it is; there is no fallback to the "dev-1" from params_.
  EXPECT_EQ(s->DeviceID(), "");
}

// The edge's answers that end the handshake, and what the caller gets.
TEST_F(SessionTest, RefusalsAndWrongAnswersFailTheHandshake) {
  struct Case {
    const char* name;
    std::vector<pb::ControlMessage> answers;  // one after Hello, one after Auth
    std::string want;
  };
  pb::ControlMessage reject;
  reject.mutable_reject()->set_code(pb::REJECT_CODE_UPGRADE_REQUIRED);
  reject.mutable_reject()->set_message("too old");
  reject.mutable_reject()->set_retry_after_sec(30);
  pb::ControlMessage pong;
  pong.mutable_pong()->set_seq(1);
  const std::vector<Case> cases = {
      {"accept without challenge", {AcceptMsg("x")}, "tunnel: protocol error: expected challenge"},
      {"reject at hello", {reject}, "tunnel: rejected: REJECT_CODE_UPGRADE_REQUIRED: too old"},
      {"reject after auth", {Challenge("n"), reject}, "tunnel: rejected: REJECT_CODE_UPGRADE_REQUIRED: too old"},
      {"pong instead of accept", {Challenge("n"), pong}, "tunnel: protocol error: expected accept"},
      {"empty message", {pb::ControlMessage()}, "tunnel: protocol error: expected challenge"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int auths = 0;
    auto s = Handshake([&](Control& ctl, mux::Session&) -> asio::awaitable<void> {
      for (const auto& a : tc.answers) {
        // Each answer waits for one message from the agent, so the first follows Hello and the
        // second follows Auth. The count of Auth messages shows how far the agent got before it
        // was refused.
        auto in = co_await ctl.Recv();
        if (in.ok() && in->has_auth()) auths++;
        co_await ctl.Send(a);
      }
    });
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), tc.want);
    // As gives null for another error type, so this block runs for the two reject cases. The
    // message compared above already tells them from the protocol errors.
    if (auto* rej = As<RejectError>(s.error())) {
      EXPECT_EQ(rej->Code, pb::REJECT_CODE_UPGRADE_REQUIRED);
      EXPECT_EQ(rej->RetryAfter, 30s);
      // Refused at Hello: no Auth was sent.
      EXPECT_EQ(auths, tc.answers.size() == 1 ? 0 : 1);
    }
    if (tc.want.find("protocol error") != std::string::npos) {
      EXPECT_NE(As<ProtocolError>(s.error()), nullptr);
    }
    // The failed handshake closed the connection: the edge's session ends.
    Run([&]() -> asio::awaitable<void> { co_await edge_.Done().Wait(); }());
  }
}

// The script stops after the challenge, since a failing Sign means that no Auth follows. Is checks
// that the caller can still recognise its own error value, not just some failure.
TEST_F(SessionTest, SigningErrorIsReturnedAsItIs) {
  const Error kNoKey = Error::New("no key");
  params_.Sign = [&](std::string_view) -> Result<std::string> { return kNoKey; };
  auto s = Handshake([&](Control& ctl, mux::Session&) -> asio::awaitable<void> {
    co_await ctl.Recv();
    co_await ctl.Send(Challenge("n"));
  });
  EXPECT_TRUE(Is(s.error(), kNoKey));
}

// A silent edge: the handshake ends at the earlier of the two limits, or at
// once when the caller cancels. (With the other limit at an hour, a wrong
// choice would hang the test.)
TEST_F(SessionTest, SilentEdgeEndsAtTheEarlierDeadlineOrOnCancel) {
  // Reads the agent's Hello and returns without an answer. The stream stays open through
  // edge_control_, so the agent goes on waiting for a challenge.
  EdgeScript silent = [](Control& ctl, mux::Session&) -> asio::awaitable<void> { co_await ctl.Recv(); };

  params_.Config.HandshakeTimeout = 1h;
  auto [ctx, cancel] = WithTimeout(Context::Background(), io_.get_executor(), 50ms);
  auto s = Handshake(silent, ctx);
  // Either form is accepted: the context's own deadline error, or the timeout that a stream read
  // reports when its deadline passes.
  EXPECT_TRUE(Is(s.error(), kDeadlineExceeded) || ErrorCodeOf(s.error()) == mux::Errc::kTimeout)
      << s.error().Message();

  params_.Config.HandshakeTimeout = 50ms;
  s = Handshake(silent);
  EXPECT_EQ(ErrorCodeOf(s.error()), mux::Errc::kTimeout) << s.error().Message();

  params_.Config.HandshakeTimeout = 1h;
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  // Cancels from a second thread while this one is driving the loop inside Handshake, so the
  // cancel function has to work across threads and wake a waiting coroutine.
  std::thread canceller([c = cancel2] {
    std::this_thread::sleep_for(30ms);
    c();
  });
  s = Handshake(silent, ctx2);
  // The thread must be joined before its object goes out of scope; destroying a joinable
  // std::thread terminates the program.
  canceller.join();
  EXPECT_TRUE(Is(s.error(), kCanceled)) << s.error().Message();
}

// Starts each test with a finished handshake: session_ is the agent's end and edge_ the other. The
// helpers open a stream from the edge and collect what the agent sends back on it.
class IncomingTest : public SessionTest {
 protected:
  void SetUp() override {
    // Has to be set before Handshake, which takes params_ as they are at that moment.
    params_.Config.StreamOpenTimeout = 5s;
    auto s = Handshake([](Control& ctl, mux::Session&) -> asio::awaitable<void> {
      co_await ctl.Recv();
      co_await ctl.Send(Challenge("n"));
      co_await ctl.Recv();
      co_await ctl.Send(AcceptMsg("d"));
    });
    // A fatal failure in SetUp makes gtest skip the test body, so tests can use session_ without
    // checking it.
    ASSERT_TRUE(s.ok());
    session_.emplace(*s);
  }

  // The edge opens a stream (writing head first) and the agent accepts it.
  std::pair<mux::Stream, IncomingStream> EdgeOpens(std::string head) {
    return Run([&]() -> asio::awaitable<std::pair<mux::Stream, IncomingStream>> {
      auto out = co_await edge_.OpenStream();
      // With an empty head nothing is written, yet the accept below still completes, because
      // opening the stream is enough to announce it to the agent.
      if (!head.empty()) co_await asio::async_write(*out, asio::buffer(head), asio::use_awaitable);
      auto in = co_await session_->AcceptStream(Context::Background());
      co_return std::pair{*out, *in};
    }());
  }

  // Everything the edge reads until the agent's side closes.
  std::string EdgeReadsAll(mux::Stream s) {
    return Run([&]() -> asio::awaitable<std::string> {
      std::string got;
      char buf[1024];
      for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        // Bytes are appended before the error is looked at. Any error ends the loop, so the result
        // tells what was sent, not whether a FIN or a reset ended it; a stream left open fails
        // through Run's time limit.
        got.append(buf, n);
        if (ec) co_return got;
      }
    }());
  }

  std::optional<ClientSession> session_;
};

// Builds the expected bytes with the same encoder the tunnel uses, so a whole answer can be
// compared as one string.
std::string FrameOf(const google::protobuf::MessageLite& m) { return *EncodeFrame(m); }

TEST_F(IncomingTest, ReadOpenThenAcceptAnswersOk) {
  pb::StreamOpen open;
  open.set_host("example.com");
  open.set_port(443);
  auto [edge, in] = EdgeOpens(FrameOf(open));
  auto got = Run(in.ReadOpen());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->host(), "example.com");
  auto st = Run(in.Accept("93.184.216.34:443"));
  ASSERT_TRUE(st.ok());
  Run([&]() -> asio::awaitable<void> {
    pb::StreamResult r;
    EXPECT_FALSE(co_await ReadFrame(edge, r));
    EXPECT_EQ(r.status(), pb::STREAM_STATUS_OK);
    EXPECT_EQ(r.remote_addr(), "93.184.216.34:443");
    // Raw bytes from here on, both ways.
    co_await asio::async_write(edge, asio::buffer("ping", 4), asio::use_awaitable);
    char buf[4];
    // The read completes once all 4 bytes of buf are filled, however they were split on the way.
    co_await asio::async_read(*st, asio::buffer(buf), asio::use_awaitable);
    EXPECT_EQ(std::string(buf, 4), "ping");
  }());
}

TEST_F(IncomingTest, RejectAnswersWithTheStatusAndCloses) {
  pb::StreamOpen open;
  open.set_host("10.0.0.1");
  open.set_port(80);
  auto [edge, in] = EdgeOpens(FrameOf(open));
  ASSERT_TRUE(Run(in.ReadOpen()).ok());
  EXPECT_FALSE(Run(in.Reject(pb::STREAM_STATUS_BLOCKED, "private address")));
  pb::StreamResult want;
  want.set_status(pb::STREAM_STATUS_BLOCKED);
  want.set_message("private address");
  // An exact match shows that nothing came before or after the one result frame, and the call
  // returns only because Reject closed the stream.
  EXPECT_EQ(EdgeReadsAll(edge), FrameOf(want));  // then FIN
}

TEST_F(IncomingTest, AcceptBeforeReadOpenFailsAndSendsNothing) {
  auto [edge, in] = EdgeOpens("");
  auto st = Run(in.Accept("1.2.3.4:5"));
  EXPECT_TRUE(Is(st.error(), kAcceptBeforeReadOpen));
  EXPECT_EQ(st.error().Message(), "tunnel: Accept before ReadOpen");
  // The stream is left open: the caller can still use it.
  Run([&]() -> asio::awaitable<void> {
    co_await asio::async_write(in.stream(), asio::buffer("x", 1), asio::use_awaitable);
    char c;
    co_await asio::async_read(edge, asio::buffer(&c, 1), asio::use_awaitable);
    EXPECT_EQ(c, 'x');
  }());
}

// A header that does not arrive in time, or is not a valid frame, closes the
// stream with no StreamResult.
TEST_F(IncomingTest, MissingOrBadHeaderClosesWithoutAnAnswer) {
  struct Case {
    const char* name;
    std::string head;
    bool timeout;
  };
  // The lengths are explicit because the strings contain zero bytes. The first case sends 2 of the
  // 4 length bytes, so the read waits until its deadline. The second announces 0x00010001 = 65537
  // bytes and sends no body. The third has a correct length of 2, but ff ff is a varint that does
  // not end, so the message cannot be parsed.
  for (const Case& tc : {Case{"partial header", std::string("\x00\x00", 2), true},
                         Case{"too large", std::string("\x00\x01\x00\x01", 4), false},
                         Case{"garbage body", std::string("\x00\x00\x00\x02\xff\xff", 6), false}}) {
    SCOPED_TRACE(tc.name);
    auto [edge, in] = EdgeOpens(tc.head);
    // Wraps the same stream again with a 50 ms limit in place of the 5 s from SetUp. Since in and
    // edge still hold their handles, the end that the edge sees below comes from ReadOpen closing
    // the stream, not from a dropped handle.
    IncomingStream timed(in.stream(), 50ms);
    auto got = Run(timed.ReadOpen());
    ASSERT_FALSE(got.ok());
    if (tc.timeout) {
      EXPECT_EQ(ErrorCodeOf(got.error()), mux::Errc::kTimeout);
    }
    EXPECT_EQ(EdgeReadsAll(edge), "");
  }
}

TEST_F(IncomingTest, DoneFiresWhenTheEdgeGoes) {
  auto done = session_->Done();
  EXPECT_FALSE(done.Done());
  edge_.Close();
  Run([&]() -> asio::awaitable<void> { co_await done.Wait(); }());
  EXPECT_TRUE(done.Done());
  // An accept on a session that has ended returns an error instead of waiting for a stream.
  auto r = Run(session_->AcceptStream(Context::Background()));
  EXPECT_FALSE(r.ok());
}

TEST(TunnelConfig, DefaultsApplyToZeroAndNegativeValues) {
  Config c = WithDefaults({});
  EXPECT_EQ(c.HandshakeTimeout, 15s);
  EXPECT_EQ(c.KeepAliveInterval, 30s);
  EXPECT_EQ(c.MaxStreamWindow, 1048576u);
  EXPECT_EQ(c.StreamCloseTimeout, 60s);
  EXPECT_EQ(c.StreamOpenTimeout, 15s);
  EXPECT_EQ(c.AcceptBacklog, 512);
  struct Case {
    uint32_t in, want;
  };
  // Windows below 262144 are replaced by the default, not raised to the minimum: 262143 becomes
  // 1048576, while 262144 stays. Larger values are kept even above the default, as 2000000 shows.
  for (Case tc : {Case{100000, 1048576}, Case{262143, 1048576}, Case{262144, 262144}, Case{2000000, 2000000}}) {
    Config w;
    w.MaxStreamWindow = tc.in;
    EXPECT_EQ(WithDefaults(w).MaxStreamWindow, tc.want) << tc.in;
  }
  Config neg;
  neg.HandshakeTimeout = -1s;
  neg.AcceptBacklog = -3;
  EXPECT_EQ(WithDefaults(neg).HandshakeTimeout, 15s);
  EXPECT_EQ(WithDefaults(neg).AcceptBacklog, 512);

  mux::Config m = MuxConfig(WithDefaults({}));
  EXPECT_TRUE(m.EnableKeepAlive);
  EXPECT_EQ(m.ConnectionWriteTimeout, 10s);
  EXPECT_EQ(m.AcceptBacklog, 512);
  EXPECT_EQ(m.StreamOpenTimeout, 15s);
  EXPECT_EQ(m.StreamCloseTimeout, 60s);
  // With no Logger configured there is no line sink at all; the next test covers the other case.
  EXPECT_FALSE(m.LogOutput);
}

TEST(TunnelConfig, LineSinkWritesOneDebugRecordPerLine) {
  // Accepts every level and stores a copy of each record, so the test can inspect them after the
  // sink returns.
  struct Capture : obs::Handler {
    bool Enabled(obs::Level) const override { return true; }
    void Handle(const obs::Record& r) override { records.push_back(r); }
    std::vector<obs::Record> records;
  };
  auto cap = std::make_shared<Capture>();
  Config c;
  c.Logger = obs::Logger(cap);
  auto sink = MuxConfig(WithDefaults(c)).LogOutput;
  ASSERT_TRUE(sink);
  // The record is logged at debug level whatever tag the line carries, here [WARN], and the
  // trailing newline is removed from the text.
  sink("[WARN] yamux: backlog exceeded, forcing connection reset\n");
  ASSERT_EQ(cap->records.size(), 1u);
  EXPECT_EQ(cap->records[0].level, obs::kLevelDebug);
  EXPECT_EQ(cap->records[0].msg, "yamux");
  ASSERT_EQ(cap->records[0].attrs.size(), 1u);
  EXPECT_EQ(cap->records[0].attrs[0].key, "msg");
  EXPECT_EQ(std::get<std::string>(cap->records[0].attrs[0].value),
            "[WARN] yamux: backlog exceeded, forcing connection reset");
}

}  // namespace
}  // namespace corvane::tunnel
