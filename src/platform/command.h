// Running a system tool (groupadd, usermod, systemctl, ...) and waiting for it.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace corvane::platform {

// Runs argv[0] (looked up in PATH) with the rest as its arguments, without a
// shell, its output collected. A failure reads "COMMAND LINE: CAUSE: OUTPUT"
// with the cause "exit status N", "signal: NAME" or the start error, and the
// tool's combined output (trimmed, at most 64 KiB kept).
Error RunCommand(const std::vector<std::string>& argv);

}  // namespace corvane::platform
