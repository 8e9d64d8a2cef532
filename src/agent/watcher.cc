// The control watcher: polls the pause and limits files, logs and enforces
// transitions of the sharing state, and writes status.json. It runs on a
// thread of its own (file I/O), for as long as Run runs.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>

#include "agent/agent.h"
#include "core/file.h"
#include "tunnel/errors.h"

using namespace std::chrono_literals;

namespace corvane::agent {

namespace {

// "further notice" for the zero instant, else "2026-12-15 18:00:00" in the
// instant's zone.
std::string formatUntil(Time t, const absl::TimeZone& zone) {
  if (t.IsZero()) return "further notice";
  return absl::FormatTime("%Y-%m-%d %H:%M:%S", t.ToAbsl(), zone);
}

std::string Join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

std::string Agent::liveDir() const { return cfg_.ControlDir.empty() ? cfg_.StateDir : cfg_.ControlDir; }

std::vector<std::string> Agent::controlDirs() {
  std::vector<std::string> dirs;
  if (!cfg_.ControlDir.empty()) {
    DIR* d = ::opendir(cfg_.ControlDir.c_str());
    if (d != nullptr) {
      ::closedir(d);
      controlErr_.clear();
      dirs.push_back(cfg_.ControlDir);
    } else if (errno == EACCES || errno == EPERM) {
      std::string text = "open " + cfg_.ControlDir + ": " + std::strerror(errno);
      if (text != controlErr_) {
        log_.Warn(
            "cannot open the control directory: the desktop app cannot pause or limit sharing; check its group "
            "(agent service install)",
            {{"err", text}});
        controlErr_ = text;
      }
    }
  }
  if (!cfg_.StateDir.empty() && (dirs.empty() || dirs[0] != cfg_.StateDir)) dirs.push_back(cfg_.StateDir);
  return dirs;
}

void Agent::refreshPause() {
  Time t = now();
  std::vector<std::string> errs;
  std::optional<control::PauseState> first, merged;
  for (const auto& dir : controlDirs()) {
    control::PauseRead r = control::ReadPause(dir);
    if (r.err) errs.push_back(r.err.Message());
    if (!r.state) continue;
    if (!first) first = r.state;
    if (!r.state->Active(t)) continue;
    if (!merged) {
      merged = r.state;
      continue;
    }
    if (r.state->Since < merged->Since) merged->Since = r.state->Since;
    if (merged->Until.IsZero() || r.state->Until.IsZero()) {
      merged->Until = Time();
    } else if (r.state->Until > merged->Until) {
      merged->Until = r.state->Until;
    }
  }
  std::string text = Join(errs, "; ");
  if (!text.empty() && text != pauseErr_) {
    log_.Warn("cannot read the pause file: sharing stays paused until it is fixed or removed", {{"err", text}});
  }
  pauseErr_ = text;
  pauseErrShared_.store(std::make_shared<const std::string>(text));
  share_->setFilePause(merged ? merged : first);
}

bool Agent::refreshLimits(Time t) {
  // 1. The first directory where limits.json exists or cannot be read.
  std::string raw;
  Error readErr;
  for (const auto& dir : controlDirs()) {
    auto data = readControlFile(dir, control::kLimitsFile);
    if (!data.ok() && IsNotExist(data.error())) continue;
    if (data.ok()) {
      raw = std::move(*data);
    } else {
      readErr = data.error();
    }
    break;
  }
  // 2-3.
  auto prev = share_->limits();
  std::string errText = readErr.Message();
  if (prev && limitsKnown_ && raw == limitsRaw_ && errText == limitsReadErr_) return false;
  limitsRaw_ = raw;
  limitsReadErr_ = errText;
  limitsKnown_ = true;
  // 4. From the configuration, then the file.
  auto next = std::make_shared<activeLimits>();
  static_cast<Limits&>(*next) = cfg_.Limits;
  next->maxBytesPerSec = cfg_.MaxBytesPerSec;
  Error err = readErr;
  if (!err && !raw.empty()) {
    auto file = control::ParseLimits(raw);
    if (!file.ok()) {
      err = file.error();
    } else {
      appliedLimits a = apply(&*file, cfg_.MaxBytesPerSec, cfg_.Limits);
      if (a.err) {
        err = a.err;
      } else {
        static_cast<Limits&>(*next) = a.limits;
        next->maxBytesPerSec = a.maxBytesPerSec;
        next->fromFile = true;
      }
    }
  }
  // 5. A broken file keeps the last good values and pauses sharing.
  if (err) {
    if (prev) {
      *next = *prev;
    }
    next->err = err.Message();
    log_.Warn("cannot use the limits file: sharing stays paused until it is fixed or removed", {{"err", err}});
  }
  // 6.
  if (prev && prev->same(*next)) {
    share_->setLimits(next);
    return false;
  }
  // 7.
  share_->setLimits(next);
  if (!prev) return true;
  applySettingsAt(nullptr, t);
  if (next->err.empty()) {
    logLimits(log_, next->fromFile ? "limits.json" : "config", *share_->effective(), *next, portal_.load().get());
  }
  return true;
}

void Agent::reportStatusErr(std::string& slot, const Error& err, const char* msg) {
  if (!err) {
    slot.clear();
    return;
  }
  if (err.Message() == slot) return;
  log_.Warn(msg, {{"err", err}});
  slot = err.Message();
}

void Agent::saveStatus(Time t, bool full) {
  if (cfg_.ControlDir.empty() && cfg_.StateDir.empty()) return;
  std::string json = control::EncodeJSON(status(t));
  if (full && !cfg_.StateDir.empty()) {
    reportStatusErr(statusErr_, writeControlFile(cfg_.StateDir, control::kStatusFile, json, true),
                    "cannot write the status file; the monthly data count will not survive a restart");
  }
  std::string live = liveDir();
  if (live == cfg_.StateDir && full) return;
  reportStatusErr(liveErr_, writeControlFile(live, control::kStatusFile, json, live == cfg_.StateDir),
                  "cannot write the status file for the desktop app");
}

control::Status Agent::status(Time t) const {
  control::Status s;
  s.UpdatedAt = t;
  s.PID = ::getpid();
  s.Version = cfg_.Version;
  s.Connected = connected_.load();
  s.DeviceID = *deviceID_.load();
  auto d = share_->sharing(t);
  s.Sharing = SharingName(d.state);
  s.SharingChangesAt = d.changesAt;
  s.ActiveStreams = active_.load();
  auto eff = share_->effective();
  auto st = state();
  s.MaxStreams = st ? st->maxStreams : cfg_.MaxStreams;
  s.MaxBytesPerSec = eff->maxBytesPerSec;
  s.Schedule = eff->schedule.String();
  Time p = share_->period(t);
  s.Monthly.PeriodStart = p;
  s.Monthly.PeriodEnd = nextPeriodStart(p, share_->zone());
  s.Monthly.UsedBytes = share_->monthUsed(p);
  s.Monthly.CapBytes = eff->monthlyBytes;
  if (int64_t since = connectedAt_.load(); since != 0 && s.Connected) s.ConnectedSince = Time::FromUnixNanos(since);
  if (int64_t pong = lastPong_.load(); pong != 0) s.LastPongAt = Time::FromUnixNanos(pong);
  s.RateBytesPerSec = share_->rate();
  s.Today.Start = share_->todayStart();
  s.Today.UsedBytes = share_->todayUsed();
  if (auto local = share_->limits()) {
    s.Local.Source = local->fromFile ? "file" : "config";
    s.Local.MaxMbps = control::BytesPerSecToMbps(local->maxBytesPerSec);
    s.Local.MonthlyGB = control::BytesToGB(local->MonthlyBytes);
    s.Local.MonthlyResetDay = local->resetDay();
    s.Local.Schedule = local->Schedule.Entries();
    s.LimitsError = local->err;
  }
  if (auto portal = portal_.load()) {
    control::PortalLimitsView v;
    v.MaxMbps = control::BytesPerSecToMbps(portal->bytesPerSec);
    v.MaxStreams = portal->maxStreams;
    v.MonthlyGB = control::BytesToGB(portal->monthlyBytes);
    v.MonthlyResetDay = portal->resetDay;
    v.Schedule = portal->schedule.Entries();
    v.Paused = portal->paused;
    v.ScheduleError = portal->scheduleErr;
    v.UpdatedAt = portal->at;
    s.Portal = v;
  }
  s.Sources = eff->sources;
  if (auto peer = peer_.load()) s.Peer = *peer;
  if (auto pe = pauseErrShared_.load()) s.PauseError = *pe;
  s.PairingAPI = false;
  if (cfg_.Update) s.Update = cfg_.Update();
  return s;
}

void Agent::watchPoll(watchState& w, std::chrono::steady_clock::time_point mono) {
  // 1.
  Time t = now();
  refreshPause();
  bool limitsChanged = refreshLimits(t);
  bool periodRolled = share_->rollPeriod(t);
  share_->rollDay(t);
  // 2.
  int64_t total = static_cast<int64_t>(bytesFromTarget_.load() + bytesToTarget_.load());
  share_->setRate(w.meter.add(corvane::Now(), total));
  // 3-4.
  auto d = share_->sharing(t);
  bool changed = d.state != w.prevState;
  if (changed) {
    if (d.state == pb::SHARING_STATE_ACTIVE) {
      log_.Info("sharing resumed");
      w.stopAt.reset();
    } else {
      log_.Info("sharing stopped: refusing new streams", {{"reason", sharingText(d.state)},
                                                          {"until", formatUntil(d.changesAt, share_->zone())},
                                                          {"open_streams", live_.size()},
                                                          {"grace", cfg_.PauseGrace}});
      if (w.prevState == pb::SHARING_STATE_ACTIVE) {
        w.stopAt = t;
        w.streamsClosed = false;
      }
    }
    w.prevState = d.state;
  }
  // 5.
  if (w.stopAt && !w.streamsClosed && t - *w.stopAt >= cfg_.PauseGrace) {
    int n = live_.closeAll();
    if (n > 0) log_.Info("closed streams still open after the pause grace", {{"streams", n}});
    w.streamsClosed = true;
  }
  // 6.
  bool conn = connected_.load();
  if (w.first || changed || limitsChanged || periodRolled || conn != w.prevConnected ||
      mono - w.lastFull >= cfg_.StatusInterval) {
    saveStatus(t, true);
    w.lastFull = w.lastWrite = mono;
  } else if (mono - w.lastWrite >= cfg_.LiveStatusInterval) {
    saveStatus(t, false);
    w.lastWrite = mono;
  }
  w.prevConnected = conn;
  w.first = false;
}

void Agent::watchLimits(Context ctx) {
  std::mutex mu;
  std::condition_variable cv;
  auto reg = ctx.OnCancel([&] {
    std::lock_guard l(mu);
    cv.notify_all();
  });
  watchState w;
  w.lastFull = w.lastWrite = std::chrono::steady_clock::now();
  auto nextTick = std::chrono::steady_clock::now();
  while (!ctx.Done()) {
    watchPoll(w, std::chrono::steady_clock::now());
    // 7.
    nextTick += cfg_.LimitsPoll;
    std::unique_lock l(mu);
    cv.wait_until(l, nextTick, [&] { return ctx.Done(); });
  }
  saveStatus(now(), true);
}

}  // namespace corvane::agent
