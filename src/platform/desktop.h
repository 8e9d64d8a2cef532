// What the desktop app asks of the operating system: where the agent keeps
// its directories by default, the user's configuration folder and preferred
// interface languages. Each takes the environment through a lookup so that
// tests can give their own.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace corvane::platform {

// Answers an environment variable's value, "" when it is not set.
using EnvLookup = std::function<std::string(std::string_view name)>;

// The process's own environment.
std::string Getenv(std::string_view name);

// The agent's default directories: its state directory and the control
// directory it shares with the owner. On Linux /var/lib/corvane and
// /var/lib/corvane-control; on Windows the folders Corvane and
// Corvane-control under the folder the ProgramData variable names.
struct AgentDirs {
  std::string State;
  std::string Control;
};
AgentDirs DefaultAgentDirs(const EnvLookup& env);

// The user's per-user configuration folder: on Linux $XDG_CONFIG_HOME when it
// is an absolute path, else $HOME/.config; an error when neither is known.
Result<std::string> UserConfigDir(const EnvLookup& env);

// The user's preferred interface languages as the system lists them
// ("vi-VN", "en-US"), most preferred first. Systems that keep them only in
// the environment (Linux) give an empty list.
std::vector<std::string> PreferredUILanguages();

}  // namespace corvane::platform
