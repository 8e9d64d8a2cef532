// `agent pause`, `agent resume` and `agent status`: the owner's commands.
// They never talk to the agent process; they read and write the control
// files of the agent's directories, found from flags, a run configuration or
// the installed service.
#pragma once

#include <absl/time/time.h>

#include <iosfwd>
#include <string>
#include <vector>

#include "cmd/agent/runconfig.h"
#include "control/records.h"
#include "core/error.h"
#include "core/flags.h"
#include "core/instant.h"
#include "core/result.h"

namespace corvane::agentcmd {

// An agent whose status is older than this is not running.
inline constexpr Duration kRunningStatusAge = std::chrono::seconds(60);
// How long a running agent takes to close open streams after a pause.
inline constexpr Duration kPauseCloseAfter = std::chrono::seconds(30);

struct DirFlags {
  std::string stateDir, controlDir, config;
};
// Binds -state-dir, -control-dir and -config.
void stateDirFlags(FlagSet& fs, DirFlags* out);

struct AgentDirs {
  std::string state;
  std::string control;  // empty: none, the state directory serves
  // The control directory, then the state directory; the state directory
  // alone without a control directory or when both are the same.
  std::vector<std::string> list() const;
};

// -state-dir, else -config, else the installed service's agent.json in the
// default configuration directory, else the defaults. `defaults` are the
// per-system locations (pathsFor of this system outside tests).
Result<AgentDirs> resolveDirs(const DirFlags& flags, const Paths& defaults);

// The next HH:MM in zone after now: today if still ahead, else tomorrow at
// the same wall-clock time. "-until \"x\": want HH:MM" otherwise.
Result<Time> nextClock(Time now, std::string_view text, const absl::TimeZone& zone);

// The status from the first directory that has one.
Result<control::Status> readAgentStatus(const AgentDirs& dirs);
// A status could be read and was written at most kRunningStatusAge ago.
bool agentRunning(const AgentDirs& dirs, Time now);

// The owner's view of the agent, one labelled line per fact; every problem
// is reported inside it.
void printAgentStatus(std::ostream& out, const AgentDirs& dirs, Time now, const absl::TimeZone& zone);

// The last `days` days of usage-history.json up to today (or to the
// history's newest day when the agent's clock ran ahead), one line each with
// a bar scaled to the largest of them. Problems are reported on the line.
void printUsageDays(std::ostream& out, const AgentDirs& dirs, int days, Time now, const absl::TimeZone& zone);

// A refused access gets a hint on how to get it: run as administrator, or,
// with a control directory, join its group.
Error permissionHint(const Error& err);
Error permissionHint(const AgentDirs& dirs, const Error& err);

// Each runs with args after the command name and returns what the
// dispatcher prints ("error: ...") and turns into the exit status.
Error pauseCmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
Error resumeCmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
Error statusCmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Tests: the same with the defaults, the clock and the zone given.
struct OwnerEnv {
  Paths defaults;
  Clock now;
  absl::TimeZone zone;
};
OwnerEnv systemOwnerEnv();
Error pauseCmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const OwnerEnv& env);
Error resumeCmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const OwnerEnv& env);
Error statusCmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const OwnerEnv& env);

}  // namespace corvane::agentcmd
