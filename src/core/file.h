// File primitives for the small files the agent and the desktop exchange and
// for the agent's private state: a safe open that follows no final link and
// accepts only the regular file it examined, a bounded read, and an atomic
// replace by rename so a reader sees the old or the new file, never a mix.
//
// The bodies are per system: file_posix.cc (Linux and macOS) and
// file_windows.cc, which takes the same UTF-8 paths and gives the same error
// texts where a Windows error has a POSIX counterpart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/instant.h"
#include "core/result.h"

namespace corvane {

// The largest control file a reader accepts.
inline constexpr size_t kMaxControlFileSize = 65536;

// A failed system call on a path: "open /x/pause.json: no such file or
// directory". The not-found case stays recognisable (IsNotExist).
// On Windows the system's own code is kept (systemCode) beside the POSIX
// error it stands for; one without a POSIX counterpart (errnum 0) reads as the
// system's text for it.
class PathError final : public ErrorNode {
 public:
  PathError(std::string op, std::string path, int errnum, uint32_t systemCode = 0)
      : op_(std::move(op)), path_(std::move(path)), errnum_(errnum), systemCode_(systemCode) {}
  std::string Text() const override;
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  int errnum() const { return errnum_; }
  uint32_t systemCode() const { return systemCode_; }

 private:
  std::string op_;
  std::string path_;
  int errnum_;
  uint32_t systemCode_;
};

Error NewPathError(std::string op, std::string path, int errnum);

// The error of the system call that just failed in this thread (errno; on
// Windows GetLastError, as the errno it stands for where there is one).
Error LastPathError(std::string op, std::string path);

// The system's text for errnum, lower-case: "no such file or directory".
std::string ErrnoText(int errnum);

// The system's text for one of its own error codes (Windows: FormatMessage).
std::string SystemErrorText(uint32_t code);

// Whether err (or what it wraps) is a system error saying the file does not
// exist, or that access was refused.
bool IsNotExist(const Error& err);
bool IsPermission(const Error& err);

// dir + "/" + name; just name when dir is empty.
std::string JoinPath(std::string_view dir, std::string_view name);

// What Stat and Lstat report.
struct FileInfo {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint32_t mode = 0;  // type and permission bits as POSIX's st_mode holds them
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;  // last change of the content, Unix nanoseconds
  int64_t ctimeNs = 0;  // last change of the content or the entry

  // The type bits of mode, with POSIX's values on every system. Windows
  // reports a reparse point (a symbolic link, a junction) as a link, and
  // anything but a file or a directory on disk (a device, a pipe) as a
  // character device.
  static constexpr uint32_t kTypeMask = 0170000;
  static constexpr uint32_t kRegular = 0100000;
  static constexpr uint32_t kDir = 0040000;
  static constexpr uint32_t kSymlink = 0120000;
  static constexpr uint32_t kCharDevice = 0020000;

  bool operator==(const FileInfo&) const = default;
  bool IsRegular() const;
  bool IsDir() const;
  bool IsSymlink() const;
  uint32_t Perm() const { return mode & 07777; }
};

Result<FileInfo> Stat(const std::string& path);   // follows links
Result<FileInfo> Lstat(const std::string& path);  // the entry itself

// An open file descriptor, closed when the File goes away. On Windows it is a
// C runtime descriptor over the system's handle (handle() gives it), so the
// callers' code is the same everywhere.
class File {
 public:
  File() = default;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The system's handle: the descriptor itself on POSIX, the HANDLE (as an
  // integer) on Windows.
  intptr_t handle() const;
  const std::string& path() const { return path_; }

  Result<FileInfo> Stat() const;
  // Reads until the end of the file or until max bytes have come.
  Result<std::string> ReadAtMost(size_t max);
  // Writes all of data.
  Error Write(std::string_view data);
  // Flushes the file's data to disk (fsync; FlushFileBuffers).
  Error Sync();
  // Sets the permission bits exactly. Windows has none: access there comes
  // from the directory's access list, which the file inherits, so this does
  // nothing.
  Error Chmod(uint32_t perm);
  Error Close();

 private:
  int fd_ = -1;
  std::string path_;
};

// What ReadCache remembers of a file: its entry around the last read.
struct FileStamp {
  std::optional<FileInfo> info;  // none: the entry is missing
  int64_t readAt = 0;            // when the read began, Unix nanoseconds

  // The entry at path at the instant now; none when it cannot be examined.
  static std::optional<FileStamp> Take(const std::string& path, Time now);
  // Whether the file, found as `now`, still holds what was read under this
  // stamp.
  bool Holds(const FileStamp& now) const;
};

// Hands out what reading a file gave last time for as long as the file has
// not changed since, so a poll that finds it as it was costs one lstat
// instead of an open, a read and a parse. The file is taken as unchanged
// when its entry is missing now as it was around the last read, or is the
// same entry (device, inode, type, size, modification and change times) as
// before and after that read, with those times at least a second older than
// the read: a change made in the same tick of the file system's clock as the
// read would not show in them. Anything else (an entry that cannot be
// examined, a file written moments before) is read again.
template <typename T>
class ReadCache {
 public:
  // clock is the clock the file system stamps files with: the system's.
  explicit ReadCache(Clock clock = Now) : clock_(std::move(clock)) {}

