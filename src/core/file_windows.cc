// The file primitives on Windows. Paths arrive as UTF-8 and go to the W calls
// as UTF-16, absolute and with the \\?\ prefix so that names past the old
// 260-character limit work. Every open shares read, write and delete, so
// that a reader never stops a writer's replace or a sweep's removal.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "core/file.h"
#include "core/file_os.h"
#include "core/scope_exit.h"

namespace corvane {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The path as the W calls take it. A \\?\ path is used verbatim, so it is
// made absolute and normalised first (separators, "." and "..") the way the
// system would have done for a short one. Device names ("NUL", "\\.\...")
// stay devices.
std::wstring SystemPath(const std::string& path) {
  std::wstring w = Widen(path);
  if (w.size() >= 4 && IsSeparator(w[0]) && IsSeparator(w[1]) && (w[2] == L'?' || w[2] == L'.') && IsSeparator(w[3])) {
    return w;
  }
  if (w.empty()) return w;
  DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return w;
  full.resize(n);
  if (full.rfind(L"\\\\.\\", 0) == 0 || full.rfind(L"\\\\?\\", 0) == 0) return full;
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// The POSIX error a Windows error stands for, 0 where there is none.
int ErrnoOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    default:
      return 0;
  }
}

Error WinPathError(std::string op, std::string path, DWORD code) {
  return Error::Make<PathError>(std::move(op), std::move(path), ErrnoOf(code), static_cast<uint32_t>(code));
}

Error LastWinPathError(std::string op, std::string path) {
  return WinPathError(std::move(op), std::move(path), ::GetLastError());
}

// The same failure, told as a failure of another step or path.
Error Retold(const Error& err, std::string op, std::string path) {
  const PathError* p = As<PathError>(err);
  if (p == nullptr) return err;
  return Error::Make<PathError>(std::move(op), std::move(path), p->errnum(), p->systemCode());
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (ok()) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE h_;
};

HANDLE Open(const std::string& path, DWORD access, DWORD disposition, DWORD flags) {
  return ::CreateFileW(SystemPath(path).c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
}

// 100-nanosecond ticks since 1601 as Unix nanoseconds.
int64_t UnixNanos(int64_t ticks) { return (ticks - 116444736000000000LL) * 100; }
int64_t UnixNanos(const FILETIME& ft) {
  return UnixNanos(static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime));
}

Result<FileInfo> InfoOf(HANDLE h, const std::string& path) {
  FileInfo fi;
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    // A device or a pipe: nothing a file primitive reads or writes.
    fi.mode = FileInfo::kCharDevice | 0666;
    return fi;
  }
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!::GetFileInformationByHandle(h, &bi)) return LastWinPathError("stat", path);
  fi.dev = bi.dwVolumeSerialNumber;
  fi.ino = (static_cast<uint64_t>(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow;
  if (bi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    fi.mode = FileInfo::kSymlink | 0777;
  } else if (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    fi.mode = FileInfo::kDir | 0777;
  } else {
    fi.mode = FileInfo::kRegular | ((bi.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666);
  }
  fi.size = static_cast<int64_t>((static_cast<uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow);
  fi.mtimeNs = UnixNanos(bi.ftLastWriteTime);
  // The change time covers the entry too (a rename, new attributes), as
  // POSIX's ctime does; a file system without one gives the write time.
  FILE_BASIC_INFO basic{};
  fi.ctimeNs = ::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) && basic.ChangeTime.QuadPart != 0
                   ? UnixNanos(basic.ChangeTime.QuadPart)
                   : fi.mtimeNs;
  return fi;
}

Result<FileInfo> StatPath(const std::string& path, bool follow, const char* op) {
  // Attributes only: such an open conflicts with no other opener. Backup
  // semantics lets a directory be opened.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  Handle h(Open(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, flags));
  if (!h.ok()) return LastWinPathError(op, path);
  auto info = InfoOf(h.get(), path);
  if (!info.ok()) return Retold(info.error(), op, path);
  return info;
}

// A File owning h; h is closed when that fails.
Result<File> Adopt(HANDLE h, const std::string& path, int flags) {
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return NewPathError("open", path, EMFILE);
  }
  return File(fd, path);
}

Result<File> OpenRead(const std::string& path, DWORD flags) {
  HANDLE h = Open(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags);
  if (h == INVALID_HANDLE_VALUE) return LastWinPathError("open", path);
  return Adopt(h, path, _O_RDONLY);
}

Time TimeOf(const FILETIME& ft) { return Time::FromUnixNanos(UnixNanos(ft)); }

}  // namespace

