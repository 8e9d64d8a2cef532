// The agent's entry point: the command table, the usage text and the exit
// statuses (0 success, 1 a command failed, 2 a usage error).
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace corvane::agentcmd {

struct IO {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

// Runs the command named by args[0] with the rest of args; returns the exit
// status.
int Main(const std::vector<std::string>& args, IO io);

extern const char kUsage[];

}  // namespace corvane::agentcmd