  // read() reads the file at path (however the caller reads it).
  template <typename Read>
  const T& Get(const std::string& path, Read read) {
    std::optional<FileStamp> before = FileStamp::Take(path, clock_());
    if (value_ && before && last_ && last_->Holds(*before)) return *value_;
    value_ = read();
    std::optional<FileStamp> after = FileStamp::Take(path, clock_());
    last_.reset();
    if (before && after && before->info == after->info) last_ = FileStamp{after->info, before->readAt};
    return *value_;
  }

 private:
  Clock clock_;
  std::optional<T> value_;
  std::optional<FileStamp> last_;
};

// Opens a file read-only (following links), as an ordinary open does.
Result<File> OpenFile(const std::string& path);

// Creates path for writing, failing when anything (a file, a link) has that
// name already; perm as with writeFileAtomic (before the umask here).
Result<File> CreateNewFile(const std::string& path, uint32_t perm);

// Called by a primitive after each of its steps with the step's name; tests
// use it to stop a process between two steps, or to change the file system
// at that point. Empty in production.
using StepHook = std::function<void(std::string_view step)>;

// Opens path read-only, refusing a final symbolic link, anything but a regular
// file, and a file that was swapped between the check and the open. Steps for
// the hook: "examined" (after the check, before the open).
Result<File> openControlFile(const std::string& path, const StepHook& hook = {});

// Reads dir/name through openControlFile, at most kMaxControlFileSize bytes;
// a larger file is an error ("agent: <shownAs, else name> is larger than
// 65536 bytes"), a missing one the system's not-found error.
Result<std::string> readControlFile(const std::string& dir, std::string_view name, std::string_view shownAs = {});

// Reads a whole file that a user names (a configuration, a CA or a token
// file). Links are followed, as such files often are links, but only a
// regular file is read: a named pipe or a device is refused without being
// read or blocking, and so is a file larger than max bytes. Errors name the
// path: the system's error as "open <path>: ...", "open <path>: not a
// regular file", "read <path>: larger than <max> bytes".
Result<std::string> ReadRegularFile(const std::string& path, size_t max);

// The permission bits of a control file written into dir: 0660 when dir is
// shared with a group (set-group-id and group rwx, as the installed control
// directory is), so the service and the owner's group can read and replace
// each other's files whatever their umask; 0600 everywhere else.
uint32_t ControlFileMode(const std::string& dir);

// Writes an encoded record (ending in its newline) as dir/name with
// ControlFileMode(dir), atomically.
Error writeControlFile(const std::string& dir, std::string_view name, std::string_view json, bool sync);

// Replaces dir/name with data by writing a temporary file in dir and renaming
// it over the target. perm is applied exactly (the umask does not narrow it).
// With sync, the data is flushed before the rename and the directory after
// it, so the new file survives a power loss. The temporary file never
// outlives the call, except when the process itself dies. Steps for the hook:
// "created", "written", "synced" (with sync), "closed", "renamed",
// "directory synced" (with sync); on Windows also "rename refused" before
// each new try of a rename that a reader holding the target open refused
// (where the system cannot replace an open file).
Error writeFileAtomic(const std::string& dir, std::string_view name, std::string_view data, uint32_t perm,
                      bool sync, const StepHook& hook = {});

// What RemoveStaleTemporaries did: the paths it removed, and the first
// failure (the sweep goes on past it).
struct TemporarySweep {
  std::vector<std::string> removed;
  Error err;
};

// Removes the temporary files that writeFileAtomic left in dir for any of
// names when its process died mid-write (".<name>.tmp-<number>"), those last
// modified more than minAge before now: a younger one may belong to a write
// still in progress, by this process or another. Only regular files are
// removed; a link of that name is neither followed nor removed. A missing dir
// has nothing to remove.
TemporarySweep RemoveStaleTemporaries(const std::string& dir, const std::vector<std::string_view>& names,
                                      Duration minAge, Time now);

// The same sweep for the regular files of dir whose names match: for a
// writer with temporary names of its own.
TemporarySweep RemoveStaleFiles(const std::string& dir, const std::function<bool(std::string_view)>& match,
                                Duration minAge, Time now);

// Gives f, a file this process has just created in dir, to dir's owner when
// this process runs as the superuser and dir belongs to another account:
// what an administrator's command writes into a service's own directory
// (its state directory, its install slot) must stay readable and
// replaceable by the service, as if the service had written it. Anywhere
// else it does nothing. writeFileAtomic does this for every file it writes.
// Windows needs nothing of the kind: a new file inherits its directory's
// access list, which already lets the service read and replace it.
Error AdoptDirOwner(const File& f, const std::string& dir);

// Takes an exclusive lock on path, a lock file created when missing (0600,
// given to its directory's owner as AdoptDirOwner does), and holds it until
// the returned File is closed. While another holder (another process, or
// another File of this one) has it, waits until ctx ends, which gives ctx's
// error.
Result<File> LockFile(const Context& ctx, const std::string& path);

// Creates path and any missing parents with perm (before the umask); an
// existing directory is fine.
Error MkdirAll(const std::string& path, uint32_t perm);

// Deletes a file (not a directory).
Error RemoveFile(const std::string& path);

// Renames from over to.
Error RenameFile(const std::string& from, const std::string& to);

// Flushes a directory's entries (the renames and removals in it) to disk.
// Windows cannot open a directory for that, nor needs to: its file system
// journals the entries, and the atomic replace asks for write-through.
Error SyncDir(const std::string& dir);

}  // namespace corvane
