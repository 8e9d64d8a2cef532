#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/file.h"
#include "platform/dirs.h"

namespace corvane::platform {

namespace {

// A directory entry only root could have made or changed.
bool rootsOnly(const FileInfo& fi) { return fi.uid == 0 && (fi.Perm() & 022) == 0; }

std::string cleanPath(const std::string& p) {
  std::string c = std::filesystem::path(p).lexically_normal().string();
  while (c.size() > 1 && c.back() == '/') c.pop_back();
  return c;
}

// The service manager's directory behind a link: its owner is the service
// account, which must keep it.
Error restrictManaged(const std::string& target) {
  int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return NewPathError("open", target, errno);
  File f(fd, target);
  auto info = f.Stat();
  if (!info.ok()) return info.error();
  if (info->Perm() != 0700 && ::fchmod(fd, 0700) != 0) return NewPathError("chmod", target, errno);
  return f.Close();
}

}  // namespace

std::optional<std::string> ManagedDirTarget(const std::string& dir) {
  const std::filesystem::path p(cleanPath(dir));
  if (!p.is_absolute() || !p.has_parent_path()) return std::nullopt;
  const std::string name = p.filename().string();
  const std::string parent = p.parent_path().string();
  auto link = Lstat(p.string());
  if (!link.ok() || !link->IsSymlink()) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path points = std::filesystem::read_symlink(p, ec);
  if (ec || points.string() != "private/" + name) return std::nullopt;
  auto up = Lstat(parent);
  auto priv = Lstat(JoinPath(parent, "private"));
  if (!up.ok() || !up->IsDir() || !rootsOnly(*up)) return std::nullopt;
  if (!priv.ok() || !priv->IsDir() || !rootsOnly(*priv)) return std::nullopt;
  const std::string target = JoinPath(JoinPath(parent, "private"), name);
  auto real = Lstat(target);
  if (!real.ok() || !real->IsDir()) return std::nullopt;
  return target;
}

Error RestrictDir(const std::string& dir) {
  auto before = Lstat(dir);
  if (!before.ok()) return before.error();
  if (before->IsSymlink()) {
    if (auto target = ManagedDirTarget(dir)) return restrictManaged(*target);
    // Any other link could point the service at a directory another user
    // controls.
    return Errorf("{} is a symbolic link", dir);
  }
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
