#include "update/slot.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <vector>

#include "core/file.h"
#include "core/quote.h"
#include "core/scope_exit.h"
#include "platform/install_slot.h"
#include "platform/program.h"
#include "update/client.h"
#include "update/version.h"

namespace corvane::update {

namespace fs = std::filesystem;

namespace {

// The largest release record read: an envelope around a manifest of at most
// kMaxManifestSize bytes, in base64, with its signatures.
constexpr size_t kMaxReleaseRecord = 2 * kMaxManifestSize;
// What the preflight run may print before the rest is dropped.
constexpr size_t kMaxPreflightOutput = 64 * 1024;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Removes a file whose absence is fine; other failures are ignored too: a
// leftover that cannot go now goes at the next install.
void removeQuietly(const std::string& path) { (void)RemoveFile(path); }

bool exists(const std::string& path) { return Lstat(path).ok(); }

// Paths are UTF-8 text. std::filesystem takes them as such only through
// char8_t: Windows would read a plain string in its ANSI code page.
fs::path toPath(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }
std::string fromPath(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

std::string exe(std::string_view name) { return std::string(name) + std::string(kExeSuffix); }

std::string trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

}  // namespace

Slot Slot::For(const std::string& stateDir) {
  std::error_code ec;
  fs::path abs = fs::absolute(toPath(stateDir), ec);
  if (ec) abs = toPath(stateDir);
  std::string clean = fromPath(abs.lexically_normal());
  while (clean.size() > 1 && (clean.back() == '/' || clean.back() == fs::path::preferred_separator)) clean.pop_back();
  Slot s;
  s.stateDir = clean;
  s.Dir = clean + "-bin";
  return s;
}

std::string Slot::Binary() const { return JoinPath(Dir, exe("agent")); }
std::string Slot::Previous() const { return JoinPath(Dir, exe("agent-previous")); }
std::string Slot::failed() const { return JoinPath(Dir, exe("agent-failed")); }
std::string Slot::release() const { return JoinPath(Dir, "agent-release.json"); }
std::string Slot::prevRelease() const { return JoinPath(Dir, "agent-previous-release.json"); }

namespace {

// The slot's protection: its 0700 bits here, its access list on Windows.
Error restrictSlotDir(const std::string& dir) { return platform::RestrictSlotDir(dir); }

// What an install cut short by a crash or a power loss leaves in the slot: a
// partial download or copy, a release record that never got its name.
bool isSlotLeftover(std::string_view name) {
  for (std::string_view prefix : {".download-", ".install-", "agent-release.json.new", ".agent-release.json.new.tmp-"}) {
    if (name.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

// Younger leftovers may belong to an install still in progress.
constexpr Duration kLeftoverAge = std::chrono::minutes(1);

}  // namespace

std::string Slot::lockPath() const { return JoinPath(Dir, kLockFile); }

Result<File> Slot::Lock(const Context& ctx) const { return LockFile(ctx, lockPath()); }

Error Slot::Prepare() const {
  if (Error err = MkdirAll(Dir, 0700)) return err;
  if (Error err = restrictSlotDir(Dir)) return Errorf("update: restrict {}: {}", Dir, err);
  // Best effort: what stays is only disk space, tried again next time.
  (void)RemoveStaleFiles(Dir, &isSlotLeftover, kLeftoverAge, Now());
  return {};
}

Error Slot::swapIn(const std::string& newExecutable, const std::string* envelope) const {
  const std::string releaseNew = release() + ".new";
  if (envelope != nullptr) {
    if (Error err = writeFile(releaseNew, *envelope)) return err;
  }
  ScopeExit removeNew([&] { removeQuietly(releaseNew); });

  // A file this process made in the slot goes to the slot's owner, as every
  // file of the slot belongs to it.
  if (Error err = platform::AdoptSlotFile(newExecutable, Dir)) return Wrap(err, "update: install");
  removeQuietly(Previous());
  removeQuietly(prevRelease());
  // The old executable and its record get their "previous" names (as second
  // names where the system allows, so that agent never stops naming an
  // executable).
  const bool hadAgent = exists(Binary());
  bool hadRelease = false;
  if (hadAgent) {
    if (Error err = platform::SetAside(Binary(), Previous())) return Wrap(err, "update: keep previous binary");
    Error err = platform::SetAside(release(), prevRelease());
    hadRelease = !err;
    if (err && !IsNotExist(err)) {
      platform::UndoSetAside(Binary(), Previous());
      return Wrap(err, "update: keep previous release");
    }
  }
  // An unsigned executable must not sit beside the record of another.
  if (envelope == nullptr) removeQuietly(release());
  if (Error err = RenameFile(newExecutable, Binary())) {
    // What was set aside goes back (where it got a second name, agent was
    // never moved and only that name goes).
    if (hadAgent) {
      platform::UndoSetAside(Binary(), Previous());
      if (hadRelease) platform::UndoSetAside(release(), prevRelease());
    }
    return Wrap(err, "update: install");
  }
  Error err;
  if (envelope != nullptr) err = RenameFile(releaseNew, release());
  // Best effort: a power loss before the entries reach the disk brings back
  // the old slot whole, which is as consistent as the new one.
  (void)SyncDir(Dir);
  return err;
}

Error Slot::Install(const std::string& newExecutable, std::string_view envelope) const {
  const std::string env(envelope);
  return swapIn(newExecutable, &env);
}

Error Slot::InstallUnsigned(const std::string& source) const {
  if (Error err = Prepare()) return err;
  auto lock = Lock(Context::Background());
  if (!lock.ok()) return lock.error();
  ScopeExit dropPrevious([&] { removeQuietly(Previous()); });
  // Everything but the executable and the lock goes: records, leftovers,
  // strays.
  std::error_code ec;
  for (fs::directory_iterator it(toPath(Dir), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == exe("agent") || it->path().filename() == kLockFile) continue;
    fs::remove_all(it->path(), ec);
    if (ec) break;
  }
  if (ec) return Errorf("update: clear {}: {}", Dir, Error::New(ec.message()));

  auto in = OpenFile(source);
  if (!in.ok()) return in.error();
  const std::string tmp = newTempPath(Dir, ".install-");
  auto created = CreateNewFile(tmp, 0600);
  if (!created.ok()) return created.error();
  File out = std::move(*created);
  ScopeExit removeTmp([&] {
    (void)out.Close();
    removeQuietly(tmp);
  });
  for (;;) {
    auto chunk = in->ReadAtMost(1 << 16);
    if (!chunk.ok()) return chunk.error();
    if (chunk->empty()) break;
    if (Error err = out.Write(*chunk)) return err;
  }
  if (Error err = out.Chmod(0755)) return err;
  if (Error err = out.Sync()) return err;
  if (Error err = out.Close()) return err;
  return swapIn(tmp, nullptr);
}

Error Slot::Rollback() const {
  removeQuietly(failed());
  // Without a previous executable there is nothing to go back to: the
  // current one stays, as a slot without any could not start at all.
  if (!exists(Previous())) return Errorf("update: no previous binary to restore in {}", Dir);
  // The failed executable gets a name of its own first: where it still runs,
  // it can be renamed but neither replaced nor deleted.
  const bool hadAgent = exists(Binary());
  if (hadAgent) {
    if (Error err = platform::SetAside(Binary(), failed())) return Wrap(err, "update: move failed binary aside");
  }
  removeQuietly(release());
  if (Error err = RenameFile(Previous(), Binary())) {
    if (hadAgent) platform::UndoSetAside(Binary(), failed());
    return Wrap(err, "update: restore previous binary");
  }
  Error err = RenameFile(prevRelease(), release());
  // A failed executable that still runs stays until the next rollback.
  removeQuietly(failed());
  (void)SyncDir(Dir);
  if (err && !IsNotExist(err)) return err;
  return {};
}

Result<std::string> Slot::Verify(const PublicKeys& keys) const {
  auto raw = ReadRegularFile(release(), kMaxReleaseRecord);
  if (!raw.ok()) return raw.error();
  auto m = openNoExpiry(*raw, keys);
  if (!m.ok()) return m.error();
  auto art = m->Platforms.find(Platform());
  if (art == m->Platforms.end()) return Errorf("update: release {} has no {} binary", m->Version, Platform());
  auto sum = FileSHA256(Binary());
  if (!sum.ok()) return sum.error();
  if (sum->second != art->second.Size || sum->first != art->second.SHA256) {
    return Errorf("update: {} does not match its signed release {}", Binary(), m->Version);
  }
  return m->Version;
}

std::optional<std::string> SlotStateDir(const std::string& executable) {
  fs::path p = toPath(executable);
  if (lower(fromPath(p.filename())) != lower(exe("agent"))) return std::nullopt;
  std::string dir = fromPath(p.parent_path());
  std::string dirName = fromPath(p.parent_path().filename());
  if (dirName.size() < 4 || lower(dirName.substr(dirName.size() - 4)) != "-bin") return std::nullopt;
  return dir.substr(0, dir.size() - 4);
}

Error writeFile(const std::string& path, std::string_view bytes) {
  fs::path p = toPath(path);
  return writeFileAtomic(fromPath(p.parent_path()), fromPath(p.filename()), bytes, 0600, true);
}

Error Preflight(const Context& ctx, const std::string& executable, const std::string& want) {
  // What runs is the file examined here, held open: an administrator's
  // install runs it with the administrator's rights, in a slot that the
  // service account may change.
  auto held = openControlFile(executable);
  if (!held.ok()) return Errorf("update: new binary does not run: {}", held.error());
  auto info = held->Stat();
  if (!info.ok()) return Errorf("update: new binary does not run: {}", info.error());
  // The executable run must be the one that was downloaded and checked.
  if (!platform::OnlyThisAccountMayChange(*info)) {
    return Errorf("update: new binary does not run: {} may be changed by another account", executable);
  }
  auto out = platform::RunOpenedProgram(ctx, *held, {executable, "version"}, kPreflightTimeout, kMaxPreflightOutput);
  if (!out.ok()) return Errorf("update: new binary does not run: {}", out.error());
  std::istringstream words(*out);
  std::string first, second;
  words >> first >> second;
  if (first != "agent" || !SameVersion(second, want)) {
    return Errorf("update: new binary reports {}, want version {}", Quote(trimSpace(*out)), want);
  }
  return {};
}

}  // namespace corvane::update
