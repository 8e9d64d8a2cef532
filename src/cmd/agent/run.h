// `agent run`: the run configuration turned into a running engine with its
// metrics file and its credentials.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cmd/agent/runconfig.h"
#include "core/context.h"
#include "obs/logger.h"
#include "obs/metrics.h"

namespace corvane::agentcmd {

struct runOptions {
  bool waitForPairing = false;  // only under the service manager
  obs::Writer logOutput;        // none: standard error
  std::function<std::shared_ptr<obs::Handler>(obs::Level)> logHandler;  // the service log, when set
};

Result<obs::Logger> newRunLogger(const runOptions& opts, const RunConfig& cfg);

// Writes the registry to path atomically (writeFileAtomic, 0644); a failure
// is logged and the old file stays.
void writeMetrics(const obs::Logger& log, const obs::Registry& reg, const std::string& path);

// Removes what writes of the agent's own files left when a kill interrupted
// them (those older than a minute at now): in the state and control
// directories, and beside the metrics file. Logs one line per directory
// with the count removed.
void removeStaleTemporaries(const obs::Logger& log, const RunConfig& rc, Time now);

// The bytes of a PEM file holding at least one certificate: "read CA: ..."
// or "no certificate found in CA file".
Result<std::string> readCAFile(const std::string& path);

// Runs until ctx ends (success) or the engine stops for good (its error).
Error runAgent(const Context& ctx, const std::vector<std::string>& args, const runOptions& opts,
               std::ostream& flagOutput);

}  // namespace corvane::agentcmd
