// Directories whose protection and location differ per operating system.
#pragma once

#include <string>

#include "core/error.h"
#include "core/result.h"

namespace corvane::platform {

// Makes an existing directory private to the current user. On Linux: owned
// by the effective user and mode 0700, refusing a path that is a symbolic
// link or not a directory, and acting on the directory it examined. On
// Windows: a protected access list for Local System, Administrators, the
// service account and the current user.
Error RestrictDir(const std::string& dir);

// The agent's default state directory: /var/lib/corvane on Linux.
Result<std::string> DefaultStateDir();

}  // namespace corvane::platform
