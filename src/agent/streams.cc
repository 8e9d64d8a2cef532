// Stream handling: the life of one edge-opened stream, from its header to the
// end of its relay, and the live-stream set.
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <sstream>

#include "agent/agent.h"
#include "core/scope_exit.h"
#include "netguard/dial_error.h"
#include "relay/close.h"
#include "relay/pipe.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace corvane::agent {

std::function<void()> liveStreams::add(Closer c) {
  std::lock_guard l(mu_);
  uint64_t id = ++next_;
  m_.emplace(id, std::move(c));
  return [this, id] {
    std::lock_guard l(mu_);
    m_.erase(id);
  };
}

int liveStreams::closeAll() {
  std::vector<Closer> cs;
  {
    std::lock_guard l(mu_);
    for (auto& [id, c] : m_) cs.push_back(c);
  }
  for (auto& c : cs) c();
  return static_cast<int>(cs.size());
}

int liveStreams::size() {
  std::lock_guard l(mu_);
  return static_cast<int>(m_.size());
}

// The StreamStatus and message for a failed dial; first match wins.
std::pair<pb::StreamStatus, std::string> classifyDialError(const Error& err) {
  if (Is(err, netguard::kBlocked)) return {pb::STREAM_STATUS_BLOCKED, err.Message()};
  if (const auto* dns = As<netguard::DNSError>(err)) {
    std::string msg = "lookup " + dns->Name();
    if (!dns->Server().empty()) msg += " on " + dns->Server();
    msg += ": " + dns->Err();
    return {pb::STREAM_STATUS_DNS_FAIL, msg};
  }
  if (netguard::IsTimeout(err)) return {pb::STREAM_STATUS_TIMEOUT, "connect timed out"};
  if (netguard::IsRefused(err)) return {pb::STREAM_STATUS_REFUSED, "connection refused"};
  return {pb::STREAM_STATUS_ERROR, err.Message()};
}

namespace {

std::string AddrText(const asio::ip::tcp::endpoint& ep) {
  std::ostringstream out;
  if (ep.address().is_v6()) {
    out << "[" << ep.address().to_string() << "]:" << ep.port();
  } else {
    out << ep.address().to_string() << ":" << ep.port();
  }
  return out.str();
}

}  // namespace

