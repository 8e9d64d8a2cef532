#include "control/files.h"

#include <openssl/rand.h>

#include <random>

#include "core/file.h"
#include "core/hex.h"
#include "platform/dirs.h"
#include "platform/self.h"

namespace corvane::control {

namespace {

const Error kEmptyStateDir = Error::New("agent: empty state directory");
const Error kPauseEndInPast = Error::New("agent: pause end is in the past");

constexpr size_t kMaxRequestIDBytes = 64;

}  // namespace

// ---------------------------------------------------------------------------
// Directories

Error RestrictStateDir(const std::string& dir) {
  if (Error err = platform::RestrictDir(dir)) return Errorf("agent: restrict {}: {}", dir, err);
  return {};
}

Error PrepareStateDir(const std::string& dir) {
  if (dir.empty()) return kEmptyStateDir;
  if (Error err = MkdirAll(dir, 0700)) return err;
  return RestrictStateDir(dir);
}

Error EnsureDir(const std::string& dir) {
  if (dir.empty()) return kEmptyStateDir;
  if (!Stat(dir).ok()) return PrepareStateDir(dir);
  return {};
}

// ---------------------------------------------------------------------------
// Operations

namespace {

// Deletes dir/name: true when it was there, false when it was not.
Result<bool> RemoveControlFile(const std::string& dir, std::string_view name) {
  Error err = RemoveFile(JoinPath(dir, name));
  if (!err) return true;
  if (IsNotExist(err)) return false;
  return err;
}

// Reads dir/name: none when it does not exist, read errors unchanged, then
// the file's decoder.
template <typename T>
Result<std::optional<T>> ReadOptional(const std::string& dir, std::string_view name,
                                      Result<T> (*parse)(std::string_view)) {
  auto data = readControlFile(dir, name);
  if (!data.ok()) {
    if (IsNotExist(data.error())) return std::optional<T>();
    return data.error();
  }
  auto rec = parse(*data);
  if (!rec.ok()) return rec.error();
  return std::optional<T>(std::move(*rec));
}

// A claimed request's name: private to the claim, in the same directory.
std::string claimedPrefix() { return "." + std::string(kPairRequestFile) + ".taken-"; }

}  // namespace

Error Pause(const std::string& dir, Time now, Time until) {
  if (!until.IsZero() && until <= now) return kPauseEndInPast;
  std::string json = EncodeJSON(PauseState{.Since = now, .Until = until});
  if (Error err = EnsureDir(dir)) return err;
  return writeControlFile(dir, kPauseFile, json, true);
}

Result<bool> Resume(const std::string& dir) { return RemoveControlFile(dir, kPauseFile); }

PauseRead ReadPause(const std::string& dir) {
  auto data = readControlFile(dir, kPauseFile);
  if (!data.ok()) {
    if (IsNotExist(data.error())) return {};
    return {PauseState{}, data.error()};
  }
  auto p = ParsePause(*data);
  if (!p.ok()) return {PauseState{}, p.error()};
  return {*p, {}};
}

Error WriteLimits(const std::string& dir, const LocalLimits& l) {
  if (Error err = l.Validate()) return err;
  return writeControlFile(dir, kLimitsFile, EncodeJSON(l), true);
}

Result<std::optional<LocalLimits>> ReadLimits(const std::string& dir) {
  return ReadOptional<LocalLimits>(dir, kLimitsFile, &ParseLimits);
}

Result<bool> ClearLimits(const std::string& dir) { return RemoveControlFile(dir, kLimitsFile); }

Result<Status> ReadStatus(const std::string& dir) {
  auto data = readControlFile(dir, kStatusFile);
  if (!data.ok()) return data.error();
  return ParseStatus(*data);
}

Error WriteWaitingStatus(const std::string& dir, std::string_view phase, std::string_view version, bool pairing_api,
                         Time now) {
  Status s;
  s.UpdatedAt = now;
  s.PID = platform::ProcessID();
  s.Version = std::string(version);
  s.Sharing = std::string(phase);
  s.Phase = std::string(phase);
  s.Schedule = "always";
  s.PairingAPI = pairing_api;
  return writeControlFile(dir, kStatusFile, EncodeJSON(s), false);
}

std::string NewRequestID() {
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The system's source behind the library failed; the kernel's is as good.
    std::random_device rd;
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  return HexLower(b, sizeof b);
}

Error RequestPairing(const std::string& dir, const PairingRequest& req) {
  if (auto code = NormalizePairingCode(req.Code); !code.ok()) return code.error();
  if (req.ConsentVersion.empty()) return kConsentRequired;
  (void)RemoveFile(JoinPath(dir, kPairResultFile));  // a stale answer must not look like the new one's
  return writeControlFile(dir, kPairRequestFile, EncodeJSON(req), true);
}

Result<std::optional<PairingRequest>> TakePairRequest(const std::string& dir, const StepHook& hook) {
  // Claimed first, by a rename to a name of our own: a request the desktop
  // writes after this point lands under the public name again and waits for
  // the next call, instead of being deleted unread.
  const std::string path = JoinPath(dir, kPairRequestFile);
  auto entry = Lstat(path);
  if (!entry.ok()) {
    if (IsNotExist(entry.error())) return std::optional<PairingRequest>();
    return entry.error();
  }
  if (!entry->IsRegular()) {
    // Never renamed or followed: a link or a pipe is removed (a directory
    // cannot be) and reported under the name the desktop wrote.
    if (!entry->IsDir()) (void)RemoveFile(path);
    return Errorf("{} is not a regular file", path);
  }
  const std::string claimed = claimedPrefix() + NewRequestID();
  if (Error err = RenameFile(path, JoinPath(dir, claimed))) {
    if (IsNotExist(err)) return std::optional<PairingRequest>();
    return err;
  }
  if (hook) hook("claimed");
  auto data = readControlFile(dir, claimed, kPairRequestFile);
  // Deleted whether or not it could be read, so a bad request is not
  // retried forever.
  Error removed = RemoveFile(JoinPath(dir, claimed));
  if (!data.ok()) return data.error();
  if (removed && !IsNotExist(removed)) return removed;
  auto req = ParsePairRequest(*data);
  if (!req.ok()) return req.error();
  if (req->ID.size() > kMaxRequestIDBytes) req->ID.resize(kMaxRequestIDBytes);
  return std::optional<PairingRequest>(std::move(*req));
}

bool IsClaimedPairRequest(std::string_view name) {
  const std::string prefix = claimedPrefix();
  return name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix;
}

Result<std::optional<PairingResult>> ReadPairResult(const std::string& dir) {
  return ReadOptional<PairingResult>(dir, kPairResultFile, &ParsePairResult);
}

Error WritePairResult(const std::string& dir, const PairingResult& res) {
  return writeControlFile(dir, kPairResultFile, EncodeJSON(res), true);
}

}  // namespace corvane::control
