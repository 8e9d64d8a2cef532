// Directories whose protection and location differ per operating system.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "core/result.h"

namespace corvane::platform {

// Makes an existing directory private to the current user. On Linux: owned
// by the effective user and mode 0700, refusing a path that is a symbolic
// link or not a directory, and acting on the directory it examined. A
// directory the service manager keeps behind a link (ManagedDirTarget) is
// the service account's: it becomes 0700 and keeps its owner. On Windows: a
// protected access list for Local System, Administrators, the service
// account and the current user, set on the directory examined, refusing a
// path that is a junction, a symbolic link or not a directory.
Error RestrictDir(const std::string& dir);

// The real directory behind dir when the service manager keeps a service's
// directory behind a link: once systemd has started a service with a
// dynamic user, its state directory NAME is a link "NAME -> private/NAME"
// and the directory itself lives in "private", which only root may enter
// and which the service sees through its own mount namespace. Only a link
// of exactly that shape counts, in a directory only root may change, beside
// a "private" directory only root may change; for any other path (and on
// systems without such a layout) there is none.
std::optional<std::string> ManagedDirTarget(const std::string& dir);

// The agent's default state directory: /var/lib/corvane on Linux; on
// Windows Corvane in the folder the ProgramData variable names, or in
// C:\ProgramData when that is empty or not an absolute path.
Result<std::string> DefaultStateDir();

}  // namespace corvane::platform