asio::awaitable<void> Agent::handleStream(Context ctx, tunnel::IncomingStream in,
                                          std::shared_ptr<std::atomic<bool>> draining) {
  auto ex = co_await asio::this_coro::executor;
  // The header, within the open timeout.
  auto open = co_await in.ReadOpen();
  if (!open.ok()) co_return;
  const std::string host = open->host();
  const uint32_t port = open->port();
  // Counted; rejections are counted as failures and logged.
  shared_.streamsTotal.fetch_add(1);
  auto st = state();
  auto reject = [&](pb::StreamStatus status, std::string msg) -> asio::awaitable<void> {
    shared_.streamsFailed.fetch_add(1);
    if (cfg_.Metrics) cfg_.Metrics->StreamFailed(tunnel::ShortName(status));
    co_await in.Reject(status, msg);
    log_.Debug("stream rejected", {{"host", host}, {"port", port}, {"status", tunnel::ShortName(status)}, {"msg", msg}});
  };
  // No new streams while the session drains.
  if (draining->load()) {
    co_await reject(pb::STREAM_STATUS_PAUSED, "agent is reconnecting");
    co_return;
  }
  // Sharing must be active.
  if (auto d = shared_.sharing->sharing(now()); d.state != pb::SHARING_STATE_ACTIVE) {
    co_await reject(pb::STREAM_STATUS_PAUSED, sharingText(d.state));
    co_return;
  }
  // A destination to dial.
  if (port == 0 || port > 65535 || host.empty()) {
    co_await reject(pb::STREAM_STATUS_ERROR, "invalid destination");
    co_return;
  }
  // Room under the concurrent-stream limit.
  if (shared_.active.fetch_add(1) + 1 > st->maxStreams) {
    shared_.active.fetch_sub(1);
    co_await reject(pb::STREAM_STATUS_LIMIT, "too many concurrent streams");
    co_return;
  }
  ScopeExit activeDone([this] {
    shared_.active.fetch_sub(1);
    streamEnded();
  });
  // Dial through the guard within the stream's or the session's time limit.
  Duration timeout = open->timeout_ms() != 0 ? Duration(std::chrono::milliseconds(open->timeout_ms())) : st->dialTimeout;
  Time started = now();
  Result<asio::ip::tcp::socket> target = Error::New("unreachable");
  {
    auto [dctx, cancel] = WithTimeout(ctx, ex, timeout);
    target = co_await st->guard.DialContext(dctx, host, static_cast<uint16_t>(port));
    cancel();
  }
  Duration took = now() - started;
  // Dial time, but not for refusals that never dialled.
  if (cfg_.Metrics && !Is(target.error(), netguard::kBlocked)) cfg_.Metrics->ObserveDial(took, target.error());
  // A failed dial answers with its class.
  if (!target.ok()) {
    auto [status, msg] = classifyDialError(target.error());
    co_await reject(status, msg);
    co_return;
  }
  auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(*target));
  // Sharing may have stopped during the dial.
  if (auto d = shared_.sharing->sharing(now()); d.state != pb::SHARING_STATE_ACTIVE) {
    boost::system::error_code ec;
    sock->close(ec);
    co_await reject(pb::STREAM_STATUS_PAUSED, sharingText(d.state));
    co_return;
  }
  // Accept with the address connected to.
  boost::system::error_code ec;
  auto remote = sock->remote_endpoint(ec);
  // Named, not a conditional temporary: g++ 12 copies such a temporary into a
  // coroutine argument bitwise, which leaves a short string pointing into this
  // frame.
  std::string remoteText = ec ? std::string() : AddrText(remote);
  auto accepted = co_await in.Accept(std::move(remoteText));
  if (!accepted.ok()) {
    sock->close(ec);
    co_return;
  }
  auto stream = std::make_shared<tunnel::mux::Stream>(std::move(*accepted));
  // The closer may run on any thread: it posts to this executor.
  // relay::Close aborts the tunnel stream (both directions, with a reset to
  // the edge), so the relay ends at once.
  auto closeBoth = [sock, stream] {
    relay::Close(*sock);
    relay::Close(*stream);
  };
  ScopeExit removeLive(shared_.live.add([ex, closeBoth] { asio::post(ex, closeBoth); }));
  // A cap reached meanwhile cuts the stream at once.
  if (shared_.sharing->capHit()) closeBoth();
  // The open-streams gauge.
  obs::Closer gauge;
  if (cfg_.Metrics) gauge = cfg_.Metrics->StreamOpened();
  // Relay, counting every byte written.
  relay::Options po;
  po.IdleTimeout = cfg_.IdleTimeout;
  po.Limiter = st->limiter;
  auto metrics = cfg_.Metrics;
  auto share = shared_.sharing;
  po.OnAToB = [this, share, metrics](int64_t n) {
    shared_.bytesToTarget.fetch_add(static_cast<uint64_t>(n));
    share->countBytes(n);
    if (metrics) metrics->BytesUp.Increment(static_cast<double>(n));
  };
  po.OnBToA = [this, share, metrics](int64_t n) {
    shared_.bytesFromTarget.fetch_add(static_cast<uint64_t>(n));
    share->countBytes(n);
    if (metrics) metrics->BytesDown.Increment(static_cast<double>(n));
  };
  relay::PipeResult r = co_await relay::Pipe(*stream, *sock, std::move(po));
  // Both sides closed.
  log_.Debug("stream closed", {{"host", host},
                               {"port", port},
                               {"to_target", r.AToB},
                               {"from_target", r.BToA},
                               {"idle_timeout", r.IdleTimedOut}});
  closeBoth();
  // Gauge, live entry, active: in that order, by the guards' order.
  if (gauge) gauge();
}

}  // namespace corvane::agent
