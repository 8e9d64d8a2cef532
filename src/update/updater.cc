/*
 * Looks for newer releases, installs them into the slot and rolls back one that does not prove
 * itself. An install puts a trial on record and asks for a restart; the new version must then
 * connect within kTrialWindow. startUpdates ties this together: it resumes a trial first, then
 * starts the check loop unless something turns updates off. The loop and the trial's watch run on
 * the updater's threads, change the state file through editState, and end the run by cancelling it
 * with kRestart as the cause.
 */
#include "update/updater.h"

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "control/files.h"
#include "core/build_info.h"
#include "core/file.h"
#include "core/scope_exit.h"
#include "platform/program.h"
#include "update/keys.h"
#include "update/version.h"

namespace corvane::update {

const Error kRestart = Error::New("agent: restarting into the updated binary");

// Set once countSlotStart has counted this process's start, so that startTrial does not count the
// same start again and use up the trial too soon.
std::atomic<bool> startCounted{false};

namespace {

using namespace std::chrono_literals;

// The largest update CA file read.
constexpr size_t kMaxCAFileSize = 1 << 20;
// Set (to anything) where the agent must not count its starts: a copy run
// by hand beside the service.
constexpr const char* kInstalledEnv = "CORVANE_AGENT_INSTALLED";

bool installedByHand() {
  const char* v = std::getenv(kInstalledEnv);
  return v != nullptr && *v != '\0';
}

bool sleepFor(const Context& ctx, Duration d) {
  // Shared with the cancel callback, which may still run on another thread
  // after this returns.
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto w = std::make_shared<Wake>();
  CancelRegistration reg = ctx.OnCancel([w] {
    {
      std::lock_guard lock(w->mu);
      w->done = true;
    }
    w->cv.notify_all();
  });
  std::unique_lock lock(w->mu);
  // wait_for returns the predicate's value, so the result is true after the full time and false
  // once the context was cancelled.
  return !w->cv.wait_for(lock, d, [&] { return w->done; });
}

Duration uniformBelow(Duration d) {
  if (d.count() <= 0) return Duration(0);
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return Duration(std::uniform_int_distribution<int64_t>(0, d.count() - 1)(rng));
}

bool sameFile(const std::string& a, const std::string& b) {
  auto sa = Stat(a), sb = Stat(b);
  return sa.ok() && sb.ok() && sa->dev == sb->dev && sa->ino == sb->ino;
}

std::optional<Time> badUntil(const State& st, std::string_view version, Time now) {
  for (const auto& [v, until] : st.Bad) {
    if (SameVersion(v, version) && now < until) return until;
  }
  return std::nullopt;
}

}  // namespace

Error newRestartError() { return Error::Make<restartError>(); }

Seams Seams::Defaults() {
  Seams s;
  s.self = kBuildVersion;
  s.trustedKeySource = TrustedKeys;
  s.now = corvane::Now;
  s.sleep = sleepFor;
  s.randomBelow = uniformBelow;
  s.firstCheckDelay = [] { return Duration(60s) + uniformBelow(540s); };
  s.executable = platform::ExecutablePath;
  return s;
}

// ---------------------------------------------------------------------------
// The updater and its state

Result<std::unique_ptr<updater>> newUpdater(const obs::Logger& log, const Settings& settings, Seams seams) {
  auto keys = seams.trustedKeySource();
  if (!keys.ok()) return keys.error();
  auto u = std::make_unique<updater>();
  u->slot = Slot::For(settings.StateDir);
  u->stateDir = u->slot.stateDir;
  u->keys = *keys;
  u->self = seams.self;
  u->log = log;
  u->settings = settings;
  u->client.URL = settings.UpdateURL;
  u->client.Channel = settings.UpdateChannel;
  u->client.Keys = *keys;
  u->client.Now = seams.now;
  if (!settings.UpdateCAFile.empty()) {
    auto pem = ReadRegularFile(settings.UpdateCAFile, kMaxCAFileSize);
    if (!pem.ok()) return Wrap(pem.error(), "read update CA");
    auto http = HTTPClient::WithCA(std::move(*pem));
    if (!http.ok()) return http.error();
    u->client.HTTP = std::move(*http);
  }
  // Moved last: the lines above still read seams, and a moved-from seams.now could be empty.
  u->seams = std::move(seams);
  return u;
}

// Joins the tasks while the members they use still exist. The check loop returns only when its
// context ends or after an install, so cancel the run before destroying its updater, or this
// blocks.
updater::~updater() { wait(); }

void updater::spawn(std::function<void()> task) {
  std::lock_guard lock(tasksMu_);
  tasks_.emplace_back(std::move(task));
}

void updater::wait() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(tasksMu_);
    // Takes the threads out under the lock and joins them without it, so that a task calling spawn
    // meanwhile is not blocked; a second wait finds an empty list.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
}

