// The control directory: the one place where the service account and the
// owner's group of permitted users meet. On Linux it is owned by root and the
// group with mode 2770: members and the service (a member too) create,
// replace and delete the control files; nobody else can look in, and neither
// may change the directory itself. On Windows a protected access list gives
// the same rights to Local Service and the group.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace corvane::platform {

// Whether name is a group of this machine.
bool GroupExists(const std::string& name);

// Creates dir (not its parents) or adopts the one there, and gives it to the
// system and group. A link, a file, or a directory an ordinary user made in
// advance is never adopted: "DIR is a link, junction or file; remove it and
// install again", "DIR already exists and belongs to USER, not to the system
// or Administrators; remove it and install again". Other failures: "control
// group: ...", "open DIR: ...", "restrict DIR: ...". Needs administrator
// rights.
Error SetupControlDir(const std::string& dir, const std::string& group);

// The name of the group that owns dir, empty when it cannot be told.
std::string DirGroupName(const std::string& dir);

// The local group whose members may control the agent, unless the install
// named another, by operating system ("windows", "linux", "darwin").
inline std::string DefaultControlGroup(std::string_view os) {
  if (os == "windows") return "CorvaneUsers";
  if (os == "darwin") return "corvane";
  return "corvane-users";
}

// The name the current user signs in with, or the numeric id when it has
// none.
std::string CurrentUserName();

}  // namespace corvane::platform
