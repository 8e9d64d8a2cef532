// A release that passes its preflight run but cannot start: "version"
// answers as the agent does, "run" counts the start as the service program
// does before it runs the agent (rolling the release back at the fourth),
// then fails.
#include <iostream>

#include "core/instant.h"
#include "platform/program.h"
#include "update/updater.h"

int main(int argc, char** argv) {
  using namespace corvane;
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "version") {
    std::cout << "agent " << BROKEN_VERSION << " (e2e)\n";
    return 0;
  }
  auto exe = platform::ExecutablePath();
  if (exe.ok()) {
    if (Error err = update::countSlotStart(*exe, BROKEN_VERSION, Now())) {
      std::cerr << "error: " << err.Message() << "\n";
      return 1;
    }
  }
  std::cerr << "error: this release cannot start\n";
  return 1;
}
