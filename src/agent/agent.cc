// The connection loop: construction, the reconnect loop with its backoff and
// waits, and one session's life.
#include "agent/agent.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <random>
#include <thread>

#include "core/io_error.h"
#include "platform/build.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace corvane::agent {

const Error kDeviceRevoked = Error::New("agent: device revoked, pair it again");

namespace {

// Applies the defaults of the configuration table.
void applyDefaults(Config& c) {
  if (c.Version.empty()) c.Version = "dev";
  if (c.MaxStreams < 1) c.MaxStreams = 300;
  if (c.DialTimeout <= 0s) c.DialTimeout = 10s;
  if (c.IdleTimeout <= 0s) c.IdleTimeout = 5min;
  if (c.PingInterval <= 0s) c.PingInterval = 30s;
  if (c.MissedPongs < 1) c.MissedPongs = 3;
  if (c.BackoffMin <= 0s) c.BackoffMin = 1s;
  if (c.BackoffMax < c.BackoffMin) c.BackoffMax = std::max<Duration>(5min, c.BackoffMin);
  if (c.DrainGrace <= 0s) c.DrainGrace = 30s;
  if (c.LimitsPoll <= 0s) c.LimitsPoll = 2s;
  if (c.PauseGrace <= 0s) c.PauseGrace = 30s;
  if (c.StatusInterval <= 0s) c.StatusInterval = 30s;
  if (c.LiveStatusInterval <= 0s) c.LiveStatusInterval = std::min<Duration>(c.StatusInterval, 5s);
  if (c.NetworkPoll == 0s) c.NetworkPoll = kDefaultNetworkPoll;
  if (!c.InterfaceAddrs) c.InterfaceAddrs = [] { return InterfaceAddrs(); };
  if (!c.Now) c.Now = corvane::Now;
  if (c.Tunnel.MaxStreamWindow == 0) c.Tunnel.MaxStreamWindow = 262144;
  if (!c.Guard) c.Guard = netguard::Guard::Default();
}

Error checkConfig(const Config& c) {
  if (!c.DialEdge) {
    if (c.Server.empty()) return Error::New("agent: server address is required");
    if (!tunnel::SplitHostPort(c.Server).ok()) return Error::New("agent: server must be host:port");
    if ((!c.RootCAs || c.RootCAs->empty()) && !c.InsecureSkipVerify)
      return Error::New("agent: a pinned CA is required (or InsecureSkipVerify for development)");
  }
  if (c.Limits.MonthlyBytes < 0) return Error::New("agent: monthly data cap must not be negative");
  if (c.Limits.ResetDay < 0 || c.Limits.ResetDay > 28)
    return Error::New("agent: the monthly reset day must be between 1 and 28");
  return {};
}

// Half of d plus a uniformly random part of the other half.
Duration jitter(Duration d) {
  if (d <= 1ns) return d;
  Duration h = d / 2;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> dist(0, h.count() - 1);
  return h + Duration(dist(rng));
}

}  // namespace

Agent::Agent(Config cfg) : cfg_(std::move(cfg)) {}

Agent::~Agent() = default;

Result<std::shared_ptr<Agent>> Agent::New(Config cfg) {
  applyDefaults(cfg);
  if (Error err = checkConfig(cfg)) return err;
  auto a = std::shared_ptr<Agent>(new Agent(std::move(cfg)));
  a->log_ = a->cfg_.Logger ? *a->cfg_.Logger : obs::Logger();
  a->deviceID_.store(std::make_shared<const std::string>(a->cfg_.DeviceID));
  a->limiter_ = std::make_shared<relay::Limiter>(relay::Limiter::kInf, 0, a->cfg_.Now);
  std::weak_ptr<Agent> weak = a;
  a->share_ = std::make_shared<Sharing>(a->cfg_.Now, a->cfg_.Limits.Location, a->log_, [weak] {
    if (auto self = weak.lock()) self->closeLive("cap");
  });
  if (a->cfg_.DialEdge) {
    a->dial_ = a->cfg_.DialEdge;
  } else {
    tunnel::DialConfig dc;
    dc.Server = a->cfg_.Server;
    dc.ServerName = a->cfg_.ServerName;
    dc.RootCAs = a->cfg_.RootCAs;
    dc.InsecureSkipVerify = a->cfg_.InsecureSkipVerify;
    // A coroutine of its own, so that ctx lives in its frame while the dial runs.
    a->dial_ = [dc](Context ctx) -> asio::awaitable<Result<std::unique_ptr<tunnel::mux::Conn>>> {
      co_return co_await tunnel::DialTLS(ctx, dc);
    };
  }
  a->cfg_.Guard = a->cfg_.Guard->WithLocalNetwork(a->localNet_);
  Time now = a->now();
  a->refreshLimits(now);
  a->applySettingsAt(nullptr, now);
  std::function<Result<Status>()> readStatus;
  if (!a->cfg_.StateDir.empty()) {
    readStatus = [dir = a->cfg_.StateDir] { return ReadStatus(dir); };
  }
  a->share_->restoreMonth(now, readStatus);
  a->refreshPause();
  return a;
}