// Loads, changes and saves under one lock, so that the check loop and the trial's watch cannot
// overwrite each other's changes. When change returns false nothing is written. change must not
// call editState itself, which would lock stateMu_ a second time.
Error updater::editState(const std::function<bool(State&)>& change) {
  std::lock_guard lock(stateMu_);
  auto st = LoadState(stateDir);
  if (!st.ok()) return st.error();
  if (!change(*st)) return {};
  return st->Save(stateDir);
}

// Splits "installed 1.5.0" into "installed" and "1.5.0"; 10 is the length of the prefix. The
// details of a failure are dropped, and results such as "confirmed ..." or "rolled back ..." give
// two empty strings.
std::pair<std::string, std::string> updateResult(std::string_view r) {
  if (r == "up to date") return {"up_to_date", ""};
  if (r.starts_with("installed ")) return {"installed", std::string(r.substr(10))};
  if (r.starts_with("check failed: ")) return {"check_failed", ""};
  if (r.starts_with("install failed: ")) return {"install_failed", ""};
  return {};
}

control::UpdateInfo updater::info() const {
  control::UpdateInfo i;
  i.Auto = off.empty();
  i.Off = off;
  if (auto st = LoadState(stateDir); st.ok()) {
    i.LastCheck = st->LastCheck;
    std::tie(i.Result, i.Version) = updateResult(st->LastResult);
  }
  return i;
}

std::string updater::current() const {
  auto v = slot.Verify(keys);
  if (v.ok() && Newer(*v, self)) return *v;
  return self;
}

bool updater::canSelfUpdate() const {
  auto exe = seams.executable();
  return exe.ok() && sameFile(*exe, slot.Binary());
}

std::string updater::decideOff() const {
  if (settings.UpdateURL.empty() || settings.UpdateInterval.count() <= 0) return "disabled";
  if (!IsRelease(self)) {
    log.Info("development build: automatic updates are off", {{"version", self}});
    return "dev_build";
  }
  if (keys.empty()) {
    log.Warn("no update signing key is built in: automatic updates are off");
    return "no_key";
  }
  if (!canSelfUpdate()) {
    log.Info("automatic updates need the service: agent service install");
    return "needs_service";
  }
  return "";
}

// ---------------------------------------------------------------------------
// Checks and installs

Result<std::optional<release>> updater::check(const Context& ctx, const State& st) const {
  if (!IsRelease(self)) return Errorf("this is a development build ({}); it never updates itself", self);
  auto checked = client.Check(ctx);
  if (!checked.ok()) return checked.error();
  const Manifest& m = checked->manifest;
  if (!Newer(m.Version, current())) return std::optional<release>();
  auto art = m.Platforms.find(Platform());
  if (art == m.Platforms.end()) return Errorf("release {} has no binary for {}", m.Version, Platform());
  if (auto until = badUntil(st, m.Version, seams.now())) {
    return Errorf("release {} failed on this machine; skipped until {}", m.Version,
                  formatClock(*until, absl::LocalTimeZone()));
  }
  return std::optional<release>(release{m, std::move(checked->raw), art->second});
}

Error updater::install(const Context& ctx, const release& r) {
  const std::string& version = r.manifest.Version;
  // An install by hand may come before the agent ever ran here.
  if (Error err = control::EnsureDir(stateDir)) return err;
  if (Error err = slot.Prepare()) return err;
  // One install at a time: two at once would both keep "the previous"
  // executable, the second keeping the first one's new version.
  auto lock = slot.Lock(ctx);
  if (!lock.ok()) return lock.error();
  // current() is asked again under the lock, because another installer may have put this version
  // in place while this one waited.
  if (!Newer(version, current())) return Errorf("update: release {} is already installed in {}", version, slot.Dir);
  auto path = client.Download(ctx, r.artifact.URL, r.artifact.Size, r.artifact.SHA256, slot.Dir);
  if (!path.ok()) return path.error();
  // Gone once installed; a download that failed its run or its install goes.
  ScopeExit removeDownload([&] { (void)RemoveFile(*path); });
  if (Error err = Preflight(ctx, *path, version)) return err;
  // Read before the swap; afterwards the slot could verify as the new version, and the trial's
  // From would name it too.
  const std::string from = current();
  // The trial is on record before the executable is swapped in, so that a
  // kill between the two never leaves an untried version running without a
  // trial to roll it back; an install that fails takes it back out.
  std::optional<Trial> before;
  if (Error err = editState([&](State& st) {
        before = st.trial;
        st.trial = Trial{version, from, seams.now(), 0};
        return true;
      })) {
    return err;
  }
  if (Error err = slot.Install(*path, r.raw)) {
    if (Error undo = editState([&](State& st) {
          // Restores the earlier trial only while the record still names this version; an empty
          // before leaves no trial.
          if (!st.InTrial(version)) return false;
          st.trial = before;
          return true;
        })) {
      log.Warn("cannot save the update state", {{"err", undo}});
    }
    return err;
  }
  // The new executable is already in place, so a failed save is only logged and the install still
  // counts as done, which lets the caller restart.
  if (Error err = editState([&](State& st) {
        st.LastResult = "installed " + version;
        return true;
      })) {
    log.Warn("cannot save the update state", {{"err", err}});
  }
  log.Info("update installed, on trial until it connects", {{"version", version}, {"from", self}});
  return {};
}

