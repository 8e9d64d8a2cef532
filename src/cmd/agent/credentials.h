// How the agent authenticates to the edge: the paired device's key, or the
// static token of early test deployments.
#pragma once

#include <functional>
#include <string>

#include "cmd/agent/runconfig.h"
#include "core/context.h"
#include "obs/logger.h"

namespace corvane::agentcmd {

struct Credentials {
  std::string kind;  // "device-key" or "token"
  std::string deviceID;
  std::function<Result<std::string>(const std::string& nonce)> sign;  // device key only
  std::string token;                                                 // token only
};

// The token from path (a regular file of at most 1 MiB, trimmed; "read token:
// %w"), else from CORVANE_AGENT_TOKEN ("no token: use -token-file or set
// CORVANE_AGENT_TOKEN").
Result<std::string> readToken(const std::string& path);

// The credentials for the next engine run. `revoked` is a device id the edge
// revoked (empty when none): an identity with that id counts as unpaired.
// wait (under the service manager) waits for pairing instead of failing, and
// carries out the desktop app's pairing requests meanwhile; when ctx ends
// the wait, the answer is no credentials (an empty kind) and no error.
Result<Credentials> credentials(const Context& ctx, const std::string& revoked, bool wait, const obs::Logger& log,
                                const RunConfig& cfg);

}  // namespace corvane::agentcmd
