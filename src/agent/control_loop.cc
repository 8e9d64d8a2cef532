// The control loop and the edge's settings: pings with statistics, pongs,
// settings, drain and late rejects; the statistics snapshot; the settings
// step that merges the edge's settings with the owner's limits.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/agent.h"
#include "core/task_group.h"
#include "platform/process.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace corvane::agent {

// Runs the control side of one tunnel session: a child coroutine receives what the edge sends
// while the main loop sends pings carrying a statistics record. Settings pass from the reader to
// applySettingsAt, which merges them with the owner's limits and publishes one complete
// sessionState. Stats reads that state and the shared counters back, and pingStats turns the
// snapshot into the message for the next ping. controlLoop returns only with the reason the
// session should end: a receive or send failure, a drain, a reject, the context's cause or missing
// pongs.
asio::awaitable<Error> Agent::controlLoop(Context ctx, std::shared_ptr<tunnel::ClientSession> s) {
  auto ex = co_await asio::this_coro::executor;
  // The reader delivers exactly one result, then stops reading.
  auto result = std::make_shared<Error>();
  TaskGroup reader(ex);
  // The pointers are parameters, not captures: parameters are kept in the coroutine frame, while
  // captures would die with this temporary lambda as soon as the coroutine first suspends.
  reader.Spawn([](std::shared_ptr<Agent> self, std::shared_ptr<tunnel::ClientSession> s,
                  std::shared_ptr<Error> result) -> asio::awaitable<void> {
    for (;;) {
      auto m = co_await s->Control().Recv();
      if (!m.ok()) {
        *result = m.error();
        co_return;
      }
      switch (m->msg_case()) {
        case pb::ControlMessage::kPong:
          // The sequence number is not compared, so any pong counts as a sign of life.
          self->shared_.lastPong.store(self->now().UnixNano());
          break;
        case pb::ControlMessage::kSettings:
          self->applySettings(&m->settings());
          self->log_.Info("settings updated by edge");
          break;
        case pb::ControlMessage::kDrain:
          *result = Error::Make<drainError>(std::chrono::seconds(m->drain().reconnect_after_sec()));
          co_return;
        case pb::ControlMessage::kReject:
          *result = tunnel::NewRejectError(m->reject());
          co_return;
        default:
          break;  // anything else is ignored
      }
    }
  }(shared_from_this(), s, result));
  // Pings at the session's interval; the edge is gone after MissedPongs
  // intervals without a pong.
  shared_.lastPong.store(now().UnixNano());
  // Read once, so a new ping interval from the edge does not change a loop already running. The
  // pong time set just above gives the session a fresh start; a value left from an earlier session
  // could fail the first check.
  const Duration interval = state()->pingInterval;
  asio::steady_timer ticker(ex);
  uint64_t seq = 0;
  for (;;) {
    ticker.expires_after(interval);
    // The index follows the operand order: 0 for the reader, 1 for the context, 2 for the tick.
    // The first to finish cancels the others, and as_tuple makes a cancelled timer return its
    // error code instead of throwing.
    auto r = co_await (reader.Wait() || ctx.Wait() || ticker.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 0) co_return *result;
    if (r.index() == 1) co_return ctx.Cause();
    Duration since = now() - Time::FromUnixNanos(shared_.lastPong.load());
    // With a 30 s interval and 3 missed pongs, the silence must exceed 90 s. It is checked once
    // per tick, before the next ping goes out.
    if (since > interval * cfg_.MissedPongs) co_return Error::New("agent: edge stopped answering pings");
    pb::ControlMessage ping;
    ping.mutable_ping()->set_seq(++seq);
    *ping.mutable_ping()->mutable_stats() = pingStats();
    if (Error err = co_await s->Control().Send(ping)) co_return err;
  }
}

