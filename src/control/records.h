// The records of the control-directory files, each with its one key table
// (core/json_record.h) from which both the writer and the reader work.
//
//   pause.json         PauseState      desktop, `pause`        -> agent, desktop, `status`
//   limits.json        LocalLimits     desktop or by hand      -> agent, desktop
//   status.json        Status          agent, waiting service  -> desktop, `status`, agent start-up
//   pair-request.json  PairingRequest  desktop                 -> the service (deletes it as it reads)
//   pair-result.json   PairingResult   the service             -> desktop (deleted by the next request)
//
// Readers are lenient: unknown keys are ignored and absent keys stay zero.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/limits.h"
#include "core/error.h"
#include "core/instant.h"
#include "core/json_record.h"
#include "core/result.h"

namespace corvane::control {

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

// pause.json.
struct PauseState {
  Time Since;  // when the pause began
  Time Until;  // zero: until further notice

  // Paused at now: until is zero or later than now.
  bool Active(Time now) const { return Until.IsZero() || now < Until; }
  bool operator==(const PauseState&) const = default;

  template <typename V, typename Self>
  static void Keys(V& v, Self& r) {
    v("since", r.Since);
    v("until", r.Until, Omit::kEmpty);
  }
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

  template <typename V, typename Self>
  static void Keys(V& v, Self& r) {
    v("period_start", r.PeriodStart);
    v("period_end", r.PeriodEnd);
    v("used_bytes", r.UsedBytes);
    v("cap_bytes", r.CapBytes);
  }
};

// Today, from local midnight.
struct Day {
  Time Start;
  int64_t UsedBytes = 0;
  bool operator==(const Day&) const = default;

  template <typename V, typename Self>
  static void Keys(V& v, Self& r) {
    v("start", r.Start);
    v("used_bytes", r.UsedBytes);
  }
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

  template <typename V, typename Self>
  static void Keys(V& v, Self& r) {
    v("source", r.Source);
    v("max_mbps", r.MaxMbps);
    v("monthly_gb", r.MonthlyGB);
    v("monthly_reset_day", r.MonthlyResetDay);
    v("schedule", r.Schedule);
  }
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

  template <typename V, typename Self>
  static void Keys(V& v, Self& r) {
    v("max_mbps", r.MaxMbps);
    v("max_streams", r.MaxStreams);
    v("monthly_gb", r.MonthlyGB);
    v("monthly_reset_day", r.MonthlyResetDay);
    v("schedule", r.Schedule);
    v("paused", r.Paused);
    v("schedule_error", r.ScheduleError, Omit::kEmpty);
    v("updated_at", r.UpdatedAt, Omit::kEmpty);
  }
};

// Where each effective limit came from: "none", "local", "portal" or "both".
struct LimitSources {
  std::string Bandwidth;
  std::string Streams;
  std::string Monthly;
  std::string Schedule;
  bool operator==(const LimitSources&) const = default;

  template <typename V, typename Self>
  static void Keys(V& v, Self& r) {
    v("bandwidth", r.Bandwidth);
    v("streams", r.Streams);
    v("monthly", r.Monthly);
    v("schedule", r.Schedule);
  }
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

  template <typename V, typename Self>
  static void Keys(V& v, Self& r) {
    v("public_ip", r.PublicIP, Omit::kEmpty);
    v("country", r.Country, Omit::kEmpty);
    v("city", r.City, Omit::kEmpty);
    v("isp", r.ISP, Omit::kEmpty);
    v("asn", r.ASN, Omit::kEmpty);
    v("updated_at", r.UpdatedAt, Omit::kEmpty);
  }
};

// The self-updater's state.
struct UpdateInfo {
  bool Auto = false;
  std::string Off;  // why self-update is off
  Time LastCheck;
  std::string Result;   // "up_to_date", "installed", "check_failed" or "install_failed"
  std::string Version;  // the version installed, with "installed"
  bool operator==(const UpdateInfo&) const = default;

  template <typename V, typename Self>
  static void Keys(V& v, Self& r) {
    v("auto", r.Auto);
    v("off", r.Off, Omit::kEmpty);
    v("last_check", r.LastCheck, Omit::kEmpty);
    v("result", r.Result, Omit::kEmpty);
    v("version", r.Version, Omit::kEmpty);
  }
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

  template <typename V, typename Self>
  static void Keys(V& v, Self& r) {
    v("updated_at", r.UpdatedAt);
    v("pid", r.PID);
    v("version", r.Version);
    v("connected", r.Connected);
    v("device_id", r.DeviceID, Omit::kEmpty);
    v("sharing", r.Sharing);
    v("sharing_changes_at", r.SharingChangesAt, Omit::kEmpty);
    v("active_streams", r.ActiveStreams);
    v("max_streams", r.MaxStreams);
    v("max_bytes_per_sec", r.MaxBytesPerSec);
    v("schedule", r.Schedule);
    v("monthly", r.Monthly);
    v("phase", r.Phase, Omit::kEmpty);
    v("connected_since", r.ConnectedSince, Omit::kEmpty);
    v("last_pong_at", r.LastPongAt, Omit::kEmpty);
    v("rate_bytes_per_sec", r.RateBytesPerSec);
    v("today", r.Today);
    v("local_limits", r.Local);
    v("portal_limits", r.Portal, Omit::kAbsent);
    v("limit_sources", r.Sources);
    v("peer", r.Peer, Omit::kAbsent);
    v("limits_error", r.LimitsError, Omit::kEmpty);
    v("pause_error", r.PauseError, Omit::kEmpty);
    v("pairing_api", r.PairingAPI, Omit::kEmpty);
    v("update", r.Update, Omit::kAbsent);
  }
};

// pair-request.json.
struct PairingRequest {
  std::string ID;    // from NewRequestID; readers keep at most 64 bytes
  std::string Code;  // as the owner typed it
  std::string ConsentVersion;
  std::string Lang;  // language of the consent text shown
  Time RequestedAt;
  bool operator==(const PairingRequest&) const = default;

  template <typename V, typename Self>
  static void Keys(V& v, Self& r) {
    v("id", r.ID);
    v("code", r.Code);
    v("consent_version", r.ConsentVersion);
    v("lang", r.Lang, Omit::kEmpty);
    v("requested_at", r.RequestedAt);
  }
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

  template <typename V, typename Self>
  static void Keys(V& v, Self& r) {
    v("id", r.ID);
    v("ok", r.OK);
    v("device_id", r.DeviceID, Omit::kEmpty);
    v("error", r.Error, Omit::kEmpty);
    v("message", r.Message, Omit::kEmpty);
    v("retry_after_sec", r.RetryAfterSec, Omit::kEmpty);
    v("finished_at", r.FinishedAt);
  }
};

// The records as their files hold them: keys in order, the omission rules
// of each key, two-space indentation and a final newline.
std::string EncodeJSON(const PauseState& p);
std::string EncodeJSON(const LocalLimits& l);
std::string EncodeJSON(const Status& s);
std::string EncodeJSON(const PairingRequest& r);
std::string EncodeJSON(const PairingResult& r);

// Decoding of the files; errors read "agent: <file>: <cause>". An empty file
// is not a record and fails like any other text that does not decode.
Result<PauseState> ParsePause(std::string_view data);
Result<Status> ParseStatus(std::string_view data);
Result<PairingRequest> ParsePairRequest(std::string_view data);
Result<PairingResult> ParsePairResult(std::string_view data);

}  // namespace corvane::control
