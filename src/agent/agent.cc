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

#include "agent/watcher.h"
#include "core/io_error.h"
#include "core/scope_exit.h"
#include "core/task_group.h"
#include "platform/build.h"
#include "platform/process.h"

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
  if (!c.InterfaceAddrs) {
    c.InterfaceAddrs = [] { return InterfaceAddrs(); };
    if (!c.NetworkNotices) c.NetworkNotices = platform::SubscribeNetifChanges;
  }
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
  a->watcher_ = std::make_unique<Watcher>(*a);
  a->shared_.deviceID.store(std::make_shared<const std::string>(a->cfg_.DeviceID));
  a->limiter_ = std::make_shared<relay::Limiter>(relay::Limiter::kInf, 0, a->cfg_.Now);
  std::weak_ptr<Agent> weak = a;
  a->shared_.sharing = std::make_shared<Sharing>(a->cfg_.Now, a->cfg_.Limits.Location, a->log_, [weak] {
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
  a->watcher_->RefreshLimits(now);
  a->applySettingsAt(nullptr, now);
  std::function<Result<control::Status>()> readStatus;
  if (!a->cfg_.StateDir.empty()) {
    readStatus = [dir = a->cfg_.StateDir] { return control::ReadStatus(dir); };
  }
  a->shared_.sharing->restoreMonth(now, readStatus);
  a->watcher_->RestoreHistory(now);
  a->watcher_->RefreshPause();
  return a;
}

Time Agent::now() const { return cfg_.Now(); }

void Agent::closeLive(const char* why) {
  // Closers post to the stream's executor themselves, so this may run on
  // any thread and does not wait for the streams to end.
  shared_.live.closeAll();
}

void Agent::streamEnded() {
  // A burst of streams leaves the heap at its peak: the allocator keeps
  // freed memory for reuse. Once the last stream is gone, hand it back; at
  // most once a second, so one stream after another does not pay for it.
  if (shared_.active.load() != 0) return;
  int64_t t = now().UnixNano();
  int64_t last = lastTrim_.load();
  if (t - last < int64_t{1'000'000'000} && t >= last) return;
  if (!lastTrim_.compare_exchange_strong(last, t)) return;
  platform::ReturnFreedMemory();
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
    bool timedOut = false;
    if (!netChanged_.load()) {
      auto r = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                         wake->async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.Wait());
      timedOut = r.index() == 0;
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
    if (timedOut) co_return true;
  }
}

asio::awaitable<Error> Agent::Run(Context ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto [wctx, stopWatchers] = WithCancel(ctx);

  if (Error err = localNet_->Refresh()) log_.Warn("cannot list the network interfaces", {{"err", err}});
  // The control watcher reads and writes files: it gets a thread of its own.
  // It is stopped and joined on every way out, including the destruction of
  // this coroutine by a stopped io_context; it ends with a full status write.
  auto self = shared_from_this();
  std::thread watcherThread([self, wctx = wctx] { self->watcher_->Run(wctx); });
  ScopeExit stopWatcher([&] {
    stopWatchers();
    if (watcherThread.joinable()) watcherThread.join();
  });
  asio::co_spawn(
      ex,
      watchNetwork(wctx, cfg_.NetworkPoll, cfg_.InterfaceAddrs,
                   [self](const std::vector<IP>& addrs) {
                     self->localNet_->Refresh();  // on failure the last set stays
                     self->log_.Info("network changed", {{"addresses", static_cast<int64_t>(addrs.size())}});
                     self->signalNetChange();
                     auto cur = self->current_.load();
                     if (cur && tunnelAddressGone(cur->local, addrs)) {
                       cur->end(Error::New("agent: the network changed under the tunnel"));
                     }
                   },
                   cfg_.NetworkNotices),
      asio::detached);

  Duration backoff = cfg_.BackoffMin;
  Error result;
  for (;;) {
    Time start = now();
    uint64_t changes = netChanges_.load();
    netChanged_.store(false);
    Error err = co_await runSession(ctx);
    if (ctx.Done()) break;
    const auto* rej = As<tunnel::RejectError>(err);
    if (rej && rej->Code == pb::REJECT_CODE_REVOKED) {
      result = Errorf("{} ({})", kDeviceRevoked, rej->Message);
      break;
    }
    // A session that lasted a minute, or a network that changed, starts the
    // backoff again.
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
  stopWatcher.Run();
  co_return result;
}

// What one session's steps share. It lives in runSession's frame; the tasks
// it starts hold their own references to what they use.
struct Agent::session {
  std::shared_ptr<tunnel::ClientSession> tunnel;
  Context ctx;      // the run's context
  Context sctx;     // this session's, ended with a cause
  Canceler end;     // ends sctx
  std::optional<IP> local;
  std::shared_ptr<Error> controlResult = std::make_shared<Error>();
  std::optional<TaskGroup> control;   // the control loop
  std::optional<TaskGroup> accept;    // the accept loop
  std::optional<TaskGroup> handlers;  // one handler per stream
  std::shared_ptr<std::atomic<bool>> draining = std::make_shared<std::atomic<bool>>(false);
  obs::Closer sessionMetric;
};

asio::awaitable<Result<std::unique_ptr<tunnel::mux::Conn>>> Agent::dialEdge(Context ctx) {
  // TCP and TLS together get 20 s.
  auto ex = co_await asio::this_coro::executor;
  auto [dctx, cancel] = WithTimeout(ctx, ex, 20s);
  ScopeExit release([c = cancel]() mutable { c(); });
  auto conn = co_await dial_(dctx);
  if (!conn.ok()) co_return Errorf("dial edge: {}", conn.error());
  co_return conn;
}

asio::awaitable<Result<std::shared_ptr<tunnel::ClientSession>>> Agent::handshake(
    Context ctx, std::unique_ptr<tunnel::mux::Conn> conn, const std::optional<IP>& local) {
  tunnel::HandshakeParams hp;
  hp.AgentVersion = cfg_.Version;
  hp.OS = platform::kBuildOS;
  hp.Arch = platform::kBuildArch;
  hp.DeviceID = *shared_.deviceID.load();
  hp.Token = cfg_.Token;
  hp.Sign = cfg_.Sign;
  hp.Machine = machineInfo(local, cfg_.Interfaces);
  hp.Config = cfg_.Tunnel;
  auto hs = co_await tunnel::Handshake(ctx, std::move(conn), hp);
  if (!hs.ok()) co_return hs.error();
  co_return std::make_shared<tunnel::ClientSession>(std::move(*hs));
}

void Agent::sessionUp(session& s) {
  std::string device = s.tunnel->DeviceID();
  shared_.deviceID.store(std::make_shared<const std::string>(device));
  applySettingsAt(&s.tunnel->Settings(), now());
  shared_.connectedAt.store(now().UnixNano());
  shared_.connected.store(true);
  log_.Info("tunnel connected", {{"device_id", device}, {"edge", cfg_.Server}});
  if (cfg_.Metrics) s.sessionMetric = cfg_.Metrics->SessionStarted();
  // The network watcher ends the session through this when the tunnel's
  // own address goes.
  auto cur = std::make_shared<liveSession>();
  cur->local = s.local;
  cur->end = [c = s.end](Error cause) { c(std::move(cause)); };
  current_.store(cur);
  if (cfg_.OnConnected) cfg_.OnConnected(device);
}

void Agent::startServing(session& s, const asio::any_io_executor& ex) {
  auto self = shared_from_this();
  // The control loop; its one result is kept for firstWayOut.
  s.control.emplace(ex);
  s.control->Spawn([](std::shared_ptr<Agent> self, Context sctx, std::shared_ptr<tunnel::ClientSession> t,
                      std::shared_ptr<Error> out) -> asio::awaitable<void> {
    *out = co_await self->controlLoop(sctx, t);
  }(self, s.sctx, s.tunnel, s.controlResult));
  // The accept loop starts one handler per stream in a group of their own,
  // so a drain can wait for them.
  s.handlers.emplace(ex);
  s.accept.emplace(ex);
  s.accept->Spawn([](std::shared_ptr<Agent> self, Context ctx, std::shared_ptr<tunnel::ClientSession> t,
                       TaskGroup handlers, std::shared_ptr<std::atomic<bool>> draining) -> asio::awaitable<void> {
    for (;;) {
      auto in = co_await t->AcceptStream(ctx);
      if (!in.ok()) co_return;
      // The handler's frame holds the engine, so a frame destroyed late (by a
      // stopped io_context) never outlives what it points into.
      handlers.Spawn([](std::shared_ptr<Agent> self, Context ctx, tunnel::IncomingStream in,
                        std::shared_ptr<std::atomic<bool>> draining) -> asio::awaitable<void> {
        co_await self->handleStream(ctx, std::move(in), draining);
      }(self, ctx, std::move(*in), draining));
    }
  }(self, s.ctx, s.tunnel, *s.handlers, s.draining));
}

asio::awaitable<Error> Agent::firstWayOut(session& s) {
  auto ex = co_await asio::this_coro::executor;
  Context done = s.tunnel->Done();
  auto first = co_await (s.control->Wait() || done.Wait() || s.sctx.Wait() || s.ctx.Wait());
  switch (first.index()) {
    case 0:  // the control loop ended
      co_return *s.controlResult;
    case 1: {
      // The tunnel closed: the control loop usually knows why a moment later.
      asio::steady_timer t(ex, 250ms);
      auto r = co_await (s.control->Wait() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (r.index() == 0) co_return *s.controlResult;
      co_return Error::New("agent: tunnel closed");
    }
    case 2:  // ended from outside the session (a network change)
      co_return s.sctx.Cause();
    default:
      co_return s.ctx.Err();
  }
}

asio::awaitable<void> Agent::finishDrain(session& s) {
  auto ex = co_await asio::this_coro::executor;
  s.draining->store(true);
  log_.Info("edge is draining, finishing open streams", {{"active", shared_.active.load()}, {"grace", cfg_.DrainGrace}});
  if (s.handlers->Size() == 0) co_return;
  Context done = s.tunnel->Done();
  asio::steady_timer grace(ex, cfg_.DrainGrace);
  auto r = co_await (s.handlers->Wait() || done.Wait() || s.ctx.Wait() ||
                     grace.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 3 && s.handlers->Size() > 0) {
    log_.Warn("drain grace over, closing open streams", {{"active", shared_.active.load()}});
  }
}

void Agent::sessionDown(session& s) {
  current_.store(nullptr);
  s.end();
  if (s.sessionMetric) s.sessionMetric();
  shared_.connected.store(false);
  shared_.connectedAt.store(0);
  s.tunnel->Close();
}

asio::awaitable<Error> Agent::runSession(Context ctx) {
  auto ex = co_await asio::this_coro::executor;
  // Dial, then learn the machine as seen from this connection.
  auto conn = co_await dialEdge(ctx);
  if (!conn.ok()) co_return conn.error();
  std::optional<IP> local = localIP((*conn)->LocalAddr());
  auto tun = co_await handshake(ctx, std::move(*conn), local);
  if (!tun.ok()) co_return tun.error();

  auto [sctx, end] = WithCancel(ctx);
  session s;
  s.tunnel = *tun;
  s.ctx = ctx;
  s.sctx = sctx;
  s.end = end;
  s.local = local;
  sessionUp(s);
  // From here on the session is taken down however this coroutine ends,
  // also when its frame is destroyed while suspended.
  ScopeExit down([&] { sessionDown(s); });
  startServing(s, ex);
  Error err = co_await firstWayOut(s);
  if (As<drainError>(err)) co_await finishDrain(s);
  co_return err;
}

}  // namespace corvane::agent
