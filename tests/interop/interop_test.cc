// Our multiplexer, handshake and TLS dial against the reference yamux: a Go
// peer plays the edge (or the multiplexer's client) and checks the wire from
// its side, while these tests check it from ours. Each test runs one
// scenario of the peer (see peer/main.go) and requires it to exit 0.
#include <openssl/sha.h>
#include <stdlib.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "../tunnel/mux_test_util.h"
#include "core/io_error.h"
#include "devauth/devauth.h"
#include "devedge/devcert.h"
#include "peer_process.h"
#include "tunnel/dial.h"
#include "tunnel/frame.h"
#include "tunnel/handshake.h"

namespace corvane::interop {
namespace {

namespace asio = boost::asio;
namespace mux = tunnel::mux;
using mux::testing::ReadAll;
using boost::system::error_code;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// The byte stream the peer generates for a seed (xorshift32).
std::string Pattern(size_t n, uint32_t seed) {
  std::string b(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return b;
}

size_t BulkSize(int i) { return 300000 + static_cast<size_t>(i) * 7919; }

std::string Sha256(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// ASSERT_* cannot end a coroutine (they expand to a plain return): these
// record the failure and co_return, so nothing that depends on a failed
// precondition runs.
#define CO_ASSERT_TRUE(cond)                            \
  do {                                                  \
    if (!(cond)) {                                      \
      ADD_FAILURE() << "precondition failed: " #cond;   \
      co_return;                                        \
    }                                                   \
  } while (0)
#define CO_ASSERT_OK(result)                                                \
  do {                                                                      \
    if (!(result).ok()) {                                                   \
      ADD_FAILURE() << #result " failed: " << (result).error().Message();   \
      co_return;                                                            \
    }                                                                       \
  } while (0)

asio::awaitable<error_code> WriteAll(mux::Stream s, std::string data) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// The other side of the peer's exchange: read to the end, answer with the
// hash of what arrived and then our own pattern, then half-close.
asio::awaitable<void> Answer(mux::Stream s, uint32_t seed) {
  error_code end;
  std::string got = co_await ReadAll(s, &end);
  EXPECT_EQ(end, asio::error::eof);
  std::string reply = Sha256(got) + Pattern(got.size(), seed);
  error_code ec = co_await WriteAll(s, std::move(reply));
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(s.CloseWrite());
}

// The peer's side of Answer, from our end.
asio::awaitable<void> Exchange(mux::Stream s, std::string data, std::string want) {
  error_code ec = co_await WriteAll(s, data);
  CO_ASSERT_TRUE(!ec);
  EXPECT_FALSE(s.CloseWrite());
  std::string reply = co_await ReadAll(s);
  CO_ASSERT_TRUE(reply.size() >= 32);
  EXPECT_TRUE(reply.substr(0, 32) == Sha256(data));
  EXPECT_TRUE(reply.substr(32) == want) << "reply of " << reply.size() - 32 << " bytes";
}

pb::ControlMessage PingMessage(uint64_t seq) {
  pb::ControlMessage m;
  m.mutable_ping()->set_seq(seq);
  return m;
}

class InteropTest : public mux::testing::LoopFixture {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/corvane-interop-XXXXXX";
    dir_ = mkdtemp(tmpl);
    certs_ = *devedge::EnsureDevCerts(dir_ + "/ca", {});
    other_ = *devedge::EnsureDevCerts(dir_ + "/other", {});
    key_ = *devauth::GenerateKey();
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  // Starts the peer with a scenario; returns the address it listens on.
  std::string StartPeer(const std::string& scenario, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-scenario", scenario, "-cert", certs_.server_cert, "-key", certs_.server_key};
    args.insert(args.end(), extra.begin(), extra.end());
    peer_.emplace(CORVANE_INTEROP_PEER, args);
    std::string addr = peer_->ListenAddr();
    EXPECT_NE(addr, "") << "the peer did not start";
    return addr;
  }

  tunnel::DialConfig Dialing(const std::string& addr, const devedge::CertFiles* ca = nullptr) {
    tunnel::DialConfig d;
    d.Server = addr;
    auto pool = std::make_shared<tunnel::CertPool>();
    EXPECT_FALSE(pool->AppendPEM(ReadFile(ca ? ca->ca_cert : certs_.ca_cert)));
    d.RootCAs = pool;
    return d;
  }

  Result<std::unique_ptr<mux::Conn>> Dial(const tunnel::DialConfig& d, Context ctx = Context::Background()) {
    return Run([&]() -> asio::awaitable<std::optional<Result<std::unique_ptr<mux::Conn>>>> {
      co_return co_await tunnel::DialTLS(ctx, d);
    }()).value();
  }

  // Dials the peer and runs the handshake.
  Result<tunnel::ClientSession> Connect(const std::string& scenario, tunnel::Config cfg = {}, bool sign = true,
                                        std::vector<std::string> extra = {}) {
    if (sign) {
      extra.push_back("-pubkey");
      extra.push_back(Base64(key_.public_key));
    }
    auto conn = Dial(Dialing(StartPeer(scenario, extra)));
    if (!conn.ok()) return conn.error();
    tunnel::HandshakeParams p;
    p.AgentVersion = "test-agent";
    p.OS = "linux";
    p.Arch = "amd64";
    p.DeviceID = "dev-1";
    p.Token = "tok";
    if (sign) {
      std::string priv = key_.private_key;
      p.Sign = [priv](std::string_view nonce) { return devauth::Sign(priv, nonce); };
    }
    p.Config = std::move(cfg);
    return Run([&]() -> asio::awaitable<std::optional<Result<tunnel::ClientSession>>> {
      co_return co_await tunnel::Handshake(Context::Background(), std::move(*conn), std::move(p));
    }()).value();
  }

  static std::string Base64(const std::string& s) {
    std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    out.resize(n);
    return out;
  }

  // Ends our side and requires the peer to report success.
  void Finish(tunnel::ClientSession& s) {
    s.Close();
    ExpectPeerOk();
  }
  // Keeps our side running while waiting for the peer's verdict.
  void ExpectPeerOk() {
    auto give_up = std::chrono::steady_clock::now() + 20s;
    std::optional<int> status;
    while (!(status = peer_->TryWait()) && std::chrono::steady_clock::now() < give_up) Settle(5ms);
    ASSERT_TRUE(status) << "the peer did not finish";
    EXPECT_EQ(*status, 0) << "the peer reported a failure (see its stderr)";
  }

  // Waits until done() holds, or a check of this test has failed already
  // (then the caller's ASSERT on its own condition stops the test).
  void WaitUntil(const std::function<bool()>& done) {
    Run([&]() -> asio::awaitable<void> {
      while (!done() && !HasFailure()) co_await Sleep(5ms);
    }());
  }

  static inline std::string dir_;
  static inline devedge::CertFiles certs_, other_;
  static inline devauth::KeyPair key_;
  std::optional<PeerProcess> peer_;
};

TEST_F(InteropTest, FullHandshakeWithSignature) {
  auto s = Connect("handshake");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->DeviceID(), "dev-assigned");
  EXPECT_EQ(s->Settings().max_streams(), 9u);
  ASSERT_EQ(s->Settings().blocked_ports_size(), 2);
  EXPECT_EQ(s->Settings().blocked_ports(1), 26u);
  Error sent = Run(s->Control().Send(PingMessage(1)));
  ASSERT_FALSE(sent) << sent.Message();
  auto pong = Run(s->Control().Recv());
  ASSERT_TRUE(pong.ok()) << pong.error().Message();
  EXPECT_EQ(pong->pong().seq(), 1u);
  Finish(*s);
}

TEST_F(InteropTest, FullHandshakeWithoutSignature) {
  auto s = Connect("handshake", {}, /*sign=*/false);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  Error sent = Run(s->Control().Send(PingMessage(1)));
  ASSERT_FALSE(sent) << sent.Message();
  auto pong = Run(s->Control().Recv());
  ASSERT_TRUE(pong.ok()) << pong.error().Message();
  Finish(*s);
}

TEST_F(InteropTest, RejectAndProtocolErrorEndTheHandshake) {
  auto s = Connect("reject");
  ASSERT_FALSE(s.ok());
  auto* rej = As<tunnel::RejectError>(s.error());
  ASSERT_NE(rej, nullptr) << s.error().Message();
  EXPECT_EQ(rej->Code, pb::REJECT_CODE_UPGRADE_REQUIRED);
  EXPECT_EQ(rej->RetryAfter, 30s);
  ExpectPeerOk();

  s = Connect("protocol");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "tunnel: protocol error: expected challenge");
  ExpectPeerOk();
}

// 40 edge-opened streams and 8 of ours at once, each moving more than a
// window each way, half-closed from each side, with hashes checked on both.
TEST_F(InteropTest, ManyConcurrentStreamsWithBulkDataBothWays) {
  auto s = Connect("streams");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  int pending = 40 + 8;
  auto serve = [&](tunnel::IncomingStream in) -> asio::awaitable<void> {
    auto open = co_await in.ReadOpen();
    CO_ASSERT_OK(open);
    int i = static_cast<int>(open->port()) - 1000;
    auto st = co_await in.Accept(open->host() + ":" + std::to_string(open->port()));
    CO_ASSERT_OK(st);
    co_await Answer(*st, 500 + i);
    pending--;
  };
  auto accept = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 40; i++) {
      auto in = co_await s->AcceptStream(Context::Background());
      CO_ASSERT_OK(in);
      asio::co_spawn(io_, serve(std::move(*in)), asio::detached);
    }
  };
  auto open = [&](int i) -> asio::awaitable<void> {
    auto st = co_await s->Mux().OpenStream();
    CO_ASSERT_OK(st);
    std::string data = Pattern(BulkSize(i), 100 + i);
    co_await Exchange(*st, data, Pattern(data.size(), 77));
    pending--;
  };
  asio::co_spawn(io_, accept(), asio::detached);
  for (int i = 0; i < 8; i++) asio::co_spawn(io_, open(i), asio::detached);
  WaitUntil([&] { return pending == 0; });
  ASSERT_EQ(pending, 0);
  auto done = Run(s->Control().Recv());
  ASSERT_TRUE(done.ok()) << done.error().Message();
  EXPECT_TRUE(done->has_settings());
  Finish(*s);
}

