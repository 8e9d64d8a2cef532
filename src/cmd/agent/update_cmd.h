// `agent update check|apply`: the self-updater's check and install by hand,
// and the updater's place in a run.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "cmd/agent/runconfig.h"
#include "core/context.h"
#include "core/result.h"
#include "update/updater.h"

namespace corvane::agentcmd {

// What the updater takes from the run configuration.
update::Settings updateSettings(const RunConfig& rc);

// How `update apply` restarts the installed service to run the new version:
// whether the service "corvane" is known to the service manager and running,
// and the restart. Replaceable, so that the command can be exercised without
// a service manager.
struct ServiceControl {
  std::function<bool()> running;
  std::function<Error()> restart;
};
extern ServiceControl updateService;

// The updater's keys, clock and identity for the command (tests give their
// own signing key).
extern std::function<update::Seams()> updateSeams;

// `agent update check|apply [flags]`; output on out, flag help and warnings
// on err.
Error updateCmd(const Context& ctx, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace corvane::agentcmd
