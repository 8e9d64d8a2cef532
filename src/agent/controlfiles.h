// The control-directory files: the only channel between the owner's desktop
// app and the agent. Each file is one JSON record, replaced whole by rename
// and read through the safe open of core/file.h.
//
//   pause.json         PauseState      desktop, `pause`        -> agent, desktop, `status`
//   limits.json        LocalLimits     desktop or by hand      -> agent, desktop
//   status.json        Status          agent, waiting service  -> desktop, `status`, agent start-up
//   pair-request.json  PairingRequest  desktop                 -> the service (deletes it as it reads)
//   pair-result.json   PairingResult   the service             -> desktop (deleted by the next request)
//
// Readers are lenient: unknown keys are ignored and absent keys stay zero.
// The operations keep no state and may be called from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/local_limits.h"
#include "core/error.h"
#include "core/instant.h"
#include "core/result.h"

namespace corvane::agent {

inline constexpr std::string_view kPauseFile = "pause.json";
inline constexpr std::string_view kLimitsFile = "limits.json";
inline constexpr std::string_view kStatusFile = "status.json";
inline constexpr std::string_view kPairRequestFile = "pair-request.json";
inline constexpr std::string_view kPairResultFile = "pair-result.json";

// The consent text version the owner accepts before pairing.
inline constexpr std::string_view kConsentVersion = "agent-v1";

// "the pairing code has 8 letters or digits"
extern const Error kBadPairingCode;
// "agent: pairing requires the owner's consent"
extern const Error kConsentRequired;

// Trims surrounding white space, deletes spaces and "-", upper-cases; the
// result must be 8 characters A-Z or 0-9, else kBadPairingCode.
Result<std::string> NormalizePairingCode(std::string_view code);

// ---------------------------------------------------------------------------
// Lenient JSON reading.

// Reads the keys of one JSON object: unknown keys are ignored, an absent key
// or null leaves the field as it is, a value of the wrong type is an error
// naming the key. The first error is kept and later reads do nothing.
class JsonFields {
 public:
  using Fill = std::function<void(JsonFields&)>;

  // Parses text as one JSON value, which must be an object (null reads as an
  // object without keys), and lets fill read its keys. Returns the first
  // syntax or type error.
  static Error Decode(std::string_view text, const Fill& fill);

  void Read(std::string_view key, std::string& out);
  void Read(std::string_view key, bool& out);
  void Read(std::string_view key, int64_t& out);
  void Read(std::string_view key, int& out);
  void Read(std::string_view key, uint64_t& out);
  void Read(std::string_view key, double& out);
  void Read(std::string_view key, Time& out);
  // Absent or null leaves these empty; any other value sets them.
  void Read(std::string_view key, std::optional<double>& out);
  void Read(std::string_view key, std::optional<int>& out);
  void Read(std::string_view key, std::optional<std::vector<std::string>>& out);
  // A nested object.
  void Object(std::string_view key, const Fill& fill);
  // A nested object that may be absent: present and not null sets out.
  template <typename T>
  void Object(std::string_view key, std::optional<T>& out, const std::function<void(JsonFields&, T&)>& fill) {
    if (!Present(key)) return;
    T value{};
    Object(key, [&](JsonFields& f) { fill(f, value); });
    if (err_->ok()) out = std::move(value);
  }

 private:
  JsonFields(const nlohmann::json* obj, Error* err, std::string prefix)
      : obj_(obj), err_(err), prefix_(std::move(prefix)) {}
  // The value of key when present and not null, and no error yet.
  const nlohmann::json* Find(std::string_view key) const;
  bool Present(std::string_view key) const { return Find(key) != nullptr; }
  void Fail(std::string_view key, std::string_view want, const nlohmann::json& got);
  std::string Name(std::string_view key) const;

  const nlohmann::json* obj_;
  Error* err_;
  std::string prefix_;
};

// ---------------------------------------------------------------------------
// Records.

// pause.json.
struct PauseState {
  Time Since;  // when the pause began
  Time Until;  // zero: until further notice