// A reader that does not read holds the reference writer at exactly one
// 256 KiB window; once it reads, the rest flows.
TEST_F(InteropTest, StalledReaderBacksThePeerUpAtTheWindow) {
  tunnel::Config cfg;
  cfg.MaxStreamWindow = 256 * 1024;
  auto s = Connect("stall", cfg);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto in = Run(s->AcceptStream(Context::Background()));
  ASSERT_TRUE(in.ok()) << in.error().Message();
  auto open = Run(in->ReadOpen());
  ASSERT_TRUE(open.ok()) << open.error().Message();
  auto st = Run(in->Accept("h1:1001"));
  ASSERT_TRUE(st.ok()) << st.error().Message();
  // The peer tells on the control stream how far it got.
  auto m = Run(s->Control().Recv());
  ASSERT_TRUE(m.ok()) << m.error().Message();
  size_t open_len = 4 + open->ByteSizeLong();
  EXPECT_EQ(m->settings().max_streams(), 256 * 1024 - open_len);
  error_code end;
  std::string got = Run(ReadAll(*st, &end));
  EXPECT_EQ(end, asio::error::eof);
  ASSERT_EQ(got.size(), 1u << 20);
  EXPECT_TRUE(got == Pattern(1 << 20, 3));
  error_code ec = Run(WriteAll(*st, Sha256(got)));
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_FALSE(st->CloseWrite());
  auto done = Run(s->Control().Recv());  // the peer checked the hash
  ASSERT_TRUE(done.ok()) << done.error().Message();
  Finish(*s);
}

