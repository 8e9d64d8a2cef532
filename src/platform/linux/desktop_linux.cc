/*
 * Answers where settings and agent state live on Linux, from fixed paths and a lookup the caller
 * passes in.
 */
#include "platform/desktop.h"

#include <cstdlib>

namespace corvane::platform {

std::string Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

AgentDirs DefaultAgentDirs(const EnvLookup&) { return {"/var/lib/corvane", "/var/lib/corvane-control"}; }

Result<std::string> UserConfigDir(const EnvLookup& env) {
  std::string dir = env("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME counts as unset: "conf" with HOME=/home/u gives /home/u/.config.
  if (!dir.empty() && dir.front() == '/') return dir;
  std::string home = env("HOME");
  if (home.empty()) return Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return home + "/.config";
}

std::vector<std::string> PreferredUILanguages() { return {}; }

}  // namespace corvane::platform
