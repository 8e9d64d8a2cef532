/*
 * Dispatches one command line to its handler and turns the handler's error into the exit status.
 * The first argument selects the handler, which gets the remaining arguments unparsed together
 * with the streams it needs, so a caller can substitute its own streams. The run, pair and update
 * handlers also receive a context through which they can be ended early.
 */
#include "cmd/agent/commands.h"

#include <fmt/format.h>

#include <ostream>

#include "cmd/agent/owner_cmds.h"
#include "cmd/agent/pair_cmd.h"
#include "cmd/agent/run.h"
#include "cmd/agent/service_cmd.h"
#include "cmd/agent/signals.h"
#include "cmd/agent/update_cmd.h"
#include "platform/service.h"
#include "core/build_info.h"
#include "core/quote.h"

namespace corvane::agentcmd {

const char kUsage[] = R"(usage:
  agent pair -api URL -code CODE   pair this device with a partner account
  agent run [flags]                connect to the edge and share this connection
  agent service ACTION             install, uninstall, start, stop, restart or status
                                   of the background service (runs "agent run -config FILE")
  agent pause [-for D|-until T]    stop sharing (new connections refused, open ones closed)
  agent resume                     share again
  agent status                     pause, limits and data used this month
  agent update check|apply         look for or install a signed new version
  agent consent                    print the consent text shown before pairing
  agent version                    print the version

run "agent <command> -h" for flags
)";

int Main(const std::vector<std::string>& args, IO io) {
  // This check also guards args[0] and args.begin() + 1 below, which need at least one element.
  if (args.empty()) {
    io.err << kUsage;
    return 2;
  }
  const std::string& cmd = args[0];
  if (cmd == "version") {
    io.out << fmt::format("agent {} ({})\n", kBuildVersion, kBuildCommit);
    return 0;
  }
  if (cmd == "help" || cmd == "-h" || cmd == "--help") {
    io.err << kUsage;
    return 0;
  }
  // A handler's error: the help request after -h is a success, anything
  // else is printed and fails.
  auto finish = [&io](const Error& err) {
    // An empty Error means success. A bad flag inside a command therefore exits 1; status 2 is
    // kept for a missing or unknown command name.
    if (!err || Is(err, kHelp)) return 0;
    io.err << "error: " << err.Message() << "\n";
    return 1;
  };
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "run") {
    // Started by the service manager: the service program runs the agent
    // and the manager stops it.
    if (!platform::Interactive()) return finish(runAsService(rest));
    // Declared before the call so that the context it lends stays valid until runAgent has
    // returned.
    SignalContext signals;
    return finish(runAgent(signals.ctx(), rest, runOptions{}, io.err));
  }
  if (cmd == "pair") {
    SignalContext signals;
    return finish(pairCmd(signals.ctx(), rest, io.in, io.out, io.err));
  }
  if (cmd == "consent") return finish(consentCmd(rest, io.in, io.out, io.err));
  if (cmd == "update") return finish(runCancellable([&](const Context& ctx) { return updateCmd(ctx, rest, io.out, io.err); }));
  if (cmd == "service") return finish(serviceCmd(rest, io.in, io.out, io.err));
  if (cmd == "pause") return finish(pauseCmd(rest, io.out, io.err));
  if (cmd == "resume") return finish(resumeCmd(rest, io.out, io.err));
  if (cmd == "status") return finish(statusCmd(rest, io.out, io.err));
  // Each branch above returns, so this is reached only when no name matched and no handler has
  // run.
  io.err << fmt::format("agent: unknown command {}\n", Quote(cmd)) << kUsage;
  return 2;
}

}  // namespace corvane::agentcmd
