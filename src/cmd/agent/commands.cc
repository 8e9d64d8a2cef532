#include "cmd/agent/commands.h"

#include <fmt/format.h>

#include <ostream>

#include <csignal>
#include <thread>

#include "cmd/agent/owner_cmds.h"
#include "cmd/agent/pair_cmd.h"
#include "cmd/agent/run.h"
#include "cmd/agent/signals.h"
#include "cmd/agent/update_cmd.h"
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
  if (cmd == "run") {
    // Interrupt and termination cancel the run; the handler thread waits
    // for the signals so nothing async-signal-unsafe runs in a handler.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread signals([&set, cancel = cancel, ctx = ctx] {
      int sig = 0;
      sigwait(&set, &sig);
      if (!ctx.Done()) cancel();
    });
    std::vector<std::string> rest(args.begin() + 1, args.end());
    Error err = runAgent(ctx, rest, runOptions{}, io.err);
    if (!ctx.Done()) {
      cancel();
      ::kill(::getpid(), SIGTERM);  // wakes the signal thread
    }
    signals.join();
    if (Is(err, kHelp)) return 0;
    if (err) {
      io.err << "error: " << err.Message() << "\n";
      return 1;
    }
    return 0;
  }
  if (cmd == "update") {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    Error err = runCancellable([&](const Context& ctx) { return updateCmd(ctx, rest, io.out, io.err); });
    if (Is(err, kHelp)) return 0;
    if (err) {
      io.err << "error: " << err.Message() << "\n";
      return 1;
    }
    return 0;
  }
  using OwnerCmd = Error (*)(const std::vector<std::string>&, std::ostream&, std::ostream&);
  const std::pair<const char*, OwnerCmd> owner[] = {{"pause", pauseCmd}, {"resume", resumeCmd}, {"status", statusCmd}};
  for (const auto& [name, fn] : owner) {
    if (cmd != name) continue;
    Error err = fn(std::vector<std::string>(args.begin() + 1, args.end()), io.out, io.err);
    if (Is(err, kHelp)) return 0;
    if (err) {
      io.err << "error: " << err.Message() << "\n";
      return 1;
    }
    return 0;
  }
  if (cmd == "pair" || cmd == "consent") {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    Error err;
    if (cmd == "pair") {
      err = runCancellable([&](const Context& ctx) { return pairCmd(ctx, rest, io.in, io.out, io.err); });
    } else {
      err = consentCmd(rest, io.in, io.out, io.err);
    }
    if (Is(err, kHelp)) return 0;
    if (err) {
      io.err << "error: " << err.Message() << "\n";
      return 1;
    }
    return 0;
  }
  if (cmd == "service") {
    io.err << fmt::format("agent: command {} is not available in this build yet\n", Quote(cmd));
    return 2;
  }
  io.err << fmt::format("agent: unknown command {}\n", Quote(cmd)) << kUsage;
  return 2;
}

}  // namespace corvane::agentcmd