Error updater::checkAndInstall(const Context& ctx, bool& installed) {
  installed = false;
  auto st = LoadState(stateDir);
  if (!st.ok()) return st.error();
  auto found = check(ctx, *st);
  (void)editState([&](State& s) {
    // LastCheck is stored even when the check failed. When a release was found, LastResult stays
    // as it was until the install below has an outcome to write.
    s.LastCheck = seams.now();
    if (!found.ok()) {
      s.LastResult = "check failed: " + found.error().Message();
    } else if (!*found) {
      s.LastResult = "up to date";
    }
    return true;
  });
  if (!found.ok()) return found.error();
  if (!*found) return {};
  if (Error err = install(ctx, **found)) {
    (void)editState([&](State& s) {
      s.LastResult = "install failed: " + err.Message();
      return true;
    });
    return err;
  }
  installed = true;
  return {};
}

void updater::loop(const Context& ctx, Duration interval, const std::function<bool()>& connected,
                   const std::function<void()>& restartAfterInstall) {
  Duration wait = std::min(interval, seams.firstCheckDelay());
  for (;;) {
    if (!seams.sleep(ctx, wait)) return;
    // Spreads the checks around the interval: for 6 h the wait is 3 h plus less than 6 h, so from
    // 3 h to just under 9 h. It is set before the connection test, which can only shorten it.
    wait = interval / 2 + seams.randomBelow(interval);
    if (!connected()) {
      wait = std::min(wait, kDisconnectedRecheck);
      continue;
    }
    bool installed = false;
    Error err = checkAndInstall(ctx, installed);
    if (ctx.Done()) return;
    if (err) log.Warn("update check failed", {{"err", err}});
    if (installed) {
      restartAfterInstall();
      return;
    }
  }
}

namespace {

void stepDone(const StepHook& step, std::string_view name) {
  if (step) step(name);
}

}  // namespace

void updater::rollback(const std::string& version, std::string_view suffix) {
  // The skip goes on record before the slot changes, with the trial kept
  // until the slot is restored: a kill at any point leaves the version
  // either still on trial (rolled back again at the next start) or skipped,
  // never installed again at the next check.
  if (Error err = editState([&](State& st) {
        st.RecordBad(version, seams.now());
        return true;
      })) {
    log.Error("cannot save the update state", {{"err", err}});
  }
  stepDone(seams.step, "bad version recorded");
  if (Error err = slot.Rollback()) log.Error("rollback failed", {{"err", err}});
  stepDone(seams.step, "slot rolled back");
  if (Error err = editState([&](State& st) {
        st.MarkBad(version, seams.now());
        st.LastResult = "rolled back " + version + std::string(suffix);
        return true;
      })) {
    log.Error("cannot save the update state", {{"err", err}});
  }
}

// ---------------------------------------------------------------------------
// The trial

Result<std::shared_ptr<trial>> updater::startTrial(const Context& runCtx) {
  bool tooMany = false;
  {
    std::lock_guard lock(stateMu_);
    auto st = LoadState(stateDir);
    if (!st.ok()) return st.error();
    if (!st->InTrial(self)) return std::shared_ptr<trial>();
    if (!startCounted && !installedByHand()) tooMany = st->CountStart();
    if (!tooMany) {
      if (Error err = st->Save(stateDir)) return err;
    }
  }
  // Handled outside the scope above because rollback locks stateMu_ again through editState. The
  // raised count was not saved; rollback writes the state instead.
  if (tooMany) {
    log.Error("updated version keeps failing to start: rolling back", {{"version", self}});
    rollback(self);
    return newRestartError();
  }
  log.Info("this version is on trial: it must connect to the edge", {{"version", self}, {"within", kTrialWindow}});
  return std::make_shared<trial>(this, runCtx);
}

trial::trial(updater* u, const Context& runCtx) : u_(u) {
  // A child of the run's context, so that the sleep in watch ends early on either event: a
  // connection or the end of the run.
  auto [ctx, cancel] = WithCancel(runCtx);
  confirmCtx_ = ctx;
  confirm_ = cancel;
}

