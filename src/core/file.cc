// The part of the file primitives that is the same on every system; the
// system calls are in file_posix.cc and file_windows.cc.
#include "core/file.h"

#include <algorithm>
#include <cerrno>
#include <random>
#include <utility>

#include "core/file_os.h"

namespace corvane {

std::string PathError::Text() const {
  return op_ + " " + path_ + ": " + (errnum_ == 0 && systemCode_ != 0 ? SystemErrorText(systemCode_) : ErrnoText(errnum_));
}

Error NewPathError(std::string op, std::string path, int errnum) {
  return Error::Make<PathError>(std::move(op), std::move(path), errnum);
}

bool IsNotExist(const Error& err) {
  const PathError* p = As<PathError>(err);
  return p != nullptr && p->errnum() == ENOENT;
}

bool IsPermission(const Error& err) {
  const PathError* p = As<PathError>(err);
  return p != nullptr && (p->errnum() == EACCES || p->errnum() == EPERM);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

bool FileInfo::IsRegular() const { return (mode & kTypeMask) == kRegular; }
bool FileInfo::IsDir() const { return (mode & kTypeMask) == kDir; }
bool FileInfo::IsSymlink() const { return (mode & kTypeMask) == kSymlink; }

namespace fileos {

std::string TemporaryPrefix(std::string_view name) { return "." + std::string(name) + ".tmp-"; }

// Temporary names need to differ, not to be secret: the exclusive creation
// makes them safe whatever the name.
uint32_t TemporarySuffix() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint32_t>(gen());
}

}  // namespace fileos

namespace {

bool IsTemporaryOf(std::string_view entry, std::string_view name) {
  const std::string prefix = fileos::TemporaryPrefix(name);
  if (entry.size() <= prefix.size() || entry.substr(0, prefix.size()) != prefix) return false;
  std::string_view number = entry.substr(prefix.size());
  return number.size() <= 10 &&  // a uint32
         std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<FileStamp> FileStamp::Take(const std::string& path, Time now) {
  FileStamp s;
  s.readAt = now.UnixNano();
  auto info = Lstat(path);
  if (info.ok()) {
    s.info = *info;
  } else if (!IsNotExist(info.error())) {
    return std::nullopt;
  }
  return s;
}

bool FileStamp::Holds(const FileStamp& now) const {
  if (info != now.info) return false;
  if (!info) return true;  // missing then and now
  // Far enough behind the read that a later change shows in the times.
  constexpr int64_t kSettled = 1'000'000'000;
  return info->mtimeNs <= readAt - kSettled && info->ctimeNs <= readAt - kSettled;
}

File::File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

File::~File() { Close(); }

Result<File> openControlFile(const std::string& path, const StepHook& hook) {
  // The writers of these files replace them by rename, so a file can change
  // between the check and the open without anything being wrong; looking
  // again a few times keeps that from reading as an error.
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto before = Lstat(path);
    if (!before.ok()) return before.error();
    if (!before->IsRegular()) return Errorf("{} is not a regular file", path);
    if (hook) hook("examined");
    // Not following refuses a link put in its place meanwhile; a named pipe
    // put there does not block the open until the check below refuses it.
    auto f = fileos::OpenForReading(path, /*follow=*/false);
    if (!f.ok()) {
      const PathError* p = As<PathError>(f.error());
      if (p != nullptr && p->errnum() == ELOOP) continue;  // became a link: examine it again
      return f.error();
    }
    auto after = f->Stat();
    // The type is compared too: the examined file may have been deleted and
    // its inode number given to what replaced it.
    if (after.ok() && after->dev == before->dev && after->ino == before->ino && after->IsRegular()) {
      return f;
    }
  }
  return Errorf("{} changed while it was opened", path);
}

Result<std::string> readControlFile(const std::string& dir, std::string_view name, std::string_view shownAs) {
  auto f = openControlFile(JoinPath(dir, name));
  if (!f.ok()) return f.error();
  // One byte more than allowed tells a file of exactly the limit from a
  // larger one.
  auto data = f->ReadAtMost(kMaxControlFileSize + 1);
  f->Close();
  if (!data.ok()) return data.error();
  if (data->size() > kMaxControlFileSize) {
    return Errorf("agent: {} is larger than {} bytes", shownAs.empty() ? name : shownAs, kMaxControlFileSize);
  }
  return data;
}

Result<std::string> ReadRegularFile(const std::string& path, size_t max) {
  // Looked at before the open, so that a device is never opened at all; the
  // system's error reads as a failed open, which it is to the caller.
  auto st = Stat(path);
  if (!st.ok()) {
    const PathError* p = As<PathError>(st.error());
    if (p == nullptr) return st.error();
    return Error::Make<PathError>("open", path, p->errnum(), p->systemCode());
  }
  const auto not_regular = [&] { return Errorf("open {}: not a regular file", path); };
  if (!st->IsRegular()) return not_regular();
  // A named pipe swapped in meanwhile does not block the open until the
  // check below refuses it.
  auto f = fileos::OpenForReading(path, /*follow=*/true);
  if (!f.ok()) return f.error();
  auto info = f->Stat();
  if (!info.ok()) return info.error();
  if (!info->IsRegular()) return not_regular();
  const auto too_large = [&] { return Errorf("read {}: larger than {} bytes", path, max); };
  if (info->size > 0 && static_cast<uint64_t>(info->size) > max) return too_large();
  // One byte more than allowed tells a file of exactly the limit from one
  // that grew past it since the check.
  auto data = f->ReadAtMost(max + 1);
  if (!data.ok()) return data.error();
  if (data->size() > max) return too_large();
  if (Error err = f->Close()) return err;
  return data;
}

Error writeControlFile(const std::string& dir, std::string_view name, std::string_view json, bool sync) {
  return writeFileAtomic(dir, name, json, ControlFileMode(dir), sync);
}

TemporarySweep RemoveStaleTemporaries(const std::string& dir, const std::vector<std::string_view>& names,
                                      Duration minAge, Time now) {
  return RemoveStaleFiles(
      dir,
      [&names](std::string_view entry) {
        return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return IsTemporaryOf(entry, n); });
      },
      minAge, now);
}

}  // namespace corvane
