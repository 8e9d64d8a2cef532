// The desktop app's only door to the agent: it finds the agent's directories,
// reads a picture of the agent from the files there (a Snapshot), and acts by
// writing or removing control files. It never talks to the agent's process.
//
// A Client keeps no state between calls and its fields are set once, so it
// is used from the polling task and the page's calls at the same time without
// a lock; the agent's replace-by-rename writes keep every read whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/limits.h"
#include "control/records.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/instant.h"
#include "core/json_record.h"
#include "core/result.h"
#include "pairing/client.h"
#include "platform/desktop.h"

namespace corvane::desktop::client {

// The agent's situation, as Snapshot classifies it.
inline constexpr std::string_view kNotInstalled = "not_installed";
inline constexpr std::string_view kNotRunning = "not_running";
inline constexpr std::string_view kNoAccess = "no_access";
inline constexpr std::string_view kUnpaired = "unpaired";
inline constexpr std::string_view kRevoked = "revoked";
inline constexpr std::string_view kRunning = "running";

// "client: no permission to control the agent". An action that fails for
// lack of permission returns an error that is both this and the system's
// error, reading "client: no permission to control the agent: <cause>".
extern const Error kNoPermission;

struct Dirs {
  std::string State;    // the agent's state directory; may be empty
  std::string Control;  // the shared control directory; empty: State serves
  bool operator==(const Dirs&) const = default;
};

// The agent's directories: CORVANE_AGENT_STATE_DIR and
// CORVANE_AGENT_CONTROL_DIR when either is set; else the default control
// directory and state directory when the control directory exists; else the
// default state directory alone when it exists (an agent set up without a
// control directory); else both defaults, although neither exists.
Result<Dirs> Locate(const platform::EnvLookup& env);
// Locate over a given default layout and default state directory.
Result<Dirs> LocateIn(const platform::EnvLookup& env, const platform::AgentDirs& layout,
                      const Result<std::string>& defaultStateDir);
// The real environment with every CORVANE_ variable hidden: the app itself
// always uses the default layout.
platform::EnvLookup AppEnvironment();

// One reading of the agent's files.
struct Snapshot {
  std::string Agent;                      // one of the states above
  std::optional<control::Status> Status;  // the status file, when it could be read
  Duration Age{0};                        // now minus the status's updated_at; 0 without one
  std::optional<control::PauseState> Pause;   // the pause in force
  std::optional<control::LocalLimits> Limits;  // the owner's limits file, when present and valid
  bool CanControl = false;                     // the user can create files in the write directory
  std::string Error;  // a file that could be read but not parsed or validated
  // The owner's limits file is there but unusable: it cannot be read for
  // lack of permission (nor can the folder it would be in), or it does not
  // parse or validate.
  bool LimitsUnreadable = false;
  bool LimitsInvalid = false;
  // The group that owns the control directory, whose members may control
  // the agent; "" when there is none or it cannot be told.
  std::string Group;
};

// Pairing answers (beside those of the pairing client and the agent).
inline constexpr std::string_view kInvalidCode = "invalid_code";
inline constexpr std::string_view kConsentRequired = "consent_required";
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kAlreadyPaired = "already_paired";
inline constexpr std::string_view kNoAgent = "no_agent";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kTimeout = "timeout";

// The answer of Pair, sent to the page.
struct PairResult {
  bool OK = false;
  std::string DeviceID;
  std::string Error;   // an error code
  std::string Detail;  // for people, from the agent or the pairing service
  int64_t RetryAfterSec = 0;
  bool operator==(const PairResult&) const = default;

  template <typename V, typename Self>
  static void Keys(V& v, Self& r) {
    v("ok", r.OK);
    v("deviceId", r.DeviceID, Omit::kEmpty);
    v("error", r.Error, Omit::kEmpty);
    v("detail", r.Detail, Omit::kEmpty);
    v("retryAfterSec", r.RetryAfterSec, Omit::kEmpty);
  }
};
// Compact JSON for the page.
std::string EncodeJSON(const PairResult& r);

class Client {
 public:
  // How long Pair waits for the agent's answer, and how often it looks.
  static constexpr Duration kDefaultPairWait = std::chrono::seconds(45);
  static constexpr Duration kDefaultPairPoll = std::chrono::milliseconds(250);

  client::Dirs Dirs;
  Clock Now;                // unset: the system clock
  Duration PairWait{0};     // 0 or less: kDefaultPairWait
  Duration PairPoll{0};     // 0 or less: kDefaultPairPoll
  // For pairing without an agent; unset: the pairing client's own default.
  std::optional<pairing::APIClient> HTTPClient;

  // Reads the agent's files; never fails.
  client::Snapshot Snapshot() const;

  // Pauses until the given end (the zero time: until resumed).
  Error Pause(Time until) const;
  // Removes the pause files of both directories.
  Error Resume() const;
  // Writes the owner's limits, stamped with the current second.
  Error SaveLimits(control::LocalLimits limits) const;
  // Removes the owner's limits file; the configuration applies again.
  Error ResetLimits() const;

  // Pairs the device: through the waiting agent when one runs, directly with
  // the pairing API at pairAPI when no agent runs and no control directory
  // exists. consentVersion must be the one the owner accepted; lang is the
  // app's language.
  PairResult Pair(const Context& ctx, std::string_view code, std::string_view consentVersion, std::string_view lang,
                  std::string_view pairAPI) const;

 private:
  Time now() const;
  // Control, then State; no empty entry and no repeat.
  std::vector<std::string> readList() const;
  // Control when set, else State.
  const std::string& writeDir() const;
  // Whether err, met in dir, is the state directory's refusal while a
  // control directory exists (the state directory is normally private).
  bool privateStateRefusal(const std::string& dir, const Error& err) const;
  Result<control::Status> readStatus() const;
  std::optional<control::PauseState> readPause(Time now) const;
  PairResult requestPairing(const Context& ctx, const std::string& code, std::string_view lang) const;
  PairResult pairDirect(const Context& ctx, const std::string& code, std::string_view consentVersion,
                        std::string_view pairAPI) const;
};

// Whether the current user can create a file in dir: a probe file
// (".probe-" and a random part) is created and removed.
bool writable(const std::string& dir);

}  // namespace corvane::desktop::client