TEST_F(InteropTest, ResetAndRejectReachThePeer) {
  auto s = Connect("reset");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto in = Run(s->AcceptStream(Context::Background()));
  ASSERT_TRUE(in.ok()) << in.error().Message();
  auto open = Run(in->ReadOpen());
  ASSERT_TRUE(open.ok()) << open.error().Message();
  auto st = Run(in->Accept("h1:1001"));
  ASSERT_TRUE(st.ok()) << st.error().Message();
  // The peer's byte says it has read the result: only then may the abort
  // drop what is buffered.
  char c;
  auto [ec, n] = Run(asio::async_read(*st, asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable)));
  ASSERT_FALSE(ec) << ec.message();
  st->Abort();
  auto in2 = Run(s->AcceptStream(Context::Background()));
  ASSERT_TRUE(in2.ok()) << in2.error().Message();
  auto open2 = Run(in2->ReadOpen());
  ASSERT_TRUE(open2.ok()) << open2.error().Message();
  Error rejected = Run(in2->Reject(pb::STREAM_STATUS_REFUSED, "refused"));
  EXPECT_FALSE(rejected) << rejected.Message();
  auto done = Run(s->Control().Recv());
  ASSERT_TRUE(done.ok()) << done.error().Message();
  Finish(*s);
}