Time Agent::now() const { return cfg_.Now(); }

void Agent::closeLive(const char* why) {
  // Closers post to the stream's executor themselves, so this may run on
  // any thread and does not wait for the streams to end.
  live_.closeAll();
}

void Agent::signalNetChange() {
  netChanges_.fetch_add(1);
  netChanged_.store(true);
  std::function<void()> wake;
  {
    std::lock_guard l(netMu_);
    wake = netWake_;
  }
  if (wake) wake();
}

asio::awaitable<bool> Agent::wait(Context ctx, Duration d, bool ignoreNet) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  for (;;) {
    // A network change cuts the wait short unless changes are ignored.
    auto wake = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    {
      std::lock_guard l(netMu_);
      netWake_ = [ex, wake] { asio::post(ex, [wake] { wake->cancel(); }); };
    }
    if (!netChanged_.load()) {
      co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                wake->async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.Wait());
    }
    {
      std::lock_guard l(netMu_);
      netWake_ = nullptr;
    }
    if (ctx.Done()) co_return false;
    if (netChanged_.exchange(false)) {
      if (ignoreNet) continue;
      log_.Info("network changed: reconnecting now");
      co_return true;
    }
    if (timer.expiry() <= asio::steady_timer::clock_type::now()) co_return true;
  }
}

asio::awaitable<Error> Agent::Run(Context ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto [wctx, stopWatchers] = WithCancel(ctx);

  if (Error err = localNet_->Refresh()) log_.Warn("cannot list the network interfaces", {{"err", err}});
  // The control watcher reads and writes files: it gets a thread of its own.
  // It is stopped and joined on every way out, including the destruction of
  // this coroutine by a stopped io_context.
  auto self = shared_from_this();
  struct WatcherThread {
    Canceler stop;
    std::thread t;
    ~WatcherThread() {
      stop();
      if (t.joinable()) t.join();
    }
  } watcher{stopWatchers, std::thread([self, wctx = wctx] { self->watchLimits(wctx); })};
  asio::co_spawn(
      ex,
      watchNetwork(wctx, cfg_.NetworkPoll, cfg_.InterfaceAddrs,
                   [self](const std::vector<IP>& addrs) {
                     self->localNet_->Refresh();  // on failure the last set stays
                     auto cur = self->current_.load();
                     if (cur && tunnelAddressGone(cur->local, addrs)) {
                       cur->end(Error::New("agent: the network changed under the tunnel"));
                     }
                     self->signalNetChange();
                   }),
      asio::detached);

  Duration backoff = cfg_.BackoffMin;
  Error result;
  for (;;) {
    Time start = now();
    uint64_t changes = netChanges_.load();
    netChanged_.store(false);
    Error err = co_await runSession(ctx);
    connected_.store(false);
    connectedAt_.store(0);
    if (ctx.Done()) break;
    const auto* rej = As<tunnel::RejectError>(err);
    if (rej && rej->Code == pb::REJECT_CODE_REVOKED) {
      result = Errorf("{} ({})", kDeviceRevoked, rej->Message);
      break;
    }
    if (now() - start >= 60s || netChanges_.load() != changes) backoff = cfg_.BackoffMin;
    Duration delay = backoff;
    bool ignoreNet = false;
    if (rej && rej->RetryAfter > 0s) {
      delay = rej->RetryAfter;
      ignoreNet = !(rej->Code == pb::REJECT_CODE_IP_NOT_ALLOWED || rej->Code == pb::REJECT_CODE_DUPLICATE_IP);
    } else if (const auto* d = As<drainError>(err)) {
      delay = std::max(d->after, cfg_.BackoffMin);
      ignoreNet = true;
    }
    Duration w = jitter(delay);
    log_.Warn("tunnel session ended", {{"err", err}, {"retry_in", std::chrono::round<std::chrono::milliseconds>(w)}});
    if (!co_await wait(ctx, w, ignoreNet)) break;
    if (netChanges_.load() != changes) {
      backoff = cfg_.BackoffMin;
    } else {
      backoff = std::min(cfg_.BackoffMax, backoff * 2);
    }
    if (cfg_.Metrics) cfg_.Metrics->Reconnects.Increment();
  }
  // The watcher thread ends with its last full status write.
  watcher.stop();
  watcher.t.join();
  co_return result;
}

