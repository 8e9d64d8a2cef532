#include "agent/watcher.h"

#include <condition_variable>

#include "agent/agent.h"
#include "core/io_error.h"
#include "core/file.h"
#include "platform/self.h"
#include "tunnel/errors.h"

using namespace std::chrono_literals;

namespace corvane::agent {

namespace {

// The longest time between two writes of the usage history.
constexpr Duration kHistoryInterval = std::chrono::minutes(1);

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

bool Watcher::controlDirUsable() {
  const std::string& dir = a_.config().ControlDir;
  if (dir.empty()) return false;
  // lstat, not stat: a control directory that is a link could point the
  // agent's writes anywhere (at /etc, say), so it is never adopted.
  std::string why;
  auto st = Lstat(dir);
  if (!st.ok()) {
    if (IsNotExist(st.error())) return false;  // not set up yet; the live write reports it
    why = st.error().Message();
  } else if (st->IsSymlink()) {
    why = dir + " is a symbolic link";
  } else if (!st->IsDir()) {
    why = dir + " is not a directory";
  } else if (Error err = platform::CheckDirAccess(dir)) {
    why = err.Message();
  }
  if (why.empty()) {
    controlErr_.clear();
    return true;
  }
  if (why != controlErr_) {
    a_.logger().Warn(
        "cannot open the control directory: the desktop app cannot pause or limit sharing; check its group "
        "(agent service install)",
        {{"err", why}});
    controlErr_ = why;
  }
  return false;
}

std::string Watcher::liveDir(bool controlUsable) const {
  const Config& c = a_.config();
  if (c.ControlDir.empty()) return c.StateDir;
  return controlUsable ? c.ControlDir : std::string();
}

std::vector<std::string> Watcher::controlDirs(bool controlUsable) const {
  const Config& c = a_.config();
  std::vector<std::string> dirs;
  if (controlUsable) dirs.push_back(c.ControlDir);
  if (!c.StateDir.empty() && (dirs.empty() || dirs[0] != c.StateDir)) dirs.push_back(c.StateDir);
  return dirs;
}

void Watcher::RefreshPause() { refreshPause(controlDirs(controlDirUsable())); }

bool Watcher::RefreshLimits(Time t) { return refreshLimits(t, controlDirs(controlDirUsable())); }

void Watcher::refreshPause(const std::vector<std::string>& dirs) {
  Time t = a_.now();
  std::vector<std::string> errs;
  std::optional<control::PauseState> first, merged;
  for (const auto& dir : dirs) {
    const control::PauseRead& r =
        pauseFiles_[dir].Get(JoinPath(dir, control::kPauseFile), [&] { return control::ReadPause(dir); });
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
    a_.logger().Warn("cannot read the pause file: sharing stays paused until it is fixed or removed",
                     {{"err", text}});
  }
  pauseErr_ = text;
  a_.shared().pauseErr.store(std::make_shared<const std::string>(text));
  a_.shared().sharing->setFilePause(merged ? merged : first);
}

bool Watcher::refreshLimits(Time t, const std::vector<std::string>& dirs) {
  const Config& cfg = a_.config();
  Sharing& share = *a_.shared().sharing;
  // The first directory where limits.json exists or cannot be read.
  std::string raw;
  bool found = false;
  Error readErr;
  for (const auto& dir : dirs) {
    const Result<std::string>& data = limitsFiles_[dir].Get(
        JoinPath(dir, control::kLimitsFile), [&] { return readControlFile(dir, control::kLimitsFile); });
    if (!data.ok() && IsNotExist(data.error())) continue;
    found = true;
    if (data.ok()) {
      raw = *data;
    } else {
      readErr = data.error();
    }
    break;
  }
  // Nothing to do when the file (or its absence) and the read error are as
  // they were.
  auto prev = share.limits();
  std::string errText = readErr.Message();
  if (prev && limitsKnown_ && found == limitsFound_ && raw == limitsRaw_ && errText == limitsReadErr_) return false;
  limitsRaw_ = raw;
  limitsFound_ = found;
  limitsReadErr_ = errText;
  limitsKnown_ = true;
  // From the configuration, then the file. A file that is there but empty is
  // not "no file": it does not decode, like any other broken file.
  auto next = std::make_shared<activeLimits>();
  static_cast<Limits&>(*next) = cfg.Limits;
  next->maxBytesPerSec = cfg.MaxBytesPerSec;
  Error err = readErr;
  if (!err && found) {
    auto file = control::ParseLimits(raw);
    if (!file.ok()) {
      err = file.error();
    } else {
      appliedLimits a = apply(&*file, cfg.MaxBytesPerSec, cfg.Limits);
      if (a.err) {
        err = a.err;
      } else {
        static_cast<Limits&>(*next) = a.limits;
        next->maxBytesPerSec = a.maxBytesPerSec;
        next->fromFile = true;
      }
    }
  }
  // A broken file keeps the last good values and pauses sharing.
  if (err) {
    if (prev) {
      *next = *prev;
    }
    next->err = err.Message();
    a_.logger().Warn("cannot use the limits file: sharing stays paused until it is fixed or removed",
                     {{"err", err}});
  }
  // The same limits as before: published again, nothing to log or merge.
  if (prev && prev->same(*next)) {
    share.setLimits(next);
    return false;
  }
  share.setLimits(next);
  if (!prev) return true;
  a_.applySettingsAt(nullptr, t);
  if (next->err.empty()) {
    logLimits(a_.logger(), next->fromFile ? "limits.json" : "config", *share.effective(), *next,
              a_.shared().portal.load().get());
  }
  return true;
}

void Watcher::reportStatusErr(std::string& slot, const Error& err, const char* msg) {
  if (!err) {
    slot.clear();
    return;
  }
  if (err.Message() == slot) return;
  a_.logger().Warn(msg, {{"err", err}});
  slot = err.Message();
}

void Watcher::RestoreHistory(Time t) {
  const Config& cfg = a_.config();
  Sharing& share = *a_.shared().sharing;
  history_.emplace(share.zone());
  const std::string& dir = cfg.StateDir.empty() ? cfg.ControlDir : cfg.StateDir;
  control::UsageHistory saved;
  if (!dir.empty()) {
    auto read = control::ReadUsageHistory(dir);
    if (read.ok()) {
      saved = std::move(*read);
    } else if (!IsNotExist(read.error())) {
      // Written over at the next save: a history the agent cannot read is
      // one the desktop app cannot read either.
      a_.logger().Warn("cannot use the usage history, starting a fresh one",
                       {{"file", JoinPath(dir, control::kUsageHistoryFile)}, {"err", read.error()}});
    }
  }
  history_->restore(saved, t, share.todayStart(), share.todayUsed());
}

void Watcher::saveHistory(Time t, bool controlUsable) {
  const Config& cfg = a_.config();
  lastHistory_ = t;
  if (!history_->dirty()) return;
  // A failed write is tried again at the next save, changed or not.
  bool written = true;
  auto write = [&](const std::string& dir, bool sync, std::string& slot, const char* msg) {
    Error err = control::WriteUsageHistory(dir, history_->record(), sync);
    written = written && !err;
    reportStatusErr(slot, err, msg);
  };
  if (!cfg.StateDir.empty()) {
    write(cfg.StateDir, true, historyErr_, "cannot write the usage history; the days' counts will not survive a restart");
  }
  std::string live = liveDir(controlUsable);
  if (!live.empty() && live != cfg.StateDir) {
    write(live, false, liveHistoryErr_, "cannot write the usage history for the desktop app");
  }
  if (written) history_->markSaved();
}

void Watcher::saveStatus(Time t, bool full, bool controlUsable) {
  const Config& cfg = a_.config();
  if (cfg.ControlDir.empty() && cfg.StateDir.empty()) return;
  std::string json = control::EncodeJSON(a_.status(t));
  if (full && !cfg.StateDir.empty()) {
    reportStatusErr(statusErr_, writeControlFile(cfg.StateDir, control::kStatusFile, json, true),
                    "cannot write the status file; the monthly data count will not survive a restart");
  }
  std::string live = liveDir(controlUsable);
  if (live.empty()) return;  // an unusable control directory: nothing is written through it
  if (live == cfg.StateDir && full) return;
  reportStatusErr(liveErr_, writeControlFile(live, control::kStatusFile, json, live == cfg.StateDir),
                  "cannot write the status file for the desktop app");
}

control::Status Agent::status(Time t) const {
  control::Status s;
  s.UpdatedAt = t;
  s.PID = platform::ProcessID();
  s.Version = cfg_.Version;
  s.Connected = shared_.connected.load();
  s.DeviceID = *shared_.deviceID.load();
  auto d = shared_.sharing->sharing(t);
  s.Sharing = SharingName(d.state);
  s.SharingChangesAt = d.changesAt;
  s.ActiveStreams = shared_.active.load();
  auto eff = shared_.sharing->effective();
  auto st = state();
  s.MaxStreams = st ? st->maxStreams : cfg_.MaxStreams;
  s.MaxBytesPerSec = eff->maxBytesPerSec;
  s.Schedule = eff->schedule.String();
  Time p = shared_.sharing->period(t);
  s.Monthly.PeriodStart = p;
  s.Monthly.PeriodEnd = nextPeriodStart(p, shared_.sharing->zone());
  s.Monthly.UsedBytes = shared_.sharing->monthUsed(p);
  s.Monthly.CapBytes = eff->monthlyBytes;
  if (int64_t since = shared_.connectedAt.load(); since != 0 && s.Connected) s.ConnectedSince = Time::FromUnixNanos(since);
  if (int64_t pong = shared_.lastPong.load(); pong != 0) s.LastPongAt = Time::FromUnixNanos(pong);
  s.RateBytesPerSec = shared_.sharing->rate();
  s.Today.Start = shared_.sharing->todayStart();
  s.Today.UsedBytes = shared_.sharing->todayUsed();
  if (auto local = shared_.sharing->limits()) {
    s.Local.Source = local->fromFile ? "file" : "config";
    s.Local.MaxMbps = control::BytesPerSecToMbps(local->maxBytesPerSec);
    s.Local.MonthlyGB = control::BytesToGB(local->MonthlyBytes);
    s.Local.MonthlyResetDay = local->resetDay();
    s.Local.Schedule = local->Schedule.Entries();
    s.LimitsError = local->err;
  }
  if (auto portal = shared_.portal.load()) {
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
  if (auto peer = shared_.peer.load()) s.Peer = *peer;
  if (auto pe = shared_.pauseErr.load()) s.PauseError = *pe;
  s.PairingAPI = false;
  if (cfg_.Update) s.Update = cfg_.Update();
  return s;
}

void Watcher::Poll() {
  const Config& cfg = a_.config();
  Shared& sh = a_.shared();
  Sharing& share = *sh.sharing;
  // Files first, then the calendar.
  Time t = a_.now();
  bool controlUsable = controlDirUsable();
  std::vector<std::string> dirs = controlDirs(controlUsable);
  refreshPause(dirs);
  bool limitsChanged = refreshLimits(t, dirs);
  bool periodRolled = share.rollPeriod(t);
  share.rollDay(t);
  // The rate over the last few polls.
  int64_t total = static_cast<int64_t>(sh.bytesFromTarget.load() + sh.bytesToTarget.load());
  share.setRate(meter_.add(t, total));
  // Transitions of the sharing state are logged once each.
  auto d = share.sharing(t);
  bool changed = d.state != prevState_;
  if (changed) {
    if (d.state == pb::SHARING_STATE_ACTIVE) {
      a_.logger().Info("sharing resumed");
      stopAt_.reset();
    } else {
      a_.logger().Info("sharing stopped: refusing new streams", {{"reason", sharingText(d.state)},
                                                                 {"until", formatUntil(d.changesAt, share.zone())},
                                                                 {"open_streams", sh.live.size()},
                                                                 {"grace", cfg.PauseGrace}});
      if (prevState_ == pb::SHARING_STATE_ACTIVE) {
        stopAt_ = t;
        streamsClosed_ = false;
      }
    }
    prevState_ = d.state;
  }
  // Streams still open when the pause grace is over are closed, once.
  if (stopAt_ && !streamsClosed_ && t - *stopAt_ >= cfg.PauseGrace) {
    int n = sh.live.closeAll();
    if (n > 0) a_.logger().Info("closed streams still open after the pause grace", {{"streams", n}});
    streamsClosed_ = true;
  }
  // A full status on any event or every StatusInterval, a live one between.
  // A clock that stepped back counts as time passed.
  auto since = [t](Time last) { return t < last ? Duration::max() : t - last; };
  bool conn = sh.connected.load();
  if (first_ || changed || limitsChanged || periodRolled || conn != prevConnected_ ||
      since(lastFull_) >= cfg.StatusInterval) {
    saveStatus(t, true, controlUsable);
    lastFull_ = lastWrite_ = t;
  } else if (since(lastWrite_) >= cfg.LiveStatusInterval) {
    saveStatus(t, false, controlUsable);
    lastWrite_ = t;
  }
  prevConnected_ = conn;
  first_ = false;
  // The days: at a change of day at once, else at most once a minute.
  if (history_->advance(t, share.counted()) || since(lastHistory_) >= kHistoryInterval) {
    saveHistory(t, controlUsable);
  }
}

void Watcher::Run(Context ctx) {
  std::mutex mu;
  std::condition_variable cv;
  auto reg = ctx.OnCancel([&] {
    std::lock_guard l(mu);
    cv.notify_all();
  });
  // The poll's pace is a wait, not a reading: the monotonic clock keeps it
  // steady whatever the engine's clock does.
  auto nextTick = std::chrono::steady_clock::now();
  while (!ctx.Done()) {
    Poll();
    nextTick += a_.config().LimitsPoll;
    std::unique_lock l(mu);
    cv.wait_until(l, nextTick, [&] { return ctx.Done(); });
  }
  const Time t = a_.now();
  const bool controlUsable = controlDirUsable();
  saveStatus(t, true, controlUsable);
  history_->advance(t, a_.shared().sharing->counted());
  saveHistory(t, controlUsable);
}

}  // namespace corvane::agent
