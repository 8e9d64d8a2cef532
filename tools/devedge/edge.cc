/*
 * Runs a development edge: agents dial in over TLS, and streams opened towards the newest one
 * carry SOCKS5 connections or whatever the caller sends. Listen must come before Run, which
 * accepts on what Listen bound until its context ends. A connection passes the TLS and control
 * handshakes before it becomes current, the one slot through which streams, settings and rejects
 * reach an agent. A control socket offers many of the same operations as text lines. The
 * coroutines share this state without locks, so they must not run on several threads at once.
 */
#include "devedge/edge.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <set>
#include <sstream>

#include "core/io_error.h"
#include "devedge/listen.h"
#include "devedge/pbjson.h"
#include "devedge/random.h"
#include "tunnel/control.h"
#include "tunnel/gather_socket.h"
#include "tunnel/mux/conn.h"
#include "tunnel/mux/session.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace corvane::devedge {

namespace mux = tunnel::mux;
using Control = tunnel::BasicControl<mux::Stream>;
// Hands errors back as values beside the results, so a failed read or write does not throw out of
// the coroutine.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

namespace {

// Runs op with a time limit; a timeout gives kDeadlineExceeded.
template <typename T>
asio::awaitable<Result<T>> Timed(asio::awaitable<Result<T>> op, Duration limit) {
  // Whichever finishes first cancels the other, so op must cope with being cancelled halfway.
  // Index 0 means that op finished before the limit.
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || t.async_wait(kAwait));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return kDeadlineExceeded;
}

asio::awaitable<Error> TimedErr(asio::awaitable<Error> op, Duration limit) {
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || t.async_wait(kAwait));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return kDeadlineExceeded;
}

void CloseWrite(tcp::socket& s) {
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
}
void CloseWrite(mux::Stream& s) { s.CloseWrite(); }

// Copies until the source ends (then half-closes the destination) or fails
// (then calls abort, which tears both sides down).
template <typename From, typename To>
asio::awaitable<void> Copy(From& from, To& to, std::function<void()> abort) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kAwait);
    // A read can bring data together with an error, so the data is passed on before the error is
    // looked at.
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kAwait);
      if (wec) {
        abort();
        co_return;
      }
    }
    if (ec == asio::error::eof) {
      // Only this direction is over. The other Copy runs on until its own source ends, so a client
      // may finish sending and still read the whole answer.
      CloseWrite(to);
      co_return;
    }
    if (ec) {
      abort();
      co_return;
    }
  }
}

// SOCKS5 reply codes for the agent's answers.
uint8_t SocksReply(pb::StreamStatus s) {
  switch (s) {
    case pb::STREAM_STATUS_OK: return 0x00;
    case pb::STREAM_STATUS_BLOCKED:
    case pb::STREAM_STATUS_PAUSED: return 0x02;  // not allowed by ruleset
    case pb::STREAM_STATUS_DNS_FAIL: return 0x04;  // host unreachable
    case pb::STREAM_STATUS_REFUSED: return 0x05;
    // SOCKS5 has no code for a timeout; 0x06 is its "TTL expired".
    case pb::STREAM_STATUS_TIMEOUT: return 0x06;
    default: return 0x01;  // general failure (limit, error)
  }
}

}  // namespace

// The state behind an Edge. ServeAgent, ServeSocks and ServeControl run detached and hold a shared
// pointer to it, so it lives until the last of them has returned, even if the Edge goes first.
struct Edge::Impl : std::enable_shared_from_this<Impl> {
  // One agent's session and what is known about it. Handshake fills in ctl and device_id, and
  // ControlLoop fills in stats, which is therefore empty until the first ping.
  struct AgentConn {
    mux::Session sess;
    std::shared_ptr<Control> ctl;
    std::string device_id;
    std::optional<pb::Stats> stats;
  };

  Impl(asio::io_context& io, Options o)
      : io(io),
        opts(std::move(o)),
        tls(asio::ssl::context::tls_server),
        agents(io),
        socks(io),
        control(io) {}

