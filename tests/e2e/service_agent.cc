// `agent run` as the service manager starts it: waiting to be paired instead
// of failing, and waiting again after a revocation. The end-to-end tests run
// this where no service manager can start the agent itself.
#include <iostream>
#include <string>
#include <vector>

#include "cmd/agent/run.h"
#include "cmd/agent/signals.h"
#include "core/flags.h"

int main(int argc, char** argv) {
  using namespace corvane;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] != "run") {
    std::cerr << "usage: service_agent run [flags]\n";
    return 2;
  }
  agentcmd::SignalContext signals;
  agentcmd::runOptions opts;
  opts.waitForPairing = true;
  Error err = agentcmd::runAgent(signals.ctx(), {args.begin() + 1, args.end()}, opts, std::cerr);
  if (err && !Is(err, kHelp)) {
    std::cerr << "error: " << err.Message() << "\n";
    return 1;
  }
  return 0;
}