std::string ErrnoText(int errnum) {
  // The texts Linux gives, so that errors read the same on both systems; the
  // C runtime's own are older and differ.
  switch (errnum) {
    case EPERM: return "operation not permitted";
    case ENOENT: return "no such file or directory";
    case EIO: return "input/output error";
    case EBADF: return "bad file descriptor";
    case EACCES: return "permission denied";
    case EEXIST: return "file exists";
    case EXDEV: return "invalid cross-device link";
    case ENOTDIR: return "not a directory";
    case EISDIR: return "is a directory";
    case EINVAL: return "invalid argument";
    case EMFILE: return "too many open files";
    case ENOSPC: return "no space left on device";
    case EROFS: return "read-only file system";
    case ENAMETOOLONG: return "file name too long";
    case ENOTEMPTY: return "directory not empty";
    case ELOOP: return "too many levels of symbolic links";
    default: break;
  }
  std::string msg = std::error_code(errnum, std::generic_category()).message();
  if (msg.size() > 1 && std::isupper(static_cast<unsigned char>(msg[0])) &&
      std::islower(static_cast<unsigned char>(msg[1]))) {
    msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  }
  return msg;
}

std::string SystemErrorText(uint32_t code) {
  LPWSTR buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::string text = n > 0 ? Narrow(std::wstring_view(buf, n)) : "error " + std::to_string(code);
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' ')) {
    text.pop_back();
  }
  // Lower-case like the other error texts ("the process cannot access ...").
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error LastPathError(std::string op, std::string path) { return LastWinPathError(std::move(op), std::move(path)); }

