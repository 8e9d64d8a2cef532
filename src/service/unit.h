// The service's registration: the settings every system shares, and on Linux
// the systemd unit that carries them, with its least-privilege sandbox.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace corvane::service {

inline constexpr char kServiceName[] = "corvane";
inline constexpr char kDisplayName[] = "Corvane";
inline constexpr char kDescription[] = "Shares this machine's internet connection with the proxy network (agent run).";
// Where install writes the unit.
inline constexpr char kUnitPath[] = "/etc/systemd/system/corvane.service";

// Refuses, on Linux, an executable under a directory that the unit's
// ProtectHome or PrivateTmp hides from the service: "PATH is hidden from the
// service by systemd; copy the agent to /usr/local/bin first".
Error checkExecutable(std::string_view os, const std::string& path);

// Escapes a path for ExecStart: "\" -> "\\", " " -> "\x20", "%" -> "%%",
// "$" -> "$$".
std::string systemdEscapePath(std::string_view path);
// Quotes an argument: "\" -> "\\", '"' -> '\"', "%" -> "%%", "$" -> "$$",
// all in double quotes.
std::string systemdQuote(std::string_view arg);

// The unit text. user empty: a dynamic user. controlDir empty: no group
// access. Values that could break out of their line or be expanded by
// systemd are refused: "executable path %q is not absolute", "unsupported
// character in %q", "invalid user name %q", "unsupported control directory
// %q", "invalid group name %q".
Result<std::string> systemdUnit(const std::string& executable, const std::vector<std::string>& args,
                                const std::string& user, const std::string& controlDir, const std::string& group);

// The registration record handed to the service manager.
struct ServiceConfig {
  std::string name = kServiceName;
  std::string displayName = kDisplayName;
  std::string description = kDescription;
  std::string executable;
  std::vector<std::string> args;
  std::string user;        // Windows: always the local service account
  std::string unit;        // Linux: the unit text
  std::string controlDir;  // may be empty
  std::string group;       // with controlDir
};

// "run -config CONFIG" of the executable under the system's rules: on Linux
// the unit; on Windows "-user is not supported on Windows: the service runs
// as NT AUTHORITY\LocalService" when a user is given.
Result<ServiceConfig> serviceConfig(std::string_view os, const std::string& executable, const std::string& config,
                                    const std::string& user, const std::string& controlDir, const std::string& group);

}  // namespace corvane::service