void trial::connected() {
  // confirmed_ is set before the cancel wakes watch, which uses it to tell a connection from the
  // end of the run. Later connections change nothing.
  if (!confirmed_.exchange(true)) confirm_();
}

void trial::watch(const std::function<void()>& restart) {
  const bool timedOut = u_->seams.sleep(confirmCtx_, kTrialWindow);
  const std::string& self = u_->self;
  // Tested before timedOut, so a connection made just as the window closes still confirms the
  // version.
  if (confirmed_) {
    if (Error err = u_->editState([&](State& st) {
          if (!st.InTrial(self)) return false;
          st.trial.reset();
          st.LastResult = "confirmed " + self;
          return true;
        })) {
      u_->log.Warn("cannot confirm the update", {{"err", err}});
    }
    u_->log.Info("update confirmed: connected to the edge", {{"version", self}});
    return;
  }
  // The trial stays on record, so the next start takes it up again with a new window, or rolls
  // back if that is one start too many.
  if (!timedOut) return;  // the run ended first
  auto st = LoadState(u_->stateDir);
  if (!st.ok() || !st->InTrial(self)) return;
  u_->log.Error("updated version did not connect in time: rolling back", {{"version", self}, {"window", kTrialWindow}});
  u_->rollback(self);
  restart();
}

// ---------------------------------------------------------------------------
// The run's side

void drainForRestart(const Context& ctx, const Drainable& agent, const obs::Logger& log, const Seams& seams) {
  agent.SetPaused(true);
  const Time start = seams.now();
  for (;;) {
    int64_t open = agent.OpenStreams();
    // Tested before the time limit, so an agent without open streams returns at once.
    if (open <= 0) return;
    if (seams.now() - start >= kRestartDrainTimeout || ctx.Done()) {
      log.Info("restarting with streams still open", {{"streams", open}});
      return;
    }
    seams.sleep(ctx, kRestartDrainPoll);
  }
}

Error startUpdates(const Context& runCtx, updater& u, std::function<void(const std::string&)>& onConnected,
                   RunHooks hooks) {
  // Comes before decideOff, so that a version on trial is watched even where automatic updates are
  // off.
  auto tr = u.startTrial(runCtx);
  if (!tr.ok()) {
    if (Is(tr.error(), kRestart)) return tr.error();
    u.log.Warn("cannot read the update state", {{"err", tr.error()}});
  } else if (std::shared_ptr<trial> t = *tr) {
    // The callback and the watch thread share the trial, so it lives until both have let go of it.
    onConnected = [t](const std::string&) { t->connected(); };
    u.spawn([t, cancel = hooks.cancelRun] { t->watch([&cancel] { cancel(kRestart); }); });
  }
  u.off = u.decideOff();
  if (!u.off.empty()) return {};
  // hooks is copied because the task outlives this call. u is held by reference and has to outlive
  // the task, which the join in its destructor ensures.
  u.spawn([&u, runCtx, hooks] {
    u.loop(runCtx, u.settings.UpdateInterval, hooks.connected, [&] {
      if (hooks.drain) hooks.drain();
      hooks.cancelRun(kRestart);
    });
  });
  return {};
}

// Reports a restart only when the run ended with kRestart as its cause while the outer context is
// still live; if that has ended too, the shutdown wins.
Error restarting(const Context& ctx, const Context& runCtx) {
  if (!ctx.Done() && runCtx.Done() && Is(runCtx.Cause(), kRestart)) return newRestartError();
  return {};
}

// Works on the state file without an updater. A start by hand, an executable outside a slot or a
// version not on trial passes uncounted. With three starts on record, this one makes 4 > 3 and
// rolls the slot back.
Error countSlotStart(const std::string& executable, const std::string& self, Time now, const StepHook& step) {
  if (installedByHand()) return {};
  auto stateDir = SlotStateDir(executable);
  if (!stateDir) return {};
  auto st = LoadState(*stateDir);
  if (!st.ok() || !st->InTrial(self)) return {};
  startCounted = true;
  if (!st->CountStart()) {
    (void)st->Save(*stateDir);
    return {};
  }
  // In the same order as a rollback in the run: the skip first, the trial
  // last.
  st->RecordBad(self, now);
  (void)st->Save(*stateDir);
  stepDone(step, "bad version recorded");
  Error rolledBack = Slot::For(*stateDir).Rollback();
  stepDone(step, "slot rolled back");
  st->MarkBad(self, now);
  st->LastResult = "rolled back " + self + " (too many starts)";
  (void)st->Save(*stateDir);
  // Both outcomes are errors, since the trial is over either way; the text tells whether the slot
  // was restored.
  if (rolledBack) return Errorf("{}: rolling back {} failed: {}", kRestart, self, rolledBack);
  return Errorf("{}: version {} kept failing to start and was rolled back", kRestart, self);
}

}  // namespace corvane::update
