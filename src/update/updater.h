// The updater: whether this agent may update itself, the check of the update
// server now and then while the agent is connected, the install of a newer
// signed release into the slot followed by an exit for the restart, and the
// trial of a freshly installed version (it must connect within five minutes
// and may fail to start at most three times, else the previous executable
// comes back and the version is skipped for a day).
//
// Its tasks are threads of their own: a check downloads and runs programs,
// which must not hold up the engine's event loop. They end with the run
// context; wait() joins them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/records.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/instant.h"
#include "obs/logger.h"
#include "update/client.h"
#include "update/manifest.h"
#include "update/slot.h"
#include "update/state.h"

namespace corvane::update {

// "agent: restarting into the updated binary": the process exits so that
// the service manager starts the executable now in the slot.
extern const Error kRestart;

// A restart request: reads as kRestart and wraps it.
class restartError final : public ErrorNode {
 public:
  std::string Text() const override { return kRestart.Message(); }
  const ErrorNode* Cause() const override { return kRestart.node(); }
  Error Restart() const { return kRestart; }
};
Error newRestartError();

// A version on trial must reach the edge within this.
inline constexpr Duration kTrialWindow = std::chrono::minutes(5);
// How long a restart waits for open streams to end, polling this often.
inline constexpr Duration kRestartDrainTimeout = std::chrono::seconds(30);
inline constexpr Duration kRestartDrainPoll = std::chrono::milliseconds(200);
// While the edge is unreachable, the loop looks again at least this often.
inline constexpr Duration kDisconnectedRecheck = std::chrono::minutes(10);

// Set once the service program counted this start before the run, so the
// run does not count it again.
extern std::atomic<bool> startCounted;

// What the updater takes from the run configuration.
struct Settings {
  std::string StateDir;
  std::string UpdateURL;
  std::string UpdateChannel;
  Duration UpdateInterval{0};
  std::string UpdateCAFile;
};

// The updater's view of time, chance and its own program; tests replace
// them to drive schedules and the trial's window without waiting.
struct Seams {
  std::string self;                                      // the build version
  std::function<Result<PublicKeys>()> trustedKeySource;  // TrustedKeys
  Clock now;
  // Sleeps for d or until ctx ends; true when the whole time passed.
  std::function<bool(const Context& ctx, Duration d)> sleep;
  // When the first check comes at the most: 60 s plus a random value below
  // 540 s.
  std::function<Duration()> firstCheckDelay;
  // A uniformly random duration below d.
  std::function<Duration(Duration d)> randomBelow;
  // The running program's executable.
  std::function<Result<std::string>()> executable;
  // Called between the steps of a rollback ("bad version recorded", "slot
  // rolled back"); tests look at what a kill there would leave. Empty in
  // production.
  StepHook step;

  static Seams Defaults();
};

// A release newer than the running one, checked and ready to install.
struct release {
  Manifest manifest;
  std::string raw;  // the envelope
  Artifact artifact;
};

class updater;

// A freshly installed version running on trial in this process.
class trial {
 public:
  trial(updater* u, const Context& runCtx);
  // The engine reached the edge; later calls do nothing.
  void connected();
  // Waits for the confirmation, the trial window or the run's end; records
  // a confirmation, or rolls back and calls restart when the window passed.
  void watch(const std::function<void()>& restart);

 private:
  updater* u_;
  std::atomic<bool> confirmed_{false};
  Context confirmCtx_;  // ends at confirmation or with the run
  Canceler confirm_;
};

class updater {
 public:
  std::string stateDir;  // absolute
  Slot slot;
  Client client;
  PublicKeys keys;
  std::string self;
  obs::Logger log;
  std::string off;  // why automatic updates are off; empty when on
  Seams seams;
  Settings settings;

  ~updater();

  // The status file's update record.
  control::UpdateInfo info() const;

  // A release newer than current() for this platform and not marked bad, or
  // none when nothing is newer.
  Result<std::optional<release>> check(const Context& ctx, const State& st) const;
  // Downloads, runs once and installs a release, and puts it on trial.
  Error install(const Context& ctx, const release& r);
  // A check and, when it finds something, an install; both recorded in
  // update.json. installed tells whether a new executable is in place.
  Error checkAndInstall(const Context& ctx, bool& installed);
  // Checks now and then while connected() until ctx ends or an install
  // succeeds, which then calls restartAfterInstall.
  void loop(const Context& ctx, Duration interval, const std::function<bool()>& connected,
            const std::function<void()>& restartAfterInstall);
  // The newest of this build and the slot's verified release.
  std::string current() const;
  // The running executable is the slot's agent.
  bool canSelfUpdate() const;
  // Puts the previous executable back and skips version; suffix ends the
  // recorded result.
  void rollback(const std::string& version, std::string_view suffix = "");
  // The trial of this build, counting this start; none when this build is
  // not on trial; a restart error when it has now failed too often.
  Result<std::shared_ptr<trial>> startTrial(const Context& runCtx);
  // Why automatic updates are off ("disabled", "dev_build", "no_key",
  // "needs_service"), logged; empty when they run.
  std::string decideOff() const;

  // Loads update.json, lets change edit it and saves it when change says it
  // did. One edit at a time in this process, each on a fresh copy, so the
  // loop and the trial never undo each other's fields.
  Error editState(const std::function<bool(State&)>& change);

  // Runs task on a thread of its own; wait() joins every such thread.
  void spawn(std::function<void()> task);
  void wait();

 private:
  std::mutex stateMu_;
  std::mutex tasksMu_;
  std::vector<std::thread> tasks_;
};

// The updater of a run: "read update CA: %w", "no certificate found in
// update CA file", or the key source's error.
Result<std::unique_ptr<updater>> newUpdater(const obs::Logger& log, const Settings& settings,
                                            Seams seams = Seams::Defaults());

// The running engine as a restart needs it.
struct Drainable {
  std::function<void(bool)> SetPaused;
  std::function<int64_t()> OpenStreams;
};
// Stops new streams and waits up to kRestartDrainTimeout for open ones to end.
void drainForRestart(const Context& ctx, const Drainable& agent, const obs::Logger& log, const Seams& seams);

// What the run gives the updater's tasks.
struct RunHooks {
  std::function<bool()> connected;  // an engine runs and is connected to the edge
  std::function<void()> drain;      // drains the running engine, when there is one
  std::function<void(Error cause)> cancelRun;  // ends the run with a cause
};

// Starts the trial of this build (its confirmation goes into onConnected)
// and, when automatic updates are on, the update loop. Returns a restart
// error when this build has failed to start too often and was rolled back.
Error startUpdates(const Context& runCtx, updater& u, std::function<void(const std::string&)>& onConnected,
                   RunHooks hooks);

// A restart error when ctx is live and the run ended for a restart.
Error restarting(const Context& ctx, const Context& runCtx);

// Counts a start of a slot executable on trial, before the agent runs under
// the service manager; at the fourth, rolls back and returns an error
// wrapping kRestart.
// The hook sees the same rollback steps as Seams::step.
Error countSlotStart(const std::string& executable, const std::string& self, Time now, const StepHook& step = {});

// The status file's "result" and "version" for a recorded last result.
std::pair<std::string, std::string> updateResult(std::string_view lastResult);

}  // namespace corvane::update
