// bench_engine_agent: the sharing engine in a process of its own, configured
// as the agent program configures it (token auth, a pinned CA or -insecure),
// but with a guard that lets loopback through so bench_engine can point it at
// a local sink. Its memory and CPU are read from /proc by the driver. Never
// installed: the shipped agent refuses loopback targets on purpose.
//
//   bench_engine_agent -server 127.0.0.1:PORT -token T (-ca FILE | -insecure) -state-dir DIR
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fstream>
#include <iostream>
#include <sstream>

#include "agent/agent.h"
#include "core/flags.h"
#include "netguard/loopback_guard.h"

namespace asio = boost::asio;
using namespace corvane;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string server, token, ca_file, state_dir, level = "warn";
  bool insecure = false;
  int max_streams = 1100;
  FlagSet fs("bench_engine_agent", &std::cerr);
  fs.String(&server, "server", "edge host:port");
  fs.String(&token, "token", "agent token");
  fs.String(&ca_file, "ca", "PEM file of the edge's CA");
  fs.Bool(&insecure, "insecure", "skip edge certificate checks");
  fs.String(&state_dir, "state-dir", "state directory (status files)");
  fs.Int(&max_streams, "max-streams", "maximum concurrent streams");
  fs.String(&level, "log-level", "debug, info, warn or error");
  if (Error err = fs.Parse(args)) return Is(err, kHelp) ? 0 : 2;

  auto log = obs::NewLogger(obs::FdWriter(2), level, "text");
  if (!log.ok()) {
    std::cerr << "error: " << log.error().Message() << "\n";
    return 2;
  }
  agent::Config cfg;
  cfg.Server = server;
  cfg.ServerName = "localhost";
  cfg.InsecureSkipVerify = insecure;
  cfg.Token = token;
  cfg.MaxStreams = max_streams;
  cfg.StateDir = state_dir;
  cfg.Logger = *log;
  cfg.Guard = netguard::testing::LoopbackGuard();
  if (!ca_file.empty()) {
    std::ifstream f(ca_file);
    std::stringstream ss;
    ss << f.rdbuf();
    auto pool = std::make_shared<corvane::tunnel::CertPool>();
    if (Error err = pool->AppendPEM(ss.str())) {
      std::cerr << "error: " << ca_file << ": " << err.Message() << "\n";
      return 2;
    }
    cfg.RootCAs = pool;
  }
  auto a = agent::Agent::New(std::move(cfg));
  if (!a.ok()) {
    std::cerr << "error: " << a.error().Message() << "\n";
    return 2;
  }

  asio::io_context io(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([c = cancel](const boost::system::error_code&, int) { c(); });
  Error err;
  asio::co_spawn(io, (*a)->Run(ctx), [&](std::exception_ptr, Error e) {
    err = std::move(e);
    signals.cancel();
  });
  io.run();
  if (err) std::cerr << "error: " << err.Message() << "\n";
  return err ? 1 : 0;
}
