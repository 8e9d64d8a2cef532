#include "platform/install_slot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/dirs.h"

namespace corvane::platform {

// The protection is the 0700 bits, set on the directory that was examined.
// Its owner stays: an administrator's `agent update apply` must not take the
// slot away from the service account that owns it; once systemd has started
// the service, the slot is that account's directory behind the service
// manager's link. An older installation's slot, root's with 0755, keeps its
// bits: the unit's user must still reach the copy it runs there.
Error RestrictSlotDir(const std::string& dir) {
  const std::string real = ManagedDirTarget(dir).value_or(dir);
  int fd = ::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return NewPathError("open", dir, errno);
  File f(fd, dir);
  auto info = f.Stat();
  if (!info.ok()) return info.error();
  const bool rootsSlot = info->uid == 0 && info->Perm() == 0755;
  if (info->Perm() != 0700 && !rootsSlot && ::fchmod(fd, 0700) != 0) return NewPathError("chmod", dir, errno);
  return f.Close();
}

Error AdoptSlotFile(const std::string& path, const std::string& dir) {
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

bool OnlyThisAccountMayChange(const FileInfo& info) { return info.uid == ::geteuid() && (info.Perm() & 022) == 0; }

Error SetAside(const std::string& path, const std::string& aside) {
  if (::link(path.c_str(), aside.c_str()) != 0) return NewPathError("link", path + " " + aside, errno);
  return {};
}

void UndoSetAside(const std::string& /*path*/, const std::string& aside) { ::unlink(aside.c_str()); }

}  // namespace corvane::platform