asio::awaitable<Error> Agent::runSession(Context ctx) {
  auto ex = co_await asio::this_coro::executor;
  // 1. Dial, bounded to 20 s for TCP and TLS.
  Result<std::unique_ptr<tunnel::mux::Conn>> conn = Error::New("unreachable");
  {
    auto [dctx, cancel] = WithTimeout(ctx, ex, 20s);
    conn = co_await dial_(dctx);
    cancel();
  }
  if (!conn.ok()) co_return Errorf("dial edge: {}", conn.error());
  // 2. The machine as seen from this connection.
  std::optional<IP> local = localIP((*conn)->LocalAddr());
  // 3. Handshake.
  tunnel::HandshakeParams hp;
  hp.AgentVersion = cfg_.Version;
  hp.OS = platform::kBuildOS;
  hp.Arch = platform::kBuildArch;
  hp.DeviceID = *deviceID_.load();
  hp.Token = cfg_.Token;
  hp.Sign = cfg_.Sign;
  hp.Machine = machineInfo(local, cfg_.Interfaces);
  hp.Config = cfg_.Tunnel;
  auto hs = co_await tunnel::Handshake(ctx, std::move(*conn), hp);
  if (!hs.ok()) co_return hs.error();
  auto sess = std::make_shared<tunnel::ClientSession>(std::move(*hs));

  // 5. The session is up.
  std::string device = sess->DeviceID();
  deviceID_.store(std::make_shared<const std::string>(device));
  applySettingsAt(&sess->Settings(), now());
  connectedAt_.store(now().UnixNano());
  connected_.store(true);
  log_.Info("tunnel connected", {{"device_id", device}, {"edge", cfg_.Server}});
  obs::Closer sessionMetric;
  if (cfg_.Metrics) sessionMetric = cfg_.Metrics->SessionStarted();

  // 6. A session context that can be ended with a cause.
  auto [sctx, endSession] = WithCancel(ctx);
  auto cur = std::make_shared<liveSession>();
  cur->local = local;
  cur->end = [c = endSession](Error cause) { c(std::move(cause)); };
  current_.store(cur);

  // 7.
  if (cfg_.OnConnected) cfg_.OnConnected(device);

  // 8. The control loop; its one result lands in a queue with room for one.
  using Ch = asio::experimental::channel<void(boost::system::error_code, Error)>;
  auto results = std::make_shared<Ch>(ex, 1);
  auto self = shared_from_this();
  asio::co_spawn(
      ex,
      [self, sctx = sctx, sess, results]() -> asio::awaitable<void> {
        Error e = co_await self->controlLoop(sctx, sess);
        results->try_send(boost::system::error_code{}, std::move(e));
      },
      asio::detached);

  // 9. The accept loop, with a count of this session's handlers.
  auto draining = std::make_shared<std::atomic<bool>>(false);
  auto handlers = std::make_shared<std::atomic<int>>(0);
  auto handlersDone = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  asio::co_spawn(
      ex,
      [self, ctx, sess, draining, handlers, handlersDone, ex]() -> asio::awaitable<void> {
        for (;;) {
          auto in = co_await sess->AcceptStream(ctx);
          if (!in.ok()) co_return;
          handlers->fetch_add(1);
          asio::co_spawn(
              ex,
              [self, ctx, in = std::move(*in), draining, handlers, handlersDone]() mutable -> asio::awaitable<void> {
                co_await self->handleStream(ctx, std::move(in), draining);
                if (handlers->fetch_sub(1) == 1) handlersDone->cancel();
              },
              asio::detached);
        }
      },
      asio::detached);

  // 10. Wait for the first way out.
  Error err;
  Context done = sess->Done();
  auto first = co_await (results->async_receive(asio::as_tuple(asio::use_awaitable)) || done.Wait() ||
                         sctx.Wait() || ctx.Wait());
  bool haveErr = false;
  switch (first.index()) {
    case 0:
      err = std::get<1>(std::get<0>(first));
      haveErr = true;
      break;
    case 1: {
      asio::steady_timer t(ex, 250ms);
      auto r = co_await (results->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         t.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (r.index() == 0) {
        err = std::get<1>(std::get<0>(r));
        haveErr = true;
      } else {
        err = Error::New("agent: tunnel closed");
      }
      break;
    }
    case 2:
      err = sctx.Cause();
      break;
    default:
      err = ctx.Err();
      break;
  }
  // 11. A drain lets open streams finish.
  if (haveErr && As<drainError>(err)) {
    draining->store(true);
    log_.Info("edge is draining, finishing open streams", {{"active", active_.load()}, {"grace", cfg_.DrainGrace}});
    if (handlers->load() > 0) {
      asio::steady_timer grace(ex, cfg_.DrainGrace);
      auto r = co_await (handlersDone->async_wait(asio::as_tuple(asio::use_awaitable)) || done.Wait() ||
                         ctx.Wait() || grace.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (r.index() == 3 && handlers->load() > 0) {
        log_.Warn("drain grace over, closing open streams", {{"active", active_.load()}});
      }
    }
  }
  // On the way out: current, session context, metrics, session.
  current_.store(nullptr);
  endSession();
  if (sessionMetric) sessionMetric();
  sess->Close();
  co_return err;
}

}  // namespace corvane::agent
