// The file primitives on Linux and macOS.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/file.h"
#include "core/file_os.h"
#include "core/scope_exit.h"

namespace corvane {

// Implements the file primitives directly on POSIX calls, turning a failed call into an error that
// carries the operation, a path and errno. A descriptor is handed to a File right after it is
// opened, so early returns close it; the directory sweep gives its descriptor to a DIR stream
// instead. The atomic writer ties the pieces together: it creates a temporary, adopts the
// directory's owner, writes, closes and renames, and syncs file and directory on request. The
// stale sweep clears what an interrupted writer left. The assertion below lets st_mode be copied
// unchanged into FileInfo, whose type constants must equal the system's.
static_assert(FileInfo::kTypeMask == S_IFMT && FileInfo::kRegular == S_IFREG && FileInfo::kDir == S_IFDIR &&
              FileInfo::kSymlink == S_IFLNK && FileInfo::kCharDevice == S_IFCHR);

// Only a capital followed by a small letter is lowered: "No such file" becomes "no such file",
// while "I/O error" stays because its second character is a slash.
std::string ErrnoText(int errnum) {
  std::string msg = std::error_code(errnum, std::generic_category()).message();
  // The system's texts read "No such file or directory"; error texts here are
  // lower-case ("I/O error" keeps its capitals).
  if (msg.size() > 1 && std::isupper(static_cast<unsigned char>(msg[0])) &&
      std::islower(static_cast<unsigned char>(msg[1]))) {
    msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  }
  return msg;
}

// POSIX has no codes beside errno.
std::string SystemErrorText(uint32_t code) { return ErrnoText(static_cast<int>(code)); }

// Reads errno at the moment of the call, so it must come before anything else that could overwrite
// errno.
Error LastPathError(std::string op, std::string path) { return NewPathError(std::move(op), std::move(path), errno); }

namespace {

FileInfo InfoOf(const struct stat& st) {
  FileInfo fi;
  fi.dev = static_cast<uint64_t>(st.st_dev);
  fi.ino = static_cast<uint64_t>(st.st_ino);
  fi.mode = static_cast<uint32_t>(st.st_mode);
  fi.uid = static_cast<uint32_t>(st.st_uid);
  fi.gid = static_cast<uint32_t>(st.st_gid);
  fi.size = static_cast<int64_t>(st.st_size);
  // Seconds are widened to 64 bits before the multiplication: 5 s and 7 ns give 5000000007.
  fi.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  fi.ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return fi;
}

}  // namespace

namespace fileos {

// O_NONBLOCK makes the open of a named pipe return at once instead of waiting for a writer, which
// lets the caller examine the descriptor and refuse it. O_NOFOLLOW concerns the last path
// component alone; links among the parent directories are still followed.
Result<File> OpenForReading(const std::string& path, bool follow) {
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (!follow) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return NewPathError("open", path, errno);
  return File(fd, path);
}

}  // namespace fileos

Error SyncDir(const std::string& dir) {
  const std::string path = dir.empty() ? "." : dir;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return NewPathError("open", path, errno);
  File f(fd, path);
  if (::fsync(fd) != 0) return NewPathError("sync", path, errno);
  return f.Close();
}

Result<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return NewPathError("stat", path, errno);
  return InfoOf(st);
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return NewPathError("lstat", path, errno);
  return InfoOf(st);
}

intptr_t File::handle() const { return fd_; }

// Asks the descriptor, not the path, so the answer describes the file that was opened even if its
// name has since been given to another.
Result<FileInfo> File::Stat() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return NewPathError("stat", path_, errno);
  return InfoOf(st);
}

