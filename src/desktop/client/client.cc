#include "desktop/client/client.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "control/files.h"
#include "core/file.h"
#include "device/identity.h"
#include "pairing/pairing.h"
#include "platform/control_dir.h"

namespace corvane::desktop::client {

const Error kNoPermission = Error::New("client: no permission to control the agent");

namespace {

// A status older than this is from an agent that stopped. Agents that write
// neither a phase nor a limits source write less often, and get longer.
constexpr Duration kStaleAfter = std::chrono::seconds(30);
constexpr Duration kStaleAfterOld = std::chrono::seconds(60);

// An action's error: a refusal for lack of permission also carries
// kNoPermission, so the app can tell the owner to join the group.
Error wrapPermission(const Error& err) {
  if (err && IsPermission(err)) return WrapBoth(kNoPermission, err);
  return err;
}

bool isDir(const std::string& path) {
  auto st = Stat(path);
  return st.ok() && st->IsDir();
}

PairResult failure(std::string_view code, std::string detail = {}) {
  PairResult r;
  r.Error = std::string(code);
  r.Detail = std::move(detail);
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Directories

Result<Dirs> LocateIn(const platform::EnvLookup& env, const platform::AgentDirs& layout,
                      const Result<std::string>& defaultStateDir) {
  Dirs set{env("CORVANE_AGENT_STATE_DIR"), env("CORVANE_AGENT_CONTROL_DIR")};
  if (!set.State.empty() || !set.Control.empty()) return set;

  if (isDir(layout.Control)) return Dirs{layout.State, layout.Control};
  if (!defaultStateDir.ok()) return defaultStateDir.error();
  // An agent set up without a control directory: its state directory is
  // read and written directly.
  if (Stat(*defaultStateDir).ok()) return Dirs{*defaultStateDir, ""};
  return Dirs{layout.State, layout.Control};
}

Result<Dirs> Locate(const platform::EnvLookup& env) {
  return LocateIn(env, platform::DefaultAgentDirs(env), device::DefaultStateDir());
}

platform::EnvLookup AppEnvironment() {
  return [](std::string_view name) -> std::string {
    if (name.starts_with("CORVANE_")) return "";
    return platform::Getenv(name);
  };
}

std::string EncodeJSON(const PairResult& r) { return EncodeRecord(r, JsonWriter::Style::kCompact); }

bool writable(const std::string& dir) {
  if (dir.empty()) return false;
  std::string path = JoinPath(dir, ".probe-XXXXXX");
  int fd = ::mkstemp(path.data());
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(path.c_str());
  return true;
}

// ---------------------------------------------------------------------------
// Reading

Time Client::now() const { return Now ? Now() : corvane::Now(); }

std::vector<std::string> Client::readList() const {
  std::vector<std::string> out;
  if (!Dirs.Control.empty()) out.push_back(Dirs.Control);
  if (!Dirs.State.empty() && Dirs.State != Dirs.Control) out.push_back(Dirs.State);
  return out;
}

const std::string& Client::writeDir() const { return Dirs.Control.empty() ? Dirs.State : Dirs.Control; }

bool Client::privateStateRefusal(const std::string& dir, const Error& err) const {
  return !Dirs.Control.empty() && dir == Dirs.State && IsPermission(err);
}

Result<control::Status> Client::readStatus() const {
  // The first error that is not "does not exist" wins; "does not exist"
  // gives way to any later error.
  Error chosen;
  for (const std::string& dir : readList()) {
    auto st = control::ReadStatus(dir);
    if (st.ok()) return st;
    if (privateStateRefusal(dir, st.error())) continue;
    if (!chosen || IsNotExist(chosen)) chosen = st.error();
  }
  if (!chosen) return NewPathError("open", JoinPath(writeDir(), control::kStatusFile), ENOENT);
  return chosen;
}

std::optional<control::PauseState> Client::readPause(Time now) const {
  std::optional<control::PauseState> best;
  for (const std::string& dir : readList()) {
    // A file that cannot be read comes with an open-ended state and counts
    // like any other: a damaged pause file shows as a pause until resumed.
    auto [state, err] = control::ReadPause(dir);
    if (privateStateRefusal(dir, err)) continue;
    if (!state || !state->Active(now)) continue;
    // Open-ended beats any end (and the later of two open-ended ones is
    // kept); of two ends the later wins, the first found on a tie.
    if (!best || state->Until.IsZero() || (!best->Until.IsZero() && state->Until > best->Until)) best = state;
  }
  return best;
}

Snapshot Client::Snapshot() const {
  client::Snapshot s;
  const Time t = now();

  auto status = readStatus();
  if (!status.ok()) {
    const Error& err = status.error();
    if (IsPermission(err)) {
      s.Agent = kNoAccess;
    } else if (IsNotExist(err)) {
      // An installed agent that has not written a status yet, or whose
      // status was removed.
      s.Agent = !Dirs.Control.empty() && isDir(Dirs.Control) ? kNotRunning : kNotInstalled;
    } else {
      s.Agent = kNotRunning;
      s.Error = err.Message();
    }
  } else {
    s.Status = std::move(*status);
    s.Age = t - s.Status->UpdatedAt;
    const bool writesOften = !s.Status->Local.Source.empty() || !s.Status->Phase.empty();
    // A negative age (the agent's clock ahead of ours) is not stale.
    if (s.Age > (writesOften ? kStaleAfter : kStaleAfterOld)) {
      s.Agent = kNotRunning;
    } else if (s.Status->Phase == kUnpaired) {
      s.Agent = kUnpaired;
    } else if (s.Status->Phase == kRevoked) {
      s.Agent = kRevoked;
    } else {
      s.Agent = kRunning;
    }
  }

  s.Pause = readPause(t);

  auto limits = control::ReadLimits(writeDir());
  if (limits.ok()) {
    s.Limits = std::move(*limits);
  } else if (IsPermission(limits.error())) {
    s.LimitsUnreadable = true;
  } else {
    s.LimitsInvalid = true;
    if (s.Error.empty()) s.Error = limits.error().Message();
  }
  if (!Dirs.Control.empty()) s.Group = platform::DirGroupName(Dirs.Control);

  s.CanControl = writable(writeDir());
  return s;
}

// ---------------------------------------------------------------------------
// Actions

Error Client::Pause(Time until) const { return wrapPermission(control::Pause(writeDir(), now(), until)); }

Error Client::Resume() const {
  for (const std::string& dir : readList()) {
    auto removed = control::Resume(dir);
    if (removed.ok() || privateStateRefusal(dir, removed.error())) continue;
    return wrapPermission(removed.error());
  }
  return {};
}

Error Client::SaveLimits(control::LocalLimits limits) const {
  limits.UpdatedAt = Time::FromUnix(absl::ToUnixSeconds(now().ToAbsl()));
  return wrapPermission(control::WriteLimits(writeDir(), limits));
}

Error Client::ResetLimits() const {
  auto removed = control::ClearLimits(writeDir());
  return removed.ok() ? Error() : wrapPermission(removed.error());
}

// ---------------------------------------------------------------------------
// Pairing

PairResult Client::Pair(const Context& ctx, std::string_view code, std::string_view consentVersion,
                        std::string_view lang, std::string_view pairAPI) const {
  auto normal = control::NormalizePairingCode(code);
  if (!normal.ok()) return failure(kInvalidCode);
  if (consentVersion != control::kConsentVersion) return failure(kConsentRequired);

  const client::Snapshot snap = Snapshot();
  if (snap.Agent == kUnpaired || snap.Agent == kRevoked) {
    // An agent runs and waits to be paired.
    if (!snap.CanControl) return failure(kNoAccess);
    if (!snap.Status->PairingAPI) return failure(kUnavailable);
    return requestPairing(ctx, *normal, lang);
  }
  if (snap.Agent == kRunning) return failure(kAlreadyPaired);
  if (Dirs.Control.empty() && writable(Dirs.State)) return pairDirect(ctx, *normal, consentVersion, pairAPI);
  return failure(snap.Agent == kNoAccess ? kNoAccess : kNoAgent);
}

PairResult Client::requestPairing(const Context& ctx, const std::string& code, std::string_view lang) const {
  const std::string& dir = writeDir();
  control::PairingRequest req{
      .ID = control::NewRequestID(),
      .Code = code,
      .ConsentVersion = std::string(control::kConsentVersion),
      .Lang = std::string(lang),
      .RequestedAt = now(),
  };
  // Removes an earlier answer first, so a stale one is never taken for this.
  if (Error err = control::RequestPairing(dir, req)) {
    if (IsPermission(err)) return failure(kNoAccess);
    return failure(kFailed, err.Message());
  }

  using steady = std::chrono::steady_clock;
  const Duration wait = PairWait > Duration::zero() ? PairWait : kDefaultPairWait;
  const Duration poll = PairPoll > Duration::zero() ? PairPoll : kDefaultPairPoll;
  auto deadline = steady::now() + wait;
  if (auto parent = ctx.GetDeadline()) deadline = std::min(deadline, *parent);
  for (;;) {
    // A missing, unreadable or foreign answer is no answer yet.
    auto res = control::ReadPairResult(dir);
    if (res.ok() && *res && (*res)->ID == req.ID) {
      const control::PairingResult& r = **res;
      PairResult out;
      out.OK = r.OK;
      out.DeviceID = r.DeviceID;
      out.Error = r.Error;
      out.Detail = r.Message;
      out.RetryAfterSec = r.RetryAfterSec;
      return out;
    }
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - steady::now());
    SleepFor(ctx, std::clamp<std::chrono::nanoseconds>(left, std::chrono::nanoseconds(0), poll));
    if (ctx.Done() || steady::now() >= deadline) break;
  }
  // Nobody waits for the answer any more: the agent must not act on it.
  (void)RemoveFile(JoinPath(dir, control::kPairRequestFile));
  return failure(kTimeout);
}

PairResult Client::pairDirect(const Context& ctx, const std::string& code, std::string_view consentVersion,
                              std::string_view pairAPI) const {
  // What the pairing service is told as the agent's version.
  constexpr std::string_view kDesktopVersion = "desktop";
  auto id = pairing::Pair(ctx, pairAPI, code, Dirs.State, consentVersion, kDesktopVersion, false, HTTPClient);
  if (id.ok()) {
    PairResult r;
    r.OK = true;
    r.DeviceID = id->DeviceID;
    return r;
  }
  pairing::ErrorCode ec = pairing::PairingErrorCode(id.error());
  PairResult r = failure(ec.code, id.error().Message());
  if (ec.code == "rate_limited") r.RetryAfterSec = ec.retryAfterSec;
  return r;
}

}  // namespace corvane::desktop::client
