#include "update/slot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <vector>

#include "core/file.h"
#include "core/quote.h"
#include "core/scope_exit.h"
#include "platform/dirs.h"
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
void removeQuietly(const std::string& path) { ::unlink(path.c_str()); }

Error linkFile(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return NewPathError("link", from + " " + to, errno);
  return {};
}

bool exists(const std::string& path) { return Lstat(path).ok(); }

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
  fs::path abs = fs::absolute(stateDir, ec);
  if (ec) abs = stateDir;
  std::string clean = abs.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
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

// The slot's protection here is its 0700 bits, set on the directory that was
// examined. Its owner stays: an administrator's `agent update apply` must not
// take the slot away from the service account that owns it; once systemd has
// started the service, the slot is that account's directory behind the
// service manager's link. An older installation's slot, root's with 0755,
// keeps its bits: the unit's user must still reach the copy it runs there.
Error restrictSlotDir(const std::string& dir) {
  const std::string real = platform::ManagedDirTarget(dir).value_or(dir);
  int fd = ::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return NewPathError("open", dir, errno);
  File f(fd, dir);
  auto info = f.Stat();
  if (!info.ok()) return info.error();
  const bool rootsSlot = info->uid == 0 && info->Perm() == 0755;
  if (info->Perm() != 0700 && !rootsSlot && ::fchmod(fd, 0700) != 0) return NewPathError("chmod", dir, errno);
  return f.Close();
}

// A file this process made in the slot goes to the slot's owner, as every
// file of the slot belongs to it (AdoptDirOwner). Only a regular file with
// one name, which is what a download or a copy is, is handed over.
Error adoptSlotFile(const std::string& path, const std::string& dir) {
  if (::geteuid() != 0) return {};  // only the superuser hands files over
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return {};  // nothing to hand over: the rename says so
  if (fd < 0) return NewPathError("open", path, errno);
  File f(fd, path);
  struct stat st;
  if (::fstat(fd, &st) != 0) return NewPathError("stat", path, errno);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return Errorf("{} is not a file this install made", path);
  if (Error err = AdoptDirOwner(f, dir)) return err;
  return f.Close();
}

// Whether only this process's account may change the file: the executable
// a preflight runs must be the one that was downloaded and checked.
bool ownedAndClosed(const FileInfo& fi) { return fi.uid == ::geteuid() && (fi.Perm() & 022) == 0; }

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

  if (Error err = adoptSlotFile(newExecutable, Dir)) return Wrap(err, "update: install");
  removeQuietly(Previous());
  removeQuietly(prevRelease());
  // The old executable and its record get their "previous" names as second
  // names, so that agent never stops naming an executable.
  const bool hadAgent = exists(Binary());
  if (hadAgent) {
    if (Error err = linkFile(Binary(), Previous())) return Wrap(err, "update: keep previous binary");
    if (Error err = linkFile(release(), prevRelease()); err && !IsNotExist(err)) {
      removeQuietly(Previous());
      return Wrap(err, "update: keep previous release");
    }
  }
  // An unsigned executable must not sit beside the record of another.
  if (envelope == nullptr) removeQuietly(release());
  if (Error err = RenameFile(newExecutable, Binary())) {
    // agent is untouched; only the second names go again.
    if (hadAgent) {
      removeQuietly(Previous());
      removeQuietly(prevRelease());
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
  for (fs::directory_iterator it(Dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == exe("agent") || it->path().filename() == kLockFile) continue;
    fs::remove_all(it->path(), ec);
    if (ec) break;
  }
  if (ec) return Errorf("update: clear {}: {}", Dir, Error::New(ec.message()));

  auto in = OpenFile(source);
  if (!in.ok()) return in.error();
  const std::string tmp = newTempPath(Dir, ".install-");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return NewPathError("open", tmp, errno);
  File out(fd, tmp);
  ScopeExit removeTmp([&] {
    out.Close();
    removeQuietly(tmp);
  });
  Error werr;
  for (;;) {
    auto chunk = in->ReadAtMost(1 << 16);
    if (!chunk.ok()) return chunk.error();
    if (chunk->empty()) break;
    for (size_t off = 0; off < chunk->size() && !werr;) {
      ssize_t n = ::write(fd, chunk->data() + off, chunk->size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) werr = NewPathError("write", tmp, errno);
      else off += static_cast<size_t>(n);
    }
    if (werr) return werr;
  }
  if (::fchmod(fd, 0755) != 0) return NewPathError("chmod", tmp, errno);
  if (::fsync(fd) != 0) return NewPathError("sync", tmp, errno);
  if (Error err = out.Close()) return err;
  return swapIn(tmp, nullptr);
}

Error Slot::Rollback() const {
  removeQuietly(failed());
  // Without a previous executable there is nothing to go back to: the
  // current one stays, as a slot without any could not start at all.
  if (!exists(Previous())) return Errorf("update: no previous binary to restore in {}", Dir);
  removeQuietly(release());
  if (Error err = RenameFile(Previous(), Binary())) return Wrap(err, "update: restore previous binary");
  Error err = RenameFile(prevRelease(), release());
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
  fs::path p(executable);
  if (lower(p.filename().string()) != lower(exe("agent"))) return std::nullopt;
  std::string dir = p.parent_path().string();
  std::string dirName = p.parent_path().filename().string();
  if (dirName.size() < 4 || lower(dirName.substr(dirName.size() - 4)) != "-bin") return std::nullopt;
  return dir.substr(0, dir.size() - 4);
}

Error writeFile(const std::string& path, std::string_view bytes) {
  fs::path p(path);
  return writeFileAtomic(p.parent_path().string(), p.filename().string(), bytes, 0600, true);
}

Error Preflight(const Context& ctx, const std::string& executable, const std::string& want) {
  // What runs is the file examined here, held open: an administrator's
  // install runs it with the administrator's rights, in a slot that the
  // service account may change.
  auto held = openControlFile(executable);
  if (!held.ok()) return Errorf("update: new binary does not run: {}", held.error());
  auto info = held->Stat();
  if (!info.ok()) return Errorf("update: new binary does not run: {}", info.error());
  if (!ownedAndClosed(*info)) {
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