// A read may return less than asked, so it loops until end of file or max: with max 20000 a long
// file is asked for 16384 bytes, then 3616. A result of exactly max bytes does not tell whether
// more follow; a caller that must know has to ask for one byte more.
Result<std::string> File::ReadAtMost(size_t max) {
  std::string out;
  char buf[16384];
  while (out.size() < max) {
    size_t want = std::min(sizeof buf, max - out.size());
    ssize_t n = ::read(fd_, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewPathError("read", path_, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A write may take only part of the data, so off advances by what was accepted and the rest is
// offered again. After an error, part of the data may already be in the file.
Error File::Write(std::string_view data) {
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewPathError("write", path_, errno);
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

Error File::Sync() {
  if (::fsync(fd_) != 0) return NewPathError("sync", path_, errno);
  return {};
}

Error File::Chmod(uint32_t perm) {
  if (::fchmod(fd_, static_cast<mode_t>(perm & 07777)) != 0) return NewPathError("chmod", path_, errno);
  return {};
}

// The member is set to -1 before the close, so a second Close or the destructor cannot close a
// number the system has meanwhile given to another file.
Error File::Close() {
  if (fd_ < 0) return {};
  int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close reports an error, so it is
  // never retried.
  if (::close(fd) != 0 && errno != EINTR) return NewPathError("close", path_, errno);
  return {};
}

// Without O_NONBLOCK, opening a named pipe here waits for a writer, unlike in OpenForReading.
Result<File> OpenFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NewPathError("open", path, errno);
  return Result<File>(File(fd, path));
}

Result<File> CreateNewFile(const std::string& path, uint32_t perm) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(perm));
  if (fd < 0) return NewPathError("open", path, errno);
  return Result<File>(File(fd, path));
}

uint32_t ControlFileMode(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return 0600;
  // All four bits must be set: a directory of mode 02770 gives 0660, while 0770 or 02750 gives
  // 0600.
  const mode_t shared = S_ISGID | S_IRWXG;
  return S_ISDIR(st.st_mode) && (st.st_mode & shared) == shared ? 0660 : 0600;
}

Error writeFileAtomic(const std::string& dir, std::string_view name, std::string_view data, uint32_t perm,
                      bool sync, const StepHook& hook) {
  auto step = [&hook](std::string_view s) {
    if (hook) hook(s);
  };
  const std::string target = JoinPath(dir, name);
  std::string tmp;
  int fd = -1;
  // Only a name collision is worth another suffix; any other error ends the loop at once and is
  // reported below.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = JoinPath(dir, fileos::TemporaryPrefix(name) + std::to_string(fileos::TemporarySuffix()));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  // Errors name the target, not the temporary: its random name would make
  // every failure of a recurring write look new to the once-per-text logs.
  if (fd < 0) return NewPathError("open", target, errno);
  File f(fd, target);
  // Covers each early return from here to the rename. Declared after f, it runs while f still
  // exists, and its Close does nothing if f was closed already.
  ScopeExit remove_tmp([&] {
    f.Close();
    ::unlink(tmp.c_str());
  });
  step("created");
  // The owner changes while the mode is still 0600, so the bits in perm are granted only once the
  // right owner and group are in place.
  if (Error err = AdoptDirOwner(f, dir)) return err;

  (void)f.Chmod(perm);  // failure ignored: the file is 0600 already
  if (Error err = f.Write(data)) return err;
  step("written");
  if (sync) {
    if (Error err = f.Sync()) return err;
    step("synced");
  }
  if (Error err = f.Close()) return err;
  step("closed");

  if (::rename(tmp.c_str(), target.c_str()) != 0) return NewPathError("rename", target, errno);
  // After the rename the temporary name is no longer ours, so it must not be unlinked. An error
  // from the directory sync below is returned although the target already holds the new data.
  remove_tmp.Dismiss();
  step("renamed");
  if (sync) {
    // The rename itself lives in the directory; without this a power loss
    // can bring back the old file after we reported the new one written.
    if (Error err = SyncDir(dir)) return err;
    step("directory synced");
  }
  return {};
}

TemporarySweep RemoveStaleFiles(const std::string& dir, const std::function<bool(std::string_view)>& match,
                                Duration minAge, Time now) {
  TemporarySweep out;
  const std::string path = dir.empty() ? "." : dir;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) out.err = NewPathError("open", path, errno);
    return out;
  }
  // On success the stream owns fd, which stays usable for fstatat and unlinkat until closedir; on
  // failure fd is still ours to close.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    out.err = NewPathError("open", path, errno);
    ::close(fd);
    return out;
  }
  auto fail = [&out](Error err) {
    if (!out.err) out.err = std::move(err);
  };
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) fail(NewPathError("read", path, errno));
      break;
    }
    const std::string_view entry = e->d_name;
    if (!match(entry)) continue;
    // Examined and removed relative to the directory, without following a
    // link: unlinkat removes a link itself, never what it points to.
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) fail(NewPathError("stat", JoinPath(dir, entry), errno));
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;  // not one writeFileAtomic made
    const Time modified = Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    // A file exactly minAge old is kept, and so is one stamped in the future, whose age comes out
    // negative.
    if (now - modified <= minAge) continue;
    if (::unlinkat(fd, e->d_name, 0) != 0) {
      // Gone meanwhile: its writer renamed it or another sweep removed it.
      if (errno != ENOENT) fail(NewPathError("remove", JoinPath(dir, entry), errno));
      continue;
    }
    out.removed.push_back(JoinPath(dir, entry));
  }
  ::closedir(d);  // closes fd too
  return out;
}

// Tests the effective user, and changes owner and group through the descriptor, so a swapped name
// cannot redirect the change.
Error AdoptDirOwner(const File& f, const std::string& dir) {
  if (::geteuid() != 0) return {};
  struct stat st;
  if (::stat(dir.empty() ? "." : dir.c_str(), &st) != 0) return NewPathError("stat", dir, errno);
  if (st.st_uid == 0) return {};
  if (::fchown(f.fd(), st.st_uid, st.st_gid) != 0) return NewPathError("chown", f.path(), errno);
  return {};
}

Result<File> LockFile(const Context& ctx, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return NewPathError("open", path, errno);
  File f(fd, path);
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (Error err = AdoptDirOwner(f, dir)) return err;
  // Holders keep it for as long as a download takes: a short poll costs
  // nothing beside that, and ends the wait when ctx does.
  for (;;) {
    // flock locks belong to the open file, not the process, so a second LockFile in this process
    // waits too. Closing the returned File releases the lock; the lock file itself stays on disk.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return f;
    if (errno != EWOULDBLOCK && errno != EINTR) return NewPathError("lock", path, errno);
    if (!SleepFor(ctx, std::chrono::milliseconds(50))) return ctx.Err();
  }
}

// Creates parents first by calling itself on the path cut before its last component. For "/a/b//"
// end stops at 4, the slash is found at 2 and the parent is "/a"; for "/a" the slash is at 0,
// which ends the recursion.
Error MkdirAll(const std::string& path, uint32_t perm) {
  if (auto st = Stat(path); st.ok()) {
    if (st->IsDir()) return {};
    return NewPathError("mkdir", path, ENOTDIR);
  }
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t pend = slash;
    while (pend > 1 && path[pend - 1] == '/') --pend;
    if (Error err = MkdirAll(path.substr(0, pend), perm)) return err;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(perm)) != 0) {
    // Saved because the Stat below may overwrite errno.
    int e = errno;
    // Another process may have created it meanwhile.
    if (auto st = Stat(path); st.ok() && st->IsDir()) return {};
    return NewPathError("mkdir", path, e);
  }
  return {};
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return NewPathError("remove", path, errno);
  return {};
}

Error RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return NewPathError("rename", from + " " + to, errno);
  return {};
}

}  // namespace corvane
