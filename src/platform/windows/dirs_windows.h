// The Windows side of dirs.h and desktop.h, with the pieces tests check on
// their own.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace corvane::platform {

// The folder the system uses when the ProgramData variable is empty.
inline constexpr const char kDefaultProgramData[] = "C:\\ProgramData";

// Whether p names a place without a current drive or directory to complete
// it: "C:\x" or "\\server\share\x" (either slash), not "x", "C:x" or "\x".
bool IsAbsoluteWindowsPath(std::string_view p);

// The agent's state directory under the folder a ProgramData value names:
// VALUE\Corvane, or under kDefaultProgramData when the value is empty or
// not an absolute path (a relative one would depend on the current
// directory, which for a service is the system's own).
std::string StateDirUnder(const std::string& programData);

// The process's own environment variable, UTF-8; "" when unset.
std::string EnvVariable(std::string_view name);

}  // namespace corvane::platform
