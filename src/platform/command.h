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

namespace detail {
// The output kept of a tool's run.
inline constexpr size_t kMaxCommandOutput = 64 * 1024;
// The arguments joined by spaces, as the failure names the command.
std::string CommandLine(const std::vector<std::string>& argv);
// "LINE: CAUSE: OUTPUT", the output trimmed.
Error CommandError(const std::string& line, const std::string& cause, const std::string& output);
}  // namespace detail

}  // namespace corvane::platform