  asio::io_context& io;
  Options opts;
  asio::ssl::context tls;
  tcp::acceptor agents, socks;
  asio::local::stream_protocol::acceptor control;
  // Null when no agent is connected. Code that waits takes its own copy of the pointer first,
  // because another coroutine may replace or reset this one in the meantime.
  std::shared_ptr<AgentConn> current;
  std::set<std::string> revoked;  // device ids refused as revoked
  // next_stream is raised before it is used, so stream ids start at 1; it runs on when another
  // agent takes over.
  uint64_t handshakes = 0, pings = 0, next_stream = 0;

  Error SetupTLS() {
    SSL_CTX* ctx = tls.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    boost::system::error_code ec;
    tls.use_certificate_chain_file(opts.cert_file, ec);
    if (ec) return Errorf("devedge: certificate {}: {}", opts.cert_file, ec.message());
    tls.use_private_key_file(opts.key_file, asio::ssl::context::pem, ec);
    if (ec) return Errorf("devedge: key {}: {}", opts.key_file, ec.message());
    SSL_CTX_set_alpn_select_cb(
        ctx,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
           void*) -> int {
          // An ALPN list holds names with a length byte in front: 6, then the six characters of
          // ptun/1. sizeof gives 8 with the closing NUL, so 7 bytes are passed. The array is
          // static because the chosen name may point into it after the callback returns.
          static const unsigned char kProto[] = "\x06ptun/1";
          unsigned char* sel = nullptr;
          // A client whose list lacks this name gets a fatal alert, not a connection with no
          // protocol agreed.
          if (SSL_select_next_proto(&sel, outlen, kProto, sizeof kProto - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
            return SSL_TLSEXT_ERR_ALERT_FATAL;
          *out = sel;
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
    return {};
  }

  // Ends when Run closes the acceptor. Each connection is served by its own coroutine, so a slow
  // handshake does not hold up the next agent.
  asio::awaitable<void> AcceptAgents() {
    for (;;) {
      auto [ec, sock] = co_await agents.async_accept(kAwait);
      if (ec) co_return;
      sock.set_option(tcp::no_delay(true));
      asio::co_spawn(io, ServeAgent(shared_from_this(), std::move(sock)), asio::detached);
    }
  }

  static asio::awaitable<void> ServeAgent(std::shared_ptr<Impl> self, tcp::socket sock) {
    std::string peer;
    {
      // Read now because the socket is moved into the TLS stream below. peer stays empty if the
      // client has already gone.
      boost::system::error_code ec;
      auto ep = sock.remote_endpoint(ec);
      if (!ec) peer = ep.address().to_string() + ":" + std::to_string(ep.port());
    }
    tunnel::TlsStream tls(tunnel::GatherSocket(std::move(sock)), self->tls);
    asio::steady_timer hs_timer(self->io, 15s);
    auto hs = co_await (tls.async_handshake(asio::ssl::stream_base::server, kAwait) || hs_timer.async_wait(kAwait));
    // Index 1 means that the 15 seconds ran out; with index 0 the inner value is the handshake's
    // own error code.
    if (hs.index() != 0 || std::get<0>(std::get<0>(hs))) {
      self->opts.log.Warn("tls handshake failed", {{"peer", peer}});
      co_return;
    }
    mux::Config mcfg;
    mcfg.MaxStreamWindowSize = 1 << 20;
    auto sess = mux::Session::Server(std::make_unique<tunnel::TlsConn>(std::move(tls), nullptr), mcfg);
    if (!sess.ok()) co_return;
    auto conn = std::make_shared<AgentConn>();
    conn->sess = *sess;
    // current is left alone until this succeeds, so a rejected connection does not push out the
    // agent in use.
    Error err = co_await self->Handshake(*conn);
    if (err) {
      self->opts.log.Warn("agent handshake failed", {{"peer", peer}, {"err", err}});
      conn->sess.Close();
      co_return;
    }
    self->handshakes++;
    if (self->current) self->current->sess.Close();  // the newest agent takes over
    self->current = conn;
    self->opts.log.Info("agent connected", {{"device_id", conn->device_id}, {"peer", peer}});
    err = co_await self->ControlLoop(*conn);
    // While the loop ran, a newer agent may have taken the slot or DropAgent may have emptied it.
    // Without the comparison, the old agent's end would clear the new agent's entry.
    if (self->current == conn) self->current.reset();
    conn->sess.Close();
    self->opts.log.Info("agent disconnected", {{"device_id", conn->device_id}, {"err", err}});
  }

  // The agent opens the control stream and sends hello, the edge sends a challenge, the agent
  // answers with auth, and the edge sends accept or reject. Each wait for the agent has its own
  // limit of 15 seconds. An error returned from here makes ServeAgent close the session.
  asio::awaitable<Error> Handshake(AgentConn& c) {
    auto st = co_await Timed(c.sess.AcceptStream(), 15s);
    if (!st.ok()) co_return Wrap(st.error(), "accept control stream");
    c.ctl = std::make_shared<Control>(std::make_shared<mux::Stream>(std::move(*st)));
    auto hello = co_await Timed(c.ctl->Recv(), 15s);
    if (!hello.ok()) co_return Wrap(hello.error(), "read hello");
    if (!hello->has_hello()) co_return co_await RejectWith(c, pb::REJECT_CODE_UNSPECIFIED, "expected hello");
    if (hello->hello().protocol_version() != 1)
      co_return co_await RejectWith(c, pb::REJECT_CODE_UPGRADE_REQUIRED, "unsupported protocol version");
    // Fresh for each connection, so a signature made for an earlier one does not fit this one.
    std::string nonce = RandomBytes(32);
    pb::ControlMessage ch;
    ch.mutable_challenge()->set_nonce(nonce);
    if (Error err = co_await c.ctl->Send(ch)) co_return err;
    auto auth = co_await Timed(c.ctl->Recv(), 15s);
    if (!auth.ok()) co_return Wrap(auth.error(), "read auth");
    if (!auth->has_auth()) co_return co_await RejectWith(c, pb::REJECT_CODE_UNSPECIFIED, "expected auth");
    const pb::Auth& a = auth->auth();
    // Comes before the credentials, so neither a known token nor allow_any lets a revoked id
    // through.
    if (revoked.contains(a.device_id()))
      co_return co_await RejectWith(c, pb::REJECT_CODE_REVOKED, "device revoked by the operator");
    bool ok = false;
    // A signature, when there is one, is judged without the token: if it fails, the token is not
    // tried. An id with no stored key fails, and so does every signature when no verify function
    // is set.
    if (!a.signature().empty()) {
      auto key = opts.device_keys.find(a.device_id());
      ok = key != opts.device_keys.end() && opts.verify && opts.verify(key->second, nonce, a.signature());
    } else if (!a.token().empty()) {
      ok = std::find(opts.tokens.begin(), opts.tokens.end(), a.token()) != opts.tokens.end();
    }
    ok = ok || opts.allow_any;
    if (!ok) co_return co_await RejectWith(c, pb::REJECT_CODE_AUTH_FAILED, "unknown device or bad credentials");
    // An agent that sends no id is given a new one, which it learns from the accept message.
    c.device_id = a.device_id().empty() ? NewDeviceID() : a.device_id();
    pb::ControlMessage acc;
    acc.mutable_accept()->set_device_id(c.device_id);
    *acc.mutable_accept()->mutable_settings() = opts.settings;
    co_return co_await c.ctl->Send(acc);
  }

  // Sends the reject and returns it as the error that ends the handshake. A failed send is
  // ignored, since the connection is given up either way.
  asio::awaitable<Error> RejectWith(AgentConn& c, pb::RejectCode code, std::string msg) {
    pb::ControlMessage m;
    m.mutable_reject()->set_code(code);
    m.mutable_reject()->set_message(msg);
    co_await c.ctl->Send(m);
    co_return tunnel::NewRejectError(m.reject());
  }

  // Reads with no time limit, unlike the handshake, and skips messages that are not pings.
  // Returning ends the connection, because ServeAgent then closes the session.
  asio::awaitable<Error> ControlLoop(AgentConn& c) {
    for (;;) {
      auto m = co_await c.ctl->Recv();
      if (!m.ok()) co_return m.error();
      if (!m->has_ping()) continue;
      pings++;
      const pb::Stats& s = m->ping().stats();
      c.stats = s;
      opts.log.Info("agent stats", {{"device_id", c.device_id},
                                    {"seq", m->ping().seq()},
                                    {"active_streams", s.active_streams()},
                                    {"streams_total", s.streams_total()},
                                    {"streams_failed", s.streams_failed()},
                                    {"bytes_from_target", s.bytes_from_target()},
                                    {"bytes_to_target", s.bytes_to_target()},
                                    {"sharing", tunnel::ShortName(s.sharing())},
                                    {"monthly_used_bytes", s.monthly_used_bytes()},
                                    {"rss_bytes", s.rss_bytes()},
                                    {"cpu_percent", s.cpu_percent()}});
      // With answer_pings off, the ping has still been counted and its statistics kept; only the
      // pong is left out.
      if (!opts.answer_pings) continue;
      pb::ControlMessage pong;
      pong.mutable_pong()->set_seq(m->ping().seq());
      if (Error err = co_await c.ctl->Send(pong)) co_return err;
    }
  }

  // Sends the target as the first frame of a new stream and waits for the agent's answer. An error
  // means that the exchange itself failed; a refusal by the agent is a normal result whose status
  // is not OK, so callers must check both.
  asio::awaitable<Result<Opened>> OpenStream(std::string host, uint32_t port, uint32_t timeout_ms) {
    auto conn = current;
    if (!conn) co_return Error::New("devedge: no agent connected");
    auto st = co_await conn->sess.OpenStream();
    if (!st.ok()) co_return Wrap(st.error(), "devedge: open stream");
    Opened o;
    o.stream = std::move(*st);
    pb::StreamOpen open;
    open.set_stream_id(++next_stream);
    open.set_host(std::move(host));
    open.set_port(port);
    open.set_timeout_ms(timeout_ms);
    if (Error err = co_await tunnel::WriteFrame(o.stream, open)) {
      o.stream.Abort();
      co_return Wrap(err, "devedge: send stream open");
    }
    // open_timeout limits this wait on the edge's side, while timeout_ms is only passed on to the
    // agent.
    Error err = co_await TimedErr(tunnel::ReadFrame(o.stream, o.result), opts.open_timeout);
    if (err) {
      o.stream.Abort();
      co_return Wrap(err, "devedge: read stream result");
    }
    if (o.result.status() != pb::STREAM_STATUS_OK) {
      o.stream.Close();
      // The caller gets an empty stream beside the status, so the stream may be used only when the
      // status is OK.
      o.stream = mux::Stream();
    }
    co_return o;
  }

  asio::awaitable<void> AcceptSocks() {
    for (;;) {
      auto [ec, sock] = co_await socks.async_accept(kAwait);
      if (ec) co_return;
      sock.set_option(tcp::no_delay(true));
      asio::co_spawn(io, ServeSocks(shared_from_this(), std::move(sock)), asio::detached);
    }
  }

  // Speaks the server side of SOCKS5: method choice, request, reply, then copying in both
  // directions. The coroutine owns the socket, so returning at any step closes it.
  static asio::awaitable<void> ServeSocks(std::shared_ptr<Impl> self, tcp::socket sock) {
    uint8_t head[2];
    if (std::get<0>(co_await asio::async_read(sock, asio::buffer(head), kAwait)) || head[0] != 5) co_return;
    std::vector<uint8_t> methods(head[1]);
    if (std::get<0>(co_await asio::async_read(sock, asio::buffer(methods), kAwait))) co_return;
    // Method 0 is "no authentication", the only one accepted here; 0xff tells the client that none
    // of its methods will do.
    if (std::find(methods.begin(), methods.end(), 0) == methods.end()) {
      const uint8_t none[] = {5, 0xff};
      co_await asio::async_write(sock, asio::buffer(none), kAwait);
      co_return;
    }
    const uint8_t noauth[] = {5, 0};
    if (std::get<0>(co_await asio::async_write(sock, asio::buffer(noauth), kAwait))) co_return;
    uint8_t req[4];
    if (std::get<0>(co_await asio::async_read(sock, asio::buffer(req), kAwait)) || req[0] != 5) co_return;
    std::string host;
    // Address type 1 is IPv4 in 4 bytes, 4 is IPv6 in 16 bytes, and 3 is a name with a length byte
    // in front.
    if (req[3] == 1 || req[3] == 4) {
      size_t n = req[3] == 1 ? 4 : 16;
      std::array<uint8_t, 16> raw{};
      if (std::get<0>(co_await asio::async_read(sock, asio::buffer(raw.data(), n), kAwait))) co_return;
      if (n == 4) {
        host = asio::ip::address_v4({raw[0], raw[1], raw[2], raw[3]}).to_string();
      } else {
        host = asio::ip::address_v6(raw).to_string();
      }
    } else if (req[3] == 3) {
      uint8_t len;
      if (std::get<0>(co_await asio::async_read(sock, asio::buffer(&len, 1), kAwait))) co_return;
      // One length byte allows names of up to 255 bytes. The name goes to the agent as text; it is
      // not looked up here.
      host.resize(len);
      if (std::get<0>(co_await asio::async_read(sock, asio::buffer(host), kAwait))) co_return;
    } else {
      co_await Reply(sock, 0x08);  // address type not supported
      co_return;
    }
    uint8_t pb_[2];
    if (std::get<0>(co_await asio::async_read(sock, asio::buffer(pb_), kAwait))) co_return;
    // The high byte comes first: bytes 1 and 187 give 256 + 187 = 443.
    uint32_t port = (uint32_t{pb_[0]} << 8) | pb_[1];
    if (req[1] != 1) {
      co_await Reply(sock, 0x07);  // only CONNECT
      co_return;
    }
    auto opened = co_await self->OpenStream(host, port, 0);
    if (!opened.ok()) {
      self->opts.log.Warn("socks connect failed", {{"host", host}, {"port", port}, {"err", opened.error()}});
      co_await Reply(sock, 0x03);  // network unreachable: no agent
      co_return;
    }
    if (opened->result.status() != pb::STREAM_STATUS_OK) {
      self->opts.log.Info("socks connect refused by agent",
                          {{"host", host},
                           {"port", port},
                           {"status", tunnel::ShortName(opened->result.status())},
                           {"reason", opened->result.message()}});
      co_await Reply(sock, SocksReply(opened->result.status()));
      co_return;
    }
    // Reply returns true when the write failed. It must finish before copying starts, or the
    // target's bytes could reach the client ahead of the reply.
    if (co_await Reply(sock, 0x00)) co_return;
    mux::Stream stream = std::move(opened->stream);
    // Tearing down both sides makes the other Copy fail as well, so neither is left waiting.
    // Holding sock by reference works because this coroutine waits for both copies before its
    // frame goes.
    auto abort = [&sock, stream]() mutable {
      boost::system::error_code ec;
      sock.close(ec);
      stream.Abort();
    };
    co_await (Copy(sock, stream, abort) && Copy(stream, sock, abort));
    stream.Close();
  }

  static asio::awaitable<bool> Reply(tcp::socket& sock, uint8_t code) {
    // Version, code, a reserved byte, address type 1 for IPv4, then four address bytes and two
    // port bytes. The address and port are zero in each reply, success included.
    const uint8_t r[] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(r), kAwait);
    co_return static_cast<bool>(ec);
  }

  asio::awaitable<void> AcceptControl() {
    for (;;) {
      auto [ec, sock] = co_await control.async_accept(kAwait);
      if (ec) co_return;
      asio::co_spawn(io, ServeControl(shared_from_this(), std::move(sock)), asio::detached);
    }
  }

  static asio::awaitable<void> ServeControl(std::shared_ptr<Impl> self, asio::local::stream_protocol::socket sock);
};

Edge::Edge(asio::io_context& io, Options o) : impl_(std::make_shared<Impl>(io, std::move(o))) {}
Edge::~Edge() = default;

// Sets up TLS before binding, so a bad certificate or key is reported before a port is taken. The
// SOCKS and control listeners are optional, and an empty option leaves theirs closed, which Run
// checks for.
Error Edge::Listen() {
  Impl& m = *impl_;
  if (Error err = m.SetupTLS()) return err;
  auto ep = ParseHostPort(m.opts.listen);
  if (!ep.ok()) return ep.error();
  if (Error err = Bind(m.agents, *ep, m.opts.listen)) return err;
  if (!m.opts.socks_listen.empty()) {
    auto sep = ParseHostPort(m.opts.socks_listen);
    if (!sep.ok()) return sep.error();
    if (Error err = Bind(m.socks, *sep, m.opts.socks_listen)) return err;
  }
  // A socket file left by an earlier run would make the bind fail, so it is removed first.
  if (!m.opts.control_path.empty()) {
    ::unlink(m.opts.control_path.c_str());
    if (Error err = Bind(m.control, asio::local::stream_protocol::endpoint(m.opts.control_path), m.opts.control_path))
      return err;
  }
  return {};
}

// Asks the socket and not the options, so listening on port 0 gives the port that the system
// chose. Before Listen the result is 0.
uint16_t Edge::port() const {
  boost::system::error_code ec;
  return impl_->agents.local_endpoint(ec).port();
}

uint16_t Edge::socks_port() const {
  boost::system::error_code ec;
  return impl_->socks.is_open() ? impl_->socks.local_endpoint(ec).port() : 0;
}

asio::awaitable<void> Edge::Run(Context ctx) {
  auto self = impl_;
  asio::co_spawn(self->io, self->AcceptAgents(), asio::detached);
  if (self->socks.is_open()) asio::co_spawn(self->io, self->AcceptSocks(), asio::detached);
  if (self->control.is_open()) asio::co_spawn(self->io, self->AcceptControl(), asio::detached);
  co_await ctx.Wait();
  boost::system::error_code ec;
  // Closing an acceptor makes its pending accept fail, which ends that accept loop.
  self->agents.close(ec);
  self->socks.close(ec);
  self->control.close(ec);
  if (!self->opts.control_path.empty()) ::unlink(self->opts.control_path.c_str());
  DropAgent();
}

asio::awaitable<Error> Edge::PushSettings(pb::Settings s) {
  // Stored even when no agent is connected, because Handshake puts these settings in the next
  // accept message. That is why a missing agent is no error here, unlike in Drain and Reject.
  impl_->opts.settings = s;
  auto c = impl_->current;
  if (!c) co_return Error{};
  pb::ControlMessage m;
  *m.mutable_settings() = std::move(s);
  co_return co_await c->ctl->Send(m);
}

asio::awaitable<Error> Edge::Drain(uint32_t after) {
  auto c = impl_->current;
  if (!c) co_return Error::New("devedge: no agent connected");
  pb::ControlMessage m;
  m.mutable_drain()->set_reconnect_after_sec(after);
  co_return co_await c->ctl->Send(m);
}

asio::awaitable<Error> Edge::Reject(pb::RejectCode code, std::string message, uint32_t retry_after_sec) {
  auto c = impl_->current;
  if (!c) co_return Error::New("devedge: no agent connected");
  pb::ControlMessage m;
  m.mutable_reject()->set_code(code);
  m.mutable_reject()->set_message(std::move(message));
  m.mutable_reject()->set_retry_after_sec(retry_after_sec);
  Error err = co_await c->ctl->Send(m);
  // Give the agent a moment to read the reject before the tunnel goes.
  asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
  co_await t.async_wait(kAwait);
  // current is not reset here: closing the session ends ControlLoop, and ServeAgent then clears
  // the slot.
  c->sess.Close();
  co_return err;
}

void Edge::DropAgent() {
  if (auto c = impl_->current) {
    // Emptied before the close, so Connected turns false at once and ServeAgent later finds
    // nothing of its own to clear.
    impl_->current.reset();
    c->sess.Close();
  }
}

// Replaces an earlier key for the id and lifts a revocation, so a revoked device can connect
// again.
void Edge::RegisterDevice(const std::string& device_id, const std::string& public_key) {
  impl_->opts.device_keys[device_id] = public_key;
  impl_->revoked.erase(device_id);
}

// The id is recorded even when the device is not connected, so its next handshake is refused. If
// another device is connected, it is left alone.
asio::awaitable<Error> Edge::Revoke(std::string device_id) {
  impl_->opts.device_keys.erase(device_id);
  impl_->revoked.insert(device_id);
  auto c = impl_->current;
  if (!c || c->device_id != device_id) co_return Error{};
  co_return co_await Reject(pb::REJECT_CODE_REVOKED, "device revoked by the operator", 0);
}

asio::awaitable<Result<Edge::Opened>> Edge::OpenStream(std::string host, uint32_t port, uint32_t timeout_ms) {
  return impl_->OpenStream(std::move(host), port, timeout_ms);
}

// Skips the StreamOpen frame and the wait for an answer that OpenStream takes care of, so the
// caller decides what the agent reads first.
asio::awaitable<Result<mux::Stream>> Edge::OpenRawStream() {
  auto conn = impl_->current;
  if (!conn) co_return Error::New("devedge: no agent connected");
  auto st = co_await conn->sess.OpenStream();
  if (!st.ok()) co_return Wrap(st.error(), "devedge: open stream");
  co_return std::move(*st);
}

bool Edge::Connected() const { return impl_->current != nullptr; }
std::string Edge::DeviceID() const { return impl_->current ? impl_->current->device_id : std::string(); }
std::optional<pb::Stats> Edge::LastStats() const {
  return impl_->current ? impl_->current->stats : std::nullopt;
}
uint64_t Edge::Handshakes() const { return impl_->handshakes; }
uint64_t Edge::Pings() const { return impl_->pings; }

// The first word picks the command, and each command reads the rest of the line in its own way.
// Failures come back as text beginning with "error:".
asio::awaitable<std::string> Edge::Command(std::string line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd == "settings") {
    std::string json;
    std::getline(in, json);
    pb::Settings s;
    if (Error err = MessageFromJSON(json, s)) co_return "error: settings: " + err.Message();
    Error err = co_await PushSettings(std::move(s));
    co_return err ? "error: " + err.Message() : "ok";
  }
  if (cmd == "drain") {
    // Stays 0 when the line gives no number.
    uint32_t after = 0;
    in >> after;
    Error err = co_await Drain(after);
    co_return err ? "error: " + err.Message() : "ok";
  }
  if (cmd == "reject") {
    int code = 0;
    uint32_t retry = 0;
    in >> code >> retry;
    std::string msg;
    std::getline(in, msg);
    // "reject 3 60 too old" gives code 3, retry 60 and the rest " too old", which loses the one
    // space that separated it.
    if (!msg.empty() && msg[0] == ' ') msg.erase(0, 1);
    Error err = co_await Reject(static_cast<pb::RejectCode>(code), msg, retry);
    co_return err ? "error: " + err.Message() : "ok";
  }
  if (cmd == "revoke") {
    std::string id;
    in >> id;
    if (id.empty()) co_return "error: revoke: want a device id";
    Error err = co_await Revoke(id);
    co_return err ? "error: " + err.Message() : "ok";
  }
  if (cmd == "drop") {
    DropAgent();
    co_return "ok";
  }
  if (cmd == "stats") {
    auto s = LastStats();
    if (!s) co_return "none";
    co_return MessageToJSON(*s);
  }
  if (cmd == "status") co_return Connected() ? "connected " + DeviceID() : "disconnected";
  // Asked last, so it cannot replace a command handled above. It gets the whole line, command word
  // included, and returns no value for a command it does not know.
  if (impl_->opts.extra_command) {
    if (auto reply = impl_->opts.extra_command(line)) co_return *reply;
  }
  co_return "error: unknown command " + cmd;
}

asio::awaitable<void> Edge::Impl::ServeControl(std::shared_ptr<Impl> self,
                                               asio::local::stream_protocol::socket sock) {
  // A second Edge over the same Impl, so commands act on the running edge and not on a copy of its
  // state.
  Edge edge_view(self);
  asio::streambuf buf;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(sock, buf, '\n', kAwait);
    if (ec) co_return;
    // n includes the newline: "drop" and its newline make 5 bytes, of which the line keeps 4. The
    // buffer may already hold part of the next command, so only n bytes are consumed.
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<long>(n) - 1);
    buf.consume(n);
    std::string reply = co_await edge_view.Command(line) + "\n";
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(reply), kAwait);
    if (wec) co_return;
  }
}

}  // namespace corvane::devedge
