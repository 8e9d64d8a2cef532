// The service's side of pairing from the desktop app: while the device waits
// to be paired (never paired, or revoked by the edge) it takes pairing
// requests from the control directory, pairs through the pairing API and
// answers in pair-result.json; while an engine runs, every request is
// answered "already_paired".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "cmd/agent/runconfig.h"
#include "control/records.h"
#include "core/context.h"
#include "core/instant.h"
#include "obs/logger.h"

namespace corvane::agentcmd {

// How often a waiting service checks for an identity, and within that how
// often it looks for a pairing request.
inline constexpr Duration kIdentityRecheck = std::chrono::seconds(30);
inline constexpr Duration kRequestPoll = std::chrono::seconds(2);
// A request is stale when older than this, or dated further ahead than the
// skew allowed.
inline constexpr Duration kRequestMaxAge = std::chrono::minutes(10);
inline constexpr Duration kRequestMaxSkew = std::chrono::seconds(60);

// Waits up to kIdentityRecheck for an identity: without a control directory
// of its own it only sleeps; otherwise it writes the waiting status (phase
// "revoked" when revoked is set, else "unpaired") and carries out pairing
// requests every kRequestPoll. False when ctx ended (stop), true otherwise
// (look again), at once after a successful pairing.
bool waitForIdentity(const Context& ctx, const std::string& revoked, const obs::Logger& log, const RunConfig& cfg);

// Carries out one request from the desktop app and answers it in
// pair-result.json (a failed write is logged): "unavailable" without a
// pair_api, "stale_request", "consent_required", the pairing's own codes, or
// "already_paired" when the identity on disk is not replaceable.
control::PairingResult pairFromRequest(const Context& ctx, const control::PairingRequest& req,
                                       const std::string& revoked, const obs::Logger& log, const RunConfig& cfg,
                                       const Clock& clock = Now);

// Takes the pairing request from the control directory, if there is one.
// One that cannot be read is ignored (none), and logged when this begins or
// its error changes, and again when requests are readable again.
std::optional<control::PairingRequest> takePairRequest(const obs::Logger& log, const std::string& controlDir);

// Whether a pairing may replace what the state directory holds: nothing
// paired, or the identity of the revoked device.
bool replaceable(const std::string& stateDir, const std::string& revoked);

// Beside a running engine: answers every pairing request "already_paired"
// every kRequestPoll until ctx ends. Returns at once without a control
// directory of its own.
boost::asio::awaitable<void> refusePairing(Context ctx, obs::Logger log, std::string stateDir,
                                           std::string controlDir);

// Whether the control directory is a place of its own (set, and not the
// state directory once both paths are cleaned).
bool separateControlDir(const std::string& stateDir, const std::string& controlDir);

}  // namespace corvane::agentcmd
