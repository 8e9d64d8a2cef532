// The control watcher: polls the pause and limits files, logs and enforces
// transitions of the sharing state, and writes status.json. Run drives it on
// a thread of its own (file I/O) for as long as the engine runs; tests call
// Poll directly on a clock they set.
//
// It touches the engine only through Agent's public side: the Shared record
// (safe from any thread), the configuration, the logger, status() and
// applySettingsAt(). Everything below the public part belongs to the
// watcher's thread alone (or to the engine's constructor before that thread
// starts).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/daily_usage.h"
#include "agent/sharing.h"
#include "control/files.h"
#include "core/context.h"
#include "core/file.h"
#include "core/instant.h"

namespace corvane::agent {

class Agent;

class Watcher {
 public:
  // agent must outlive the watcher.
  explicit Watcher(Agent& agent) : a_(agent) {}

  // Reads the pause files of both directories and publishes the merged pause.
  void RefreshPause();
  // Reads limits.json and publishes the local limits when they changed;
  // true when they did.
  bool RefreshLimits(Time now);
  // Takes the days of the saved usage history (the state directory's copy,
  // else the control directory's when there is no state directory); a file
  // that cannot be used is logged and a fresh history starts.
  void RestoreHistory(Time now);
  // One poll at the engine's clock: files, rate, transitions, grace, status,
  // usage history.
  void Poll();
  // Polls every LimitsPoll until ctx ends, then writes a last full status.
  void Run(Context ctx);

 private:
  // A poll examines the control directory once: these take what it found.
  std::vector<std::string> controlDirs(bool controlUsable) const;
  std::string liveDir(bool controlUsable) const;
  bool controlDirUsable();
  void refreshPause(const std::vector<std::string>& dirs);
  bool refreshLimits(Time now, const std::vector<std::string>& dirs);
  void saveStatus(Time now, bool full, bool controlUsable);
  void reportStatusErr(std::string& slot, const Error& err, const char* msg);
  // Writes usage-history.json where status.json goes: the state directory
  // (with sync), and the live directory for the desktop app.
  void saveHistory(Time now, bool controlUsable);

  Agent& a_;

  // From one poll to the next.
  rateMeter meter_;
  pb::SharingState prevState_ = pb::SHARING_STATE_ACTIVE;
  std::optional<Time> stopAt_;  // when sharing stopped, for the pause grace
  bool streamsClosed_ = false;
  bool prevConnected_ = false;
  bool first_ = true;
  // Engine-clock instants of the last full and last written status; a clock
  // that steps back counts as time passed.
  Time lastFull_, lastWrite_;
  // The days so far, and when they were last written.
  std::optional<DailyUsage> history_;
  Time lastHistory_;

  // The pause and limits files of each directory as last read, so a file
  // that has not changed is not read again.
  std::map<std::string, ReadCache<control::PauseRead>> pauseFiles_;
  std::map<std::string, ReadCache<Result<std::string>>> limitsFiles_;
  // What the files held last time, so an unchanged file is not re-applied.
  bool limitsKnown_ = false;
  bool limitsFound_ = false;
  std::string limitsRaw_, limitsReadErr_;
  // The last text of each recurring problem, logged once per distinct text.
  std::string pauseErr_, controlErr_, statusErr_, liveErr_, historyErr_, liveHistoryErr_;
};

}  // namespace corvane::agent
