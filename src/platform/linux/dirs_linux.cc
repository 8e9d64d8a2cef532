#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/file.h"
#include "platform/dirs.h"

namespace corvane::platform {

Error RestrictDir(const std::string& dir) {
  auto before = Lstat(dir);
  if (!before.ok()) return before.error();
  // A link could point the service at a directory another user controls.
  if (before->IsSymlink()) return Errorf("{} is a symbolic link", dir);
  if (!before->IsDir()) return Errorf("{} is not a directory", dir);

  // Change the directory through a descriptor of the very directory examined,
  // so a swap after the check changes nothing else.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return NewPathError("open", dir, errno);
  File f(fd, dir);
  auto after = f.Stat();
  if (!after.ok()) return after.error();
  if (after->dev != before->dev || after->ino != before->ino) {
    return Errorf("{} changed while it was opened", dir);
  }
  const uid_t me = ::geteuid();
  if (after->uid != me && ::fchown(fd, me, static_cast<gid_t>(-1)) != 0) {
    return NewPathError("chown", dir, errno);
  }
  if (after->Perm() != 0700 && ::fchmod(fd, 0700) != 0) return NewPathError("chmod", dir, errno);
  return f.Close();
}

Result<std::string> DefaultStateDir() { return std::string("/var/lib/corvane"); }

}  // namespace corvane::platform
