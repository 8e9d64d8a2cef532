#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/file.h"
#include "core/quote.h"
#include "platform/control_dir.h"

namespace corvane::platform {

namespace {

// The group's id; the reentrant call with a buffer that grows as it asks.
Result<gid_t> LookupGroup(const std::string& name) {
  std::vector<char> buf(1024);
  for (;;) {
    group g{};
    group* found = nullptr;
    int e = ::getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found);
    if (e == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (found != nullptr) return found->gr_gid;
    if (e != 0) return NewPathError("look up group", name, e);
    return Errorf("unknown group {}", Quote(name));
  }
}

std::string UserName(uid_t uid) {
  std::vector<char> buf(1024);
  for (;;) {
    passwd p{};
    passwd* found = nullptr;
    int e = ::getpwuid_r(uid, &p, buf.data(), buf.size(), &found);
    if (e == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (found != nullptr && found->pw_name != nullptr) return found->pw_name;
    return std::to_string(uid);
  }
}

std::string GroupName(gid_t gid) {
  std::vector<char> buf(1024);
  for (;;) {
    group g{};
    group* found = nullptr;
    int e = ::getgrgid_r(gid, &g, buf.data(), buf.size(), &found);
    if (e == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (found != nullptr && found->gr_name != nullptr) return found->gr_name;
    return {};
  }
}

Error LinkOrFile(const std::string& dir) {
  return Errorf("{} is a link, junction or file; remove it and install again", dir);
}

}  // namespace

bool GroupExists(const std::string& name) { return LookupGroup(name).ok(); }

Error SetupControlDir(const std::string& dir, const std::string& group) {
  auto gid = LookupGroup(group);
  if (!gid.ok()) return Errorf("control group: {}", gid.error());

  // mkdir never follows a link at the last component: a link there is
  // "already exists" and is refused below.
  bool existed = false;
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno != EEXIST) return NewPathError("mkdir", dir, errno);
    existed = true;
  }
  // Everything after this acts on the descriptor of the very directory
  // examined, so a swap of the path meanwhile changes nothing else.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return LinkOrFile(dir);
    return NewPathError("open", dir, errno);  // "open DIR: ..."
  }
  File f(fd, dir);
  auto st = f.Stat();
  if (!st.ok()) return st.error();
  if (!st->IsDir()) return LinkOrFile(dir);
  // A directory someone else made in advance could hold their links or
  // files, or be theirs to open up again later.
  if (existed && st->uid != 0) {
    return Errorf("{} already exists and belongs to {}, not to the system or Administrators; remove it and install "
                  "again",
                  dir, UserName(st->uid));
  }
  if (::fchown(fd, 0, *gid) != 0) return Errorf("restrict {}: {}", dir, NewPathError("chown", dir, errno));
  // The set-group-id bit makes every file created inside belong to the group.
  if (::fchmod(fd, 02770) != 0) return Errorf("restrict {}: {}", dir, NewPathError("chmod", dir, errno));
  return f.Close();
}

std::string DirGroupName(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return {};
  return GroupName(st.st_gid);
}

std::string CurrentUserName() { return UserName(::geteuid()); }

}  // namespace corvane::platform