// The reference's backlog of 2 resets our third and fourth opens.
TEST_F(InteropTest, PeerBacklogOverflowResetsOurStreams) {
  auto s = Connect("backlog-theirs", {}, true, {"-backlog", "2"});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // The byte goes out right behind the SYN, in the same turn of the loop,
  // so no answer to the SYN can have been read when it is written.
  auto open_and_write = [&]() -> asio::awaitable<Result<mux::Stream>> {
    auto st = co_await s->Mux().OpenStream();
    if (!st.ok()) co_return st;
    if (error_code ec = co_await WriteAll(*st, "x")) co_return FromErrorCode(ec);
    co_return st;
  };
  std::vector<mux::Stream> streams;
  for (int i = 0; i < 4; i++) {
    auto st = Run(open_and_write());
    ASSERT_TRUE(st.ok()) << "stream " << i << ": " << st.error().Message();
    streams.push_back(*st);
  }
  Error sent = Run(s->Control().Send(PingMessage(1)));
  ASSERT_FALSE(sent) << sent.Message();
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE("stream " + std::to_string(i));
    error_code end;
    std::string got = Run(ReadAll(streams[i], &end));
    if (i < 2) {
      EXPECT_EQ(got, "y");
      EXPECT_EQ(end, asio::error::eof);
    } else {
      EXPECT_EQ(end, mux::Errc::kConnectionReset);
    }
  }
  auto pong = Run(s->Control().Recv());
  ASSERT_TRUE(pong.ok()) << pong.error().Message();
  Finish(*s);
}

// Our backlog of 1: the reference's second open is reset by our multiplexer
// before the tunnel layer sees it; the first still waits to be accepted.
TEST_F(InteropTest, OurBacklogOverflowResetsThePeersStreams) {
  tunnel::Config cfg;
  cfg.AcceptBacklog = 1;
  auto s = Connect("backlog-ours", cfg);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto seen = Run(s->Control().Recv());  // the peer saw its reset
  ASSERT_TRUE(seen.ok()) << seen.error().Message();
  ASSERT_TRUE(seen->has_settings());
  auto in = Run(s->AcceptStream(Context::Background()));
  ASSERT_TRUE(in.ok()) << in.error().Message();
  auto open = Run(in->ReadOpen());
  ASSERT_TRUE(open.ok()) << open.error().Message();
  EXPECT_EQ(open->port(), 1001u);
  Error rejected = Run(in->Reject(pb::STREAM_STATUS_LIMIT, "busy"));
  EXPECT_FALSE(rejected) << rejected.Message();
  auto done = Run(s->Control().Recv());  // the peer read the rejection
  ASSERT_TRUE(done.ok()) << done.error().Message();
  Finish(*s);
}

// Both sides ping every 50 ms: each answers the other's pings and the
// session stays up.
TEST_F(InteropTest, KeepAlivePingsAreAnsweredBothWays) {
  tunnel::Config cfg;
  cfg.KeepAliveInterval = 50ms;
  auto s = Connect("keepalive", cfg, true, {"-keepalive-ms", "50"});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto done = Run(s->Control().Recv());
  ASSERT_TRUE(done.ok()) << done.error().Message();
  auto rtt = Run(s->Mux().Ping());
  EXPECT_TRUE(rtt.ok()) << rtt.error().Message();
  EXPECT_FALSE(s->Done().Done());
  Finish(*s);
}

