// The control-directory files: the only channel between the owner's desktop
// app and the agent. Each file is one JSON record (control/records.h),
// replaced whole by rename and read through the safe open of core/file.h.
// The operations keep no state and may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "control/limits.h"
#include "control/records.h"
#include "core/error.h"
#include "core/file.h"
#include "core/instant.h"
#include "core/result.h"

namespace corvane::control {

// ---------------------------------------------------------------------------
// Directories.

// Creates dir and its parents (0700) and makes it private (RestrictStateDir).
// An empty path: "agent: empty state directory".
Error PrepareStateDir(const std::string& dir);
// Makes an existing directory private to the current user:
// "agent: restrict <dir>: <cause>".
Error RestrictStateDir(const std::string& dir);
// PrepareStateDir unless dir can already be examined.
Error EnsureDir(const std::string& dir);

// ---------------------------------------------------------------------------
// Operations; dir is the control directory unless said otherwise.

// Writes pause.json {since: now, until} (with EnsureDir and sync). until
// must be zero or later than now: "agent: pause end is in the past".
Error Pause(const std::string& dir, Time now, Time until);
// Deletes pause.json: true when it was there.
Result<bool> Resume(const std::string& dir);

// What ReadPause found.
struct PauseRead {
  std::optional<PauseState> state;  // none when there is no pause file
  Error err;
};
// Reads pause.json. A file that cannot be read or decoded gives the error
// together with an empty (open-ended) state, so a caller that keeps the state
// pauses sharing.
PauseRead ReadPause(const std::string& dir);

// Validates (the error unchanged), then writes limits.json with sync.
Error WriteLimits(const std::string& dir, const LocalLimits& l);
// Reads limits.json: none when absent; read errors unchanged; then
// ParseLimits.
Result<std::optional<LocalLimits>> ReadLimits(const std::string& dir);
// Deletes limits.json: true when it was there.
Result<bool> ClearLimits(const std::string& dir);

// Reads status.json; every read error unchanged, not found included.
Result<Status> ReadStatus(const std::string& dir);
// The status of a service waiting to be paired ("unpaired" or "revoked"):
// everything else zero, no sync.
Error WriteWaitingStatus(const std::string& dir, std::string_view phase, std::string_view version, bool pairing_api,
                         Time now);

// 16 lower-case hexadecimal digits from 8 secure random bytes.
std::string NewRequestID();
// Checks the code and the consent, deletes any pair-result.json, writes
// pair-request.json with sync.
Error RequestPairing(const std::string& dir, const PairingRequest& req);
// Claims pair-request.json by renaming it to a private name in dir, then
// reads and deletes the claimed copy (also when it cannot be read, so a bad
// request is not retried forever); none when absent. A request written while
// one is being taken is kept for the next call. Steps for the hook:
// "claimed" (after the rename, before the read).
Result<std::optional<PairingRequest>> TakePairRequest(const std::string& dir, const StepHook& hook = {});
// Whether name is a request that TakePairRequest claimed: one left behind
// when its process died between the claim and the delete.
bool IsClaimedPairRequest(std::string_view name);
// Reads pair-result.json: none when absent.
Result<std::optional<PairingResult>> ReadPairResult(const std::string& dir);
// Writes pair-result.json with sync.
Error WritePairResult(const std::string& dir, const PairingResult& res);

}  // namespace corvane::control