  // Paused at now: until is zero or later than now.
  bool Active(Time now) const { return Until.IsZero() || now < Until; }
  bool operator==(const PauseState&) const = default;
};
// No pause file: not paused.
inline bool Active(const std::optional<PauseState>& p, Time now) { return p && p->Active(now); }

// The current monthly period.
struct Month {
  Time PeriodStart;
  Time PeriodEnd;  // start of the next period
  int64_t UsedBytes = 0;
  int64_t CapBytes = 0;  // effective cap, 0 = none
  bool operator==(const Month&) const = default;
};

// Today, from local midnight.
struct Day {
  Time Start;
  int64_t UsedBytes = 0;
  bool operator==(const Day&) const = default;
};

// The local side of the limits as status.json shows it.
struct LimitsView {
  std::string Source;  // "file" when limits.json is in force, else "config"
  double MaxMbps = 0;
  double MonthlyGB = 0;
  int MonthlyResetDay = 0;
  // [] when always, ["never"] for a never schedule; absent is written null.
  std::optional<std::vector<std::string>> Schedule;
  bool operator==(const LimitsView&) const = default;
};

// The limits the partner portal sent through the edge.
struct PortalLimitsView {
  double MaxMbps = 0;
  int64_t MaxStreams = 0;
  double MonthlyGB = 0;
  int MonthlyResetDay = 0;  // 0 when the portal sent none
  std::optional<std::vector<std::string>> Schedule;
  bool Paused = false;
  std::string ScheduleError;  // the portal's schedule could not be parsed and is ignored
  Time UpdatedAt;             // when these settings arrived
  bool operator==(const PortalLimitsView&) const = default;
};

// Where each effective limit came from: "none", "local", "portal" or "both".
struct LimitSources {
  std::string Bandwidth;
  std::string Streams;
  std::string Monthly;
  std::string Schedule;
  bool operator==(const LimitSources&) const = default;
};

// What the edge reports about the device's internet side.
struct PeerView {
  std::string PublicIP;
  std::string Country;
  std::string City;
  std::string ISP;
  uint64_t ASN = 0;
  Time UpdatedAt;
  bool operator==(const PeerView&) const = default;
};

// The self-updater's state.
struct UpdateInfo {
  bool Auto = false;
  std::string Off;  // why self-update is off
  Time LastCheck;
  std::string Result;   // "up_to_date", "installed", "check_failed" or "install_failed"
  std::string Version;  // the version installed, with "installed"
  bool operator==(const UpdateInfo&) const = default;
};

// status.json.
struct Status {
  Time UpdatedAt;
  int64_t PID = 0;
  std::string Version;
  bool Connected = false;
  std::string DeviceID;
  // "active", "paused", "off_schedule", "data_cap"; or the waiting
  // service's phase, "unpaired" or "revoked".
  std::string Sharing;
  Time SharingChangesAt;
  int64_t ActiveStreams = 0;
  int64_t MaxStreams = 0;
  int64_t MaxBytesPerSec = 0;
  std::string Schedule;  // "always", "never" or the entries joined with "; "
  Month Monthly;
  std::string Phase;  // set only by a service waiting to be paired
  Time ConnectedSince;
  Time LastPongAt;
  int64_t RateBytesPerSec = 0;
  Day Today;
  LimitsView Local;
  std::optional<PortalLimitsView> Portal;  // until the edge has sent settings
  LimitSources Sources;
  std::optional<PeerView> Peer;  // until the edge has reported the public address
  std::string LimitsError;
  std::string PauseError;
  bool PairingAPI = false;
  std::optional<UpdateInfo> Update;  // when the agent has an updater
  bool operator==(const Status&) const = default;
};

// pair-request.json.
struct PairingRequest {
  std::string ID;    // from NewRequestID; readers keep at most 64 bytes
  std::string Code;  // as the owner typed it
  std::string ConsentVersion;
  std::string Lang;  // language of the consent text shown
  Time RequestedAt;
  bool operator==(const PairingRequest&) const = default;
};

// pair-result.json.
struct PairingResult {
  std::string ID;  // of the request answered
  bool OK = false;
  std::string DeviceID;  // set on success
  // "invalid_code", "code_rejected", "rate_limited", "already_paired",
  // "consent_required", "network_error", "api_error", "failed",
  // "stale_request" or "unavailable".
  std::string Error;
  std::string Message;  // for the owner
  int64_t RetryAfterSec = 0;
  Time FinishedAt;
  bool operator==(const PairingResult&) const = default;
};

// The records as their files hold them: keys in order, the omission rules
// of each key, two-space indentation and a final newline.
std::string EncodeJSON(const PauseState& p);
std::string EncodeJSON(const LocalLimits& l);
std::string EncodeJSON(const Status& s);
std::string EncodeJSON(const PairingRequest& r);
std::string EncodeJSON(const PairingResult& r);

// Decoding of the files; errors read "agent: <file>: <cause>".
Result<PauseState> parsePause(std::string_view data);
Result<Status> parseStatus(std::string_view data);
Result<PairingRequest> parsePairRequest(std::string_view data);
Result<PairingResult> parsePairResult(std::string_view data);

// ---------------------------------------------------------------------------
// Directories.

// Creates dir and its parents (0700) and makes it private (restrictDir).
// An empty path: "agent: empty state directory".
Error PrepareStateDir(const std::string& dir);
// Makes an existing directory private to the current user:
// "agent: restrict <dir>: <cause>".
Error restrictDir(const std::string& dir);
// PrepareStateDir unless dir can already be examined.
Error ensureDir(const std::string& dir);

// ---------------------------------------------------------------------------
// Operations; dir is the control directory unless said otherwise.

// Writes pause.json {since: now, until} (with ensureDir and sync). until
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
// parseLimits.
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
// Reads and deletes pair-request.json (also when it cannot be read, so a bad
// request is not retried forever); none when absent.
Result<std::optional<PairingRequest>> TakePairRequest(const std::string& dir);
// Reads pair-result.json: none when absent.
Result<std::optional<PairingResult>> ReadPairResult(const std::string& dir);
// Writes pair-result.json with sync.
Error WritePairResult(const std::string& dir, const PairingResult& res);

}  // namespace corvane::agent
