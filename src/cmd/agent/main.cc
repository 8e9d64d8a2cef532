/*
 * Passes the command-line arguments and standard streams to Main.
 */
#include <iostream>

#include "cmd/agent/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return corvane::agentcmd::Main(args, {std::cin, std::cout, std::cerr});
}