TEST_F(InteropTest, GoAwayInEachDirection) {
  auto s = Connect("goaway");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto drain = Run(s->Control().Recv());
  ASSERT_TRUE(drain.ok()) << drain.error().Message();
  ASSERT_TRUE(drain->has_drain());
  auto st = Run(s->Mux().OpenStream());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(ErrorCodeOf(st.error()), mux::Errc::kRemoteGoAway);
  EXPECT_FALSE(s->Mux().GoAway());
  Error sent = Run(s->Control().Send(PingMessage(1)));
  ASSERT_FALSE(sent) << sent.Message();
  auto pong = Run(s->Control().Recv());
  ASSERT_TRUE(pong.ok()) << pong.error().Message();
  EXPECT_FALSE(s->Done().Done());
  Finish(*s);
}

// Our multiplexer in the server role with the reference as its client.
TEST_F(InteropTest, ServerRoleAgainstTheReferenceClient) {
  auto conn = Dial(Dialing(StartPeer("client-role")));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  auto sess = mux::Session::Server(std::move(*conn), mux::Config());
  ASSERT_TRUE(sess.ok());
  int pending = 11;
  auto serve = [&](mux::Stream st) -> asio::awaitable<void> {
    EXPECT_EQ(st.ID() % 2, 1u);
    error_code end;
    std::string got = co_await ReadAll(st, &end);
    EXPECT_EQ(end, asio::error::eof);
    CO_ASSERT_TRUE(got.size() >= 300000);
    int i = static_cast<int>((got.size() - 300000) / 7919);
    error_code ec = co_await WriteAll(st, Sha256(got) + Pattern(got.size(), 500 + i));
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(st.CloseWrite());
    pending--;
  };
  auto ours = [&]() -> asio::awaitable<void> {
    auto st = co_await sess->OpenStream();
    CO_ASSERT_OK(st);
    EXPECT_EQ(st->ID() % 2, 0u);
    co_await Exchange(*st, Pattern(100000, 5), Pattern(100000, 88));
    pending--;
  };
  asio::co_spawn(io_, ours(), asio::detached);
  for (int i = 0; i < 10; i++) {
    auto st = Run(sess->AcceptStream());
    ASSERT_TRUE(st.ok()) << "stream " << i << ": " << st.error().Message();
    asio::co_spawn(io_, serve(*st), asio::detached);
  }
  WaitUntil([&] { return pending == 0; });
  ASSERT_EQ(pending, 0);
  Run(sess->Done().Wait());  // the peer closes when it is done
  ExpectPeerOk();
}

// The TLS dial: TLS 1.3 and exactly "ptun/1" (the peer checks both), the
// pinned roots, the name checked and sent, and the development switch.
TEST_F(InteropTest, TlsDialVerifiesAgainstThePinnedRoots) {
  struct Case {
    const char* name;
    std::string server_name;
    bool other_ca;
    bool insecure;
    std::string want_sni;  // what the peer must see
    bool ok;
  };
  const std::vector<Case> cases = {
      {"IP address, no server name sent", "", false, false, "", true},
      {"server name override", "localhost", false, false, "localhost", true},
      {"unknown CA", "", true, false, "", false},
      {"unknown CA, verification off", "", true, true, "", true},
      {"name not in the certificate", "wrong.example", false, false, "wrong.example", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto d = Dialing(StartPeer("tls", {"-sni", tc.want_sni}), tc.other_ca ? &other_ : nullptr);
    d.ServerName = tc.server_name;
    d.InsecureSkipVerify = tc.insecure;
    auto conn = Dial(d);
    ASSERT_EQ(conn.ok(), tc.ok) << (conn.ok() ? "" : conn.error().Message());
    if (tc.ok) {
      ExpectPeerOk();
    } else {
      EXPECT_NE(conn.error().Message().find("tls"), std::string::npos) << conn.error().Message();
    }
    peer_.reset();
  }
}

TEST_F(InteropTest, TlsDialIsBoundedByTheContext) {
  // A listener that accepts and never answers the TLS handshake.
  asio::ip::tcp::acceptor silent(io_, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket held(io_);
  silent.async_accept(held, [](error_code) {});
  tunnel::DialConfig d;
  d.Server = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  d.InsecureSkipVerify = true;
  auto [ctx, cancel] = WithTimeout(Context::Background(), io_.get_executor(), 100ms);
  auto conn = Dial(d, ctx);
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(Is(conn.error(), kDeadlineExceeded)) << conn.error().Message();
}

}  // namespace
}  // namespace corvane::interop