// Each atomic is loaded on its own, so counters may be moments apart. The device ID and the
// effective limits must be published before the first call; a missing session state just reads as
// zero limits.
StatsSnapshot Agent::Stats() const {
  StatsSnapshot s;
  Time t = now();
  s.Connected = shared_.connected.load();
  s.DeviceID = *shared_.deviceID.load();
  s.Active = shared_.active.load();
  s.StreamsTotal = shared_.streamsTotal.load();
  s.StreamsFailed = shared_.streamsFailed.load();
  s.BytesFromTarget = shared_.bytesFromTarget.load();
  s.BytesToTarget = shared_.bytesToTarget.load();
  auto d = shared_.sharing->sharing(t);
  s.Sharing = d.state;
  s.SharingChangesAt = d.changesAt;
  auto st = state();
  s.MaxStreams = st ? st->maxStreams : 0;
  s.MaxBytesPerSec = st ? st->bytesPerSec : 0;
  s.PeriodStart = shared_.sharing->period(t);
  s.MonthlyUsed = shared_.sharing->monthUsed(s.PeriodStart);
  s.MonthlyCap = shared_.sharing->effective()->monthlyBytes;
  int64_t since = shared_.connectedAt.load();
  if (since != 0) s.ConnectedSince = Time::FromUnixNanos(since);
  s.TodayUsed = shared_.sharing->todayUsed();
  s.Rate = shared_.sharing->rate();
  return s;
}

// CPU use is measured since the previous call, so every call starts a new measuring window.
pb::Stats Agent::pingStats() {
  StatsSnapshot s = Stats();
  float cpuPercent = 0;
  procSample sample;
  {
    std::lock_guard l(procMu_);
    sample.at = now();
    if (auto cpu = platform::ProcessCPUTime(); cpu.ok()) sample.cpu = *cpu;
    if (auto rss = platform::ProcessResidentBytes(); rss.ok()) sample.rss = *rss;
    if (lastProc_) {
      Duration wall = sample.at - lastProc_->at;
      Duration used = sample.cpu - lastProc_->cpu;
      // The first call has no earlier sample and reports 0. Afterwards 1.5 s of CPU over 30 s of
      // wall time gives 5 percent, and several busy cores can pass 100. The test avoids dividing
      // by zero and drops a CPU time that went backwards, as when a failed reading leaves 0.
      if (wall >= 1ns && used >= 0ns) {
        cpuPercent = static_cast<float>(static_cast<double>(used.count()) / static_cast<double>(wall.count()) * 100);
      }
    }
    lastProc_ = sample;
  }
  std::optional<IP> local;
  if (auto cur = current_.load()) local = cur->local;
  // Negative values become 0; a plain cast would turn -1 into a huge unsigned count.
  auto nn = [](int64_t v) { return static_cast<uint64_t>(v < 0 ? 0 : v); };
  pb::Stats m;
  m.set_active_streams(static_cast<uint32_t>(s.Active < 0 ? 0 : s.Active));
  m.set_streams_total(s.StreamsTotal);
  m.set_streams_failed(s.StreamsFailed);
  m.set_bytes_from_target(s.BytesFromTarget);
  m.set_bytes_to_target(s.BytesToTarget);
  m.set_sharing(s.Sharing);
  m.set_sharing_changes_at(s.SharingChangesAt.IsZero() ? 0 : s.SharingChangesAt.Unix());
  m.set_max_streams(static_cast<uint32_t>(nn(s.MaxStreams)));
  m.set_max_bytes_per_sec(nn(s.MaxBytesPerSec));
  m.set_monthly_cap_bytes(nn(s.MonthlyCap));
  m.set_monthly_used_bytes(nn(s.MonthlyUsed));
  m.set_monthly_period_start(s.PeriodStart.Unix());
  m.set_rss_bytes(sample.rss);
  m.set_cpu_time_ms(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(sample.cpu).count()));
  m.set_cpu_percent(cpuPercent);
  *m.mutable_machine() = machineInfo(local, cfg_.Interfaces);
  return m;
}

// With no peer the last published view stays in place.
void Agent::setPeer(const pb::PeerInfo* p, Time at) {
  if (!p) return;
  auto v = std::make_shared<control::PeerView>();
  v->PublicIP = p->public_ip();
  v->Country = p->country();
  v->City = p->city();
  v->ISP = p->isp();
  v->ASN = p->asn();
  v->UpdatedAt = at;
  shared_.peer.store(std::move(v));
}

