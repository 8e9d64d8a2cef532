/*
 * Creates and writes a file through one owned descriptor, where h_ is -1 whenever nothing is open.
 * Moves hand the descriptor over, so exactly one object closes it. Callers who need to know that
 * closing worked call Close themselves, since the destructor drops its error.
 */
#include "platform/new_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/file.h"

namespace corvane::platform {

Result<NewFile> NewFile::Create(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return NewPathError("open", path, errno);
  NewFile f;
  f.h_ = fd;
  f.path_ = path;
  return f;
}

// The source gives up its descriptor, or its destructor would close the file under the new owner.
NewFile::NewFile(NewFile&& o) noexcept : h_(o.h_), path_(std::move(o.path_)) { o.h_ = -1; }

NewFile& NewFile::operator=(NewFile&& o) noexcept {
  // Without this check a self-move would close the very file it should keep.
  if (this != &o) {
    (void)Close();
    h_ = o.h_;
    path_ = std::move(o.path_);
    o.h_ = -1;
  }
  return *this;
}

NewFile::~NewFile() { (void)Close(); }

Error NewFile::Write(std::string_view data) {
  // One write may take only part: if 6 of 10 bytes go out, the next starts at offset 6 with 4.
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(static_cast<int>(h_), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewPathError("write", path_, errno);
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

Error NewFile::MakeExecutable() {
  // Unlike the mode given to open, fchmod's is not cut down by the umask.
  if (::fchmod(static_cast<int>(h_), 0755) != 0) return NewPathError("chmod", path_, errno);
  return {};
}

Error NewFile::Sync() {
  if (::fsync(static_cast<int>(h_)) != 0) return NewPathError("sync", path_, errno);
  return {};
}

Error NewFile::Close() {
  if (h_ < 0) return {};
  int fd = static_cast<int>(h_);
  h_ = -1;
  // The descriptor is released even when close reports an error, so it is
  // never retried.
  if (::close(fd) != 0 && errno != EINTR) return NewPathError("close", path_, errno);
  return {};
}

}  // namespace corvane::platform