namespace fileos {

Result<File> OpenForReading(const std::string& path, bool follow) {
  // A final link is opened as itself, and File::Stat reports it as a link.
  return OpenRead(path, follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
}

}  // namespace fileos

// NTFS journals directory entries, and a directory cannot be opened for
// flushing: the atomic replace asks for write-through instead.
Error SyncDir(const std::string&) { return {}; }

Result<FileInfo> Stat(const std::string& path) { return StatPath(path, true, "stat"); }

Result<FileInfo> Lstat(const std::string& path) { return StatPath(path, false, "lstat"); }

intptr_t File::handle() const { return fd_ < 0 ? -1 : ::_get_osfhandle(fd_); }

Result<FileInfo> File::Stat() const { return InfoOf(reinterpret_cast<HANDLE>(handle()), path_); }

Result<std::string> File::ReadAtMost(size_t max) {
  std::string out;
  char buf[16384];
  const HANDLE h = reinterpret_cast<HANDLE>(handle());
  while (out.size() < max) {
    DWORD want = static_cast<DWORD>(std::min(sizeof buf, max - out.size()));
    DWORD n = 0;
    if (!::ReadFile(h, buf, want, &n, nullptr)) {
      DWORD e = ::GetLastError();
      if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) break;
      return WinPathError("read", path_, e);
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Error File::Write(std::string_view data) {
  const HANDLE h = reinterpret_cast<HANDLE>(handle());
  while (!data.empty()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!::WriteFile(h, data.data(), want, &n, nullptr)) return LastWinPathError("write", path_);
    data.remove_prefix(n);
  }
  return {};
}

Error File::Sync() {
  if (!::FlushFileBuffers(reinterpret_cast<HANDLE>(handle()))) return LastWinPathError("sync", path_);
  return {};
}

// Windows has no permission bits: a new file takes its directory's access
// list, which is what decides who reads and replaces it.
Error File::Chmod(uint32_t) { return {}; }

Error File::Close() {
  if (fd_ < 0) return {};
  int fd = std::exchange(fd_, -1);
  // Closes the handle too; the descriptor is released whatever is reported.
  if (::_close(fd) != 0) return NewPathError("close", path_, errno);
  return {};
}

Result<File> OpenFile(const std::string& path) { return OpenRead(path, 0); }

Result<File> CreateNewFile(const std::string& path, uint32_t) {
  // Not following a link there: CREATE_NEW fails for any existing entry.
  HANDLE h = Open(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  if (h == INVALID_HANDLE_VALUE) return LastWinPathError("open", path);
  return Adopt(h, path, _O_RDWR);
}

// Access on Windows comes from the directory's access list, not from bits.
uint32_t ControlFileMode(const std::string&) { return 0600; }

namespace {

// FileRenameInfoEx and its flags, which the headers give only for newer
// _WIN32_WINNT values than the one the build targets.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;
struct RenameInfoEx {
  DWORD Flags;
  HANDLE RootDirectory;
  DWORD FileNameLength;
  WCHAR FileName[1];
};

// Renames from over to. First with POSIX semantics (Windows 10 1607 and
// later, on NTFS): that replaces the target even while readers hold it open
// (every open here shares delete), and they go on reading the old file.
// Where that is missing (an older system, FAT, Wine) MoveFileExW does it, but
// it refuses while the target is open: a reader holds a control file for the
// moment of one read, so the rename is tried again a few times, telling the
// hook "rename refused" before each wait.
Error ReplaceFile(const std::string& from, const std::string& to, bool sync, const StepHook& hook) {
  const std::wstring wfrom = SystemPath(from), wto = SystemPath(to);
  {
    Handle h(::CreateFileW(wfrom.c_str(), DELETE | (sync ? GENERIC_WRITE : 0), kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (h.ok()) {
      std::string buf(sizeof(RenameInfoEx) + wto.size() * sizeof(WCHAR), '\0');
      auto* info = reinterpret_cast<RenameInfoEx*>(buf.data());
      info->Flags = kRenameReplaceIfExists | kRenamePosixSemantics;
      info->FileNameLength = static_cast<DWORD>(wto.size() * sizeof(WCHAR));
      std::copy(wto.begin(), wto.end(), info->FileName);
      if (::SetFileInformationByHandle(h.get(), kFileRenameInfoEx, info, static_cast<DWORD>(buf.size()))) {
        // The rename is in the volume's log; flushing the file commits it.
        if (sync && !::FlushFileBuffers(h.get())) return LastWinPathError("sync", to);
        return {};
      }
    }
  }
  constexpr int kRetries = 20;  // about two seconds in all
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD e = ::GetLastError();
    const bool held = e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION;
    if (!held || attempt == kRetries) return WinPathError("rename", to, e);
    // A directory in the way refuses the same way, and for good.
    auto st = Lstat(to);
    if (!st.ok() || !st->IsRegular()) return WinPathError("rename", to, e);
    if (hook) hook("rename refused");
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * (attempt + 1)));
  }
}

}  // namespace

Error writeFileAtomic(const std::string& dir, std::string_view name, std::string_view data, uint32_t perm,
                      bool sync, const StepHook& hook) {
  auto step = [&hook](std::string_view s) {
    if (hook) hook(s);
  };
  const std::string target = JoinPath(dir, name);
  std::string tmp;
  File f;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = JoinPath(dir, fileos::TemporaryPrefix(name) + std::to_string(fileos::TemporarySuffix()));
    auto created = CreateNewFile(tmp, 0600);
    if (created.ok()) {
      f = std::move(*created);
      break;
    }
    const PathError* p = As<PathError>(created.error());
    // Errors name the target, not the temporary: its random name would make
    // every failure of a recurring write look new to the once-per-text logs.
    if (p == nullptr || p->errnum() != EEXIST || attempt == 9999) return Retold(created.error(), "open", target);
  }
  ScopeExit remove_tmp([&] {
    f.Close();
    ::DeleteFileW(SystemPath(tmp).c_str());
  });
  step("created");
  if (Error err = AdoptDirOwner(f, dir)) return err;
  (void)perm;  // no permission bits on Windows
  if (Error err = f.Write(data)) return Retold(err, "write", target);
  step("written");
  if (sync) {
    if (Error err = f.Sync()) return Retold(err, "sync", target);
    step("synced");
  }
  if (Error err = f.Close()) return Retold(err, "close", target);
  step("closed");

  if (Error err = ReplaceFile(tmp, target, sync, hook)) return err;
  remove_tmp.Dismiss();
  step("renamed");
  if (sync) {
    if (Error err = SyncDir(dir)) return err;
    step("directory synced");
  }
  return {};
}

TemporarySweep RemoveStaleFiles(const std::string& dir, const std::function<bool(std::string_view)>& match,
                                Duration minAge, Time now) {
  TemporarySweep out;
  const std::string path = dir.empty() ? "." : dir;
  std::wstring pattern = SystemPath(path);
  if (!pattern.empty() && !IsSeparator(pattern.back())) pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW e{};
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &e, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) out.err = WinPathError("open", path, code);
    return out;
  }
  auto fail = [&out](Error err) {
    if (!out.err) out.err = std::move(err);
  };
  do {
    const std::string entry = Narrow(e.cFileName);
    if (!match(entry)) continue;
    // Only a regular file: a link or a junction (a reparse point) is left
    // alone, and so is a directory. DeleteFileW removes a link itself, never
    // what it points to, should one take the name meanwhile.
    if (e.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    if (now - TimeOf(e.ftLastWriteTime) <= minAge) continue;
    const std::string full = JoinPath(dir, entry);
    if (!::DeleteFileW(SystemPath(full).c_str())) {
      DWORD code = ::GetLastError();
      // Gone meanwhile: its writer renamed it or another sweep removed it.
      if (code != ERROR_FILE_NOT_FOUND) fail(WinPathError("remove", full, code));
      continue;
    }
    out.removed.push_back(full);
  } while (::FindNextFileW(find, &e));
  if (DWORD code = ::GetLastError(); code != ERROR_NO_MORE_FILES) fail(WinPathError("read", path, code));
  ::FindClose(find);
  return out;
}

