// Facts about the running process and what it may reach that core's file
// primitives do not cover.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace corvane::platform {

// This process's id, as the system's tools show it.
int64_t ProcessID();

// Whether this process may list the directory dir and open the files in it:
// on POSIX systems read and search permission, asked of the system with the
// real user's rights as access(2) does; on Windows, opening it for listing.
// The error names dir: "open DIR: permission denied".
Error CheckDirAccess(const std::string& dir);

}  // namespace corvane::platform