void Agent::applySettingsAt(const pb::Settings* in, Time t) {
  // Held for the whole merge, so a merge from older inputs cannot publish over a newer one.
  std::lock_guard lock(settingsMu_);
  // The settings in use.
  std::shared_ptr<const pb::Settings> settings;
  if (in) {
    settings = std::make_shared<const pb::Settings>(*in);
    shared_.edge.store(settings);
    setPeer(in->has_peer() ? &in->peer() : nullptr, t);
    if (Error err = localNet_->SetPublicAddress(in->peer().public_ip())) {
      log_.Warn("ignoring the public address the edge sent", {{"err", err}});
    }
  } else {
    settings = shared_.edge.load();
    if (!settings) settings = std::make_shared<const pb::Settings>();
  }
  // The portal side.
  std::shared_ptr<const portalLimits> portal = shared_.portal.load();
  if (in) {
    auto p = std::make_shared<const portalLimits>(parsePortalLimits(in, t));
    // Warns only when the error text differs from the stored one, so repeated settings do not fill
    // the log.
    if (!p->scheduleErr.empty() && (!portal || portal->scheduleErr != p->scheduleErr)) {
      log_.Warn("ignoring the sharing schedule the portal sent: it cannot be read", {{"err", p->scheduleErr}});
    }
    portal = p;
    shared_.portal.store(portal);
  }
  // Merge.
  std::shared_ptr<const effLimits> prev = shared_.sharing->effective();
  auto local = shared_.sharing->limits();
  if (!local) {
    auto base = std::make_shared<activeLimits>();
    static_cast<Limits&>(*base) = cfg_.Limits;
    base->maxBytesPerSec = cfg_.MaxBytesPerSec;
    local = base;
  }
  auto eff = std::make_shared<const effLimits>(mergeLimits(*local, cfg_.MaxStreams, portal.get()));
  // The previous limits were fetched before this replaces them; the change log and the reset-day
  // test below compare against them.
  shared_.sharing->setEffective(eff);
  if (in && !eff->same(*prev)) logLimits(log_, "portal", *eff, *local, portal.get());
  // The session state.
  auto st = std::make_shared<sessionState>();
  st->maxStreams = eff->maxStreams < 1 ? cfg_.MaxStreams : eff->maxStreams;
  st->bytesPerSec = eff->maxBytesPerSec;
  st->limiter = limiter_;
  if (st->bytesPerSec > 0) {
    // The burst is a quarter second of traffic, at least 131072 bytes: 1000000 bytes/s gives
    // 250000, while 400000 would give 100000 and is raised. The limiter object is shared, so a new
    // rate also reaches holders of earlier states.
    limiter_->SetBurst(std::max<int64_t>(st->bytesPerSec / 4, 131072));
    limiter_->SetLimit(static_cast<double>(st->bytesPerSec));
  } else {
    limiter_->SetLimit(relay::Limiter::kInf);
  }
  // The edge may pause sharing.
  shared_.sharing->setEdgePaused(settings->paused());
  // Ports the edge blocks join the guard's own.
  st->guard = *cfg_.Guard;
  std::vector<uint16_t> ports;
  for (uint32_t p : settings->blocked_ports()) {
    // Checked before narrowing, since 65979 would otherwise wrap to port 443.
    if (p >= 1 && p <= 65535) ports.push_back(static_cast<uint16_t>(p));
  }
  // Built from the configured guard, not the previous state's, so a port the edge no longer lists
  // is dropped.
  if (!ports.empty()) st->guard = cfg_.Guard->WithBlockedPorts(ports);
  // Time limits; 0 keeps the configuration's.
  st->dialTimeout = settings->dial_timeout_ms() != 0 ? Duration(std::chrono::milliseconds(settings->dial_timeout_ms()))
                                                     : cfg_.DialTimeout;
  st->pingInterval = settings->ping_interval_sec() != 0 ? Duration(std::chrono::seconds(settings->ping_interval_sec()))
                                                        : cfg_.PingInterval;
  // Published whole for new streams.
  shared_.session.store(std::move(st));
  // A new reset day moves the running period, keeping its count.
  if (eff->resetDay != prev->resetDay && !shared_.sharing->monthStart().IsZero() && shared_.sharing->monthStart().Unix() != 0) {
    shared_.sharing->resetDayChanged(t, eff->resetDay);
  }
  // Comes last so the check runs against the new limits and any moved period.
  shared_.sharing->checkCap();
}

}  // namespace corvane::agent