Error AdoptDirOwner(const File&, const std::string&) { return {}; }

Result<File> LockFile(const Context& ctx, const std::string& path) {
  // A link in its place is opened as itself, and refused below.
  HANDLE h = Open(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  if (h == INVALID_HANDLE_VALUE) return LastWinPathError("open", path);
  auto f = Adopt(h, path, _O_RDWR);
  if (!f.ok()) return f.error();
  auto info = f->Stat();
  if (!info.ok()) return info.error();
  if (!info->IsRegular()) return NewPathError("open", path, ELOOP);
  // Holders keep it for as long as a download takes: a short poll costs
  // nothing beside that, and ends the wait when ctx does.
  for (;;) {
    OVERLAPPED at{};
    if (::LockFileEx(reinterpret_cast<HANDLE>(f->handle()), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                     MAXDWORD, MAXDWORD, &at)) {
      return f;
    }
    DWORD code = ::GetLastError();
    if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING) return WinPathError("lock", path, code);
    if (!SleepFor(ctx, std::chrono::milliseconds(50))) return ctx.Err();
  }
}

Error MkdirAll(const std::string& path, uint32_t perm) {
  if (auto st = Stat(path); st.ok()) {
    if (st->IsDir()) return {};
    return NewPathError("mkdir", path, ENOTDIR);
  }
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  size_t end = path.size();
  while (end > 1 && sep(path[end - 1])) --end;
  size_t slash = path.find_last_of("/\\", end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t pend = slash;
    while (pend > 1 && sep(path[pend - 1])) --pend;
    // A drive ("C:") or the root of a share exists or cannot be made.
    const std::string parent = path.substr(0, pend);
    if (!(parent.size() == 2 && parent[1] == ':')) {
      if (Error err = MkdirAll(parent, perm)) return err;
    }
  }
  if (!::CreateDirectoryW(SystemPath(path).c_str(), nullptr)) {
    DWORD code = ::GetLastError();
    // Another process may have created it meanwhile.
    if (auto st = Stat(path); st.ok() && st->IsDir()) return {};
    return WinPathError("mkdir", path, code);
  }
  return {};
}

Error RemoveFile(const std::string& path) {
  if (::DeleteFileW(SystemPath(path).c_str())) return {};
  DWORD code = ::GetLastError();
  // What POSIX says of a directory, where Windows only refuses.
  if (code == ERROR_ACCESS_DENIED) {
    if (auto st = Lstat(path); st.ok() && st->IsDir()) return NewPathError("remove", path, EISDIR);
  }
  return WinPathError("remove", path, code);
}

Error RenameFile(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(SystemPath(from).c_str(), SystemPath(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return LastWinPathError("rename", from + " " + to);
  }
  return {};
}

}  // namespace corvane
