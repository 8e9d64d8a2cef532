#include "cmd/agent/run.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <sstream>

#include "agent/agent.h"
#include "control/files.h"
#include "device/identity.h"
#include "cmd/agent/credentials.h"
#include "cmd/agent/pair_cmd.h"
#include "cmd/agent/pairing_service.h"
#include "cmd/agent/protobuf_log.h"
#include "cmd/agent/update_cmd.h"
#include "core/build_info.h"
#include "core/file.h"
#include "core/scope_exit.h"
#include "pairing/pairing.h"
#include "platform/open_files.h"
#include "update/state.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace corvane::agentcmd {

Result<obs::Logger> newRunLogger(const runOptions& opts, const RunConfig& cfg) {
  if (opts.logHandler) {
    auto level = obs::ParseLevel(cfg.LogLevel);
    if (!level.ok()) return Wrap(level.error(), "log level");
    return obs::Logger(opts.logHandler(*level));
  }
  return obs::NewLogger(opts.logOutput ? opts.logOutput : obs::FdWriter(2), cfg.LogLevel, cfg.LogFormat);
}

void writeMetrics(const obs::Logger& log, const obs::Registry& reg, const std::string& path) {
  auto fail = [&](const Error& err) { log.Warn("could not write metrics file", {{"path", path}, {"err", err}}); };
  std::ostringstream text;
  if (Error err = obs::WriteText(text, reg)) return fail(err);
  const std::filesystem::path p(path);
  // Not synced: the next interval writes it again.
  if (Error err = writeFileAtomic(p.parent_path().string(), p.filename().string(), text.str(), 0644, false)) {
    fail(err);
  }
}

namespace {

// Writes the metrics file at once, then every interval (at least 1 s).
asio::awaitable<void> dumpMetrics(Context ctx, obs::Logger log, std::shared_ptr<obs::Registry> reg, std::string path,
                                  Duration interval) {
  interval = std::max<Duration>(interval, 1s);
  asio::steady_timer t(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  while (!ctx.Done()) {
    writeMetrics(log, *reg, path);
    next += interval;
    t.expires_at(next);
    co_await (t.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.Wait());
  }
}

// A CA bundle of a few hundred certificates stays well below this.
constexpr size_t kMaxCAFileSize = 1 << 20;

Result<std::shared_ptr<tunnel::CertPool>> loadCA(const std::string& path) {
  auto pem = readCAFile(path);
  if (!pem.ok()) return pem.error();
  auto pool = std::make_shared<tunnel::CertPool>();
  (void)pool->AppendPEM(*pem);  // readCAFile found a certificate in it
  return pool;
}

}  // namespace

Result<std::string> readCAFile(const std::string& path) {
  auto pem = ReadRegularFile(path, kMaxCAFileSize);
  if (!pem.ok()) return Wrap(pem.error(), "read CA");
  tunnel::CertPool pool;
  if (pool.AppendPEM(*pem)) return Error::New("no certificate found in CA file");
  return pem;
}

// A temporary younger than this may belong to a write in progress, by
// another agent process (a pairing, a service waiting to be paired).
constexpr Duration kStaleTemporaryAge = std::chrono::minutes(1);

void removeStaleTemporaries(const obs::Logger& log, const RunConfig& rc, Time now) {
  const std::vector<std::string_view> own = {control::kStatusFile, control::kPairResultFile, device::kIdentityFile,
                                             update::kStateFile};
  std::vector<std::pair<std::string, std::vector<std::string_view>>> sweeps = {{rc.StateDir, own}};
  if (!rc.ControlDir.empty() && rc.ControlDir != rc.StateDir) sweeps.push_back({rc.ControlDir, own});
  std::filesystem::path metrics(rc.MetricsFile);
  std::string metricsName = metrics.filename().string();
  if (!metricsName.empty()) sweeps.push_back({metrics.parent_path().string(), {metricsName}});
  // One line per directory, however many there were: anyone who can write
  // a directory can fill it with names that look like ours.
  for (const auto& [dir, names] : sweeps) {
    TemporarySweep sweep = RemoveStaleTemporaries(dir, names, kStaleTemporaryAge, now);
    if (!sweep.removed.empty()) {
      log.Info("removed temporary files left by interrupted writes",
               {{"dir", dir}, {"count", static_cast<int64_t>(sweep.removed.size())}});
    }
    if (sweep.err) log.Warn("could not remove old temporary files", {{"dir", dir}, {"err", sweep.err}});
  }
  // A pairing request claimed by a run that died before it deleted it.
  for (const std::string& dir : {rc.StateDir, rc.ControlDir}) {
    if (dir.empty()) continue;
    TemporarySweep sweep = RemoveStaleFiles(dir, &control::IsClaimedPairRequest, kStaleTemporaryAge, now);
    if (!sweep.removed.empty()) {
      log.Info("removed pairing requests left by interrupted runs",
               {{"dir", dir}, {"count", static_cast<int64_t>(sweep.removed.size())}});
    }
    if (sweep.err) log.Warn("could not remove old pairing requests", {{"dir", dir}, {"err", sweep.err}});
  }
}

namespace {

// Runs the event loop (metrics writer, engine, pairing refusal) until f is
// ready.
template <typename T>
T runUntilReady(asio::io_context& io, std::future<T>& f) {
  auto work = asio::make_work_guard(io);
  if (io.stopped()) io.restart();
  while (f.wait_for(0s) != std::future_status::ready) io.run_one_for(100ms);
  return f.get();
}

bool isDir(const std::string& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

}  // namespace

Error runAgent(const Context& ctx, const std::vector<std::string>& args, const runOptions& opts,
               std::ostream& flagOutput) {
  // 1.
  auto parsed = parseRunFlags("run", args, flagOutput);
  if (!parsed.ok()) return parsed.error();
  RunConfig rc = std::move(*parsed);
  auto logger = newRunLogger(opts, rc);
  if (!logger.ok()) return logger.error();
  obs::Logger log = *logger;
  ProtobufLogRoute protobufLog(log);
  // 2.
  if (rc.StateDir.empty()) {
    auto def = device::DefaultStateDir();
    if (!def.ok()) return def.error();
    rc.StateDir = *def;
  }
  // 3.
  auto limits = rc.limits();
  if (!limits.ok()) return limits.error();
  // Each stream holds a socket: the open-files limit goes as high as it may,
  // and must then serve the stream limit.
  platform::OpenFilesLimit files = platform::RaiseOpenFilesLimit();
  if (files.err) log.Warn("could not raise the open-files limit", {{"limit", files.limit}, {"err", files.err}});
  if (Error err = checkStreamsFit(rc.MaxStreams, files.limit)) return err;
  // 4.
  if (!isDir(rc.StateDir)) {
    if (Error err = control::PrepareStateDir(rc.StateDir)) {
      log.Warn("cannot create the state directory; pause and status files are unavailable", {{"err", err}});
    }
  }
  // 5.
  agent::Config cfg;
  cfg.Server = rc.Server;
  cfg.ServerName = rc.ServerName;
  cfg.InsecureSkipVerify = rc.Insecure;
  cfg.Version = kBuildVersion;
  cfg.MaxStreams = rc.MaxStreams;
  cfg.MaxBytesPerSec = rc.maxBytesPerSec();
  cfg.DialTimeout = rc.DialTimeout;
  cfg.IdleTimeout = rc.IdleTimeout;
  cfg.Limits = *limits;
  cfg.StateDir = rc.StateDir;
  cfg.ControlDir = rc.ControlDir;
  cfg.Logger = log;
  // 6.
  if (!rc.PairAPI.empty()) {
    if (auto url = pairing::PairURL(rc.PairAPI); !url.ok()) return Wrap(url.error(), "pair_api");
    if (auto client = apiClient(rc.PairAPICAFile); !client.ok()) return Wrap(client.error(), "pair_api_ca_file");
  }
  // 7.
  if (!rc.ControlDir.empty() && !isDir(rc.ControlDir)) {
    log.Warn("the control directory is missing; the desktop app cannot pause or limit sharing (agent service "
             "install creates it)",
             {{"control_dir", rc.ControlDir}});
  }
  // 8.
  if (!rc.CAFile.empty()) {
    auto pool = loadCA(rc.CAFile);
    if (!pool.ok()) return pool.error();
    cfg.RootCAs = *pool;
  }
  // 9.
  if (rc.Insecure) log.Warn("edge certificate checks are disabled; never use -insecure outside development");
  // The directories are in place and nothing writes into them yet.
  removeStaleTemporaries(log, rc, Now());

  asio::io_context io;
  // 11. The run context ends when runAgent returns.
  auto [runCtx, cancelRun] = WithCancel(ctx);
  // 10.
  std::shared_ptr<obs::Registry> registry;
  if (!rc.MetricsFile.empty()) {
    registry = obs::NewRegistry();
    cfg.Metrics = obs::NewMetrics(registry, "agent");
    asio::co_spawn(io, dumpMetrics(runCtx, log, registry, rc.MetricsFile, rc.MetricsInterval), asio::detached);
  }
  // 12. The running engine is published to the updater, which asks whether
  // it is connected and drains it before a restart.
  std::atomic<std::shared_ptr<agent::Agent>> running;
  std::unique_ptr<update::updater> updater;
  // The updater's tasks end with the run, before the updater goes.
  ScopeExit stopUpdates([&] {
    cancelRun();
    if (updater) updater->wait();
  });
  if (auto made = update::newUpdater(log, updateSettings(rc)); !made.ok()) {
    log.Warn("self-update disabled", {{"err", made.error()}});
  } else {
    updater = std::move(*made);
    update::RunHooks hooks;
    hooks.connected = [&running] {
      auto a = running.load();
      return a && a->Stats().Connected;
    };
    hooks.drain = [&running, &log, runCtx = runCtx, u = updater.get()] {
      if (auto a = running.load()) {
        update::Drainable engine{[a](bool p) { a->SetPaused(p); }, [a] { return int64_t{a->Stats().Active}; }};
        update::drainForRestart(runCtx, engine, log, u->seams);
      }
    };
    hooks.cancelRun = [cancelRun = cancelRun](Error cause) { cancelRun(cause); };
    if (Error err = update::startUpdates(runCtx, *updater, cfg.OnConnected, hooks)) return err;
    cfg.Update = [u = updater.get()] { return std::optional<control::UpdateInfo>(u->info()); };
  }

  // 13. Credentials, then an engine run with the pairing refusal beside it.
  // Under the service manager a device the edge revoked waits to be paired
  // again instead of ending the run.
  Error result;
  for (std::string revoked;;) {
    // Waiting for credentials may take long: it runs on a thread of its own
    // while the loop here keeps the metrics writer going.
    auto credsFut = std::async(std::launch::async,
                               [&] { return credentials(runCtx, revoked, opts.waitForPairing, log, rc); });
    auto credsOr = runUntilReady(io, credsFut);
    if (Error restart = update::restarting(ctx, runCtx)) {
      result = restart;
      break;
    }
    if (!credsOr.ok()) {
      result = credsOr.error();
      break;
    }
    if (ctx.Done() || credsOr->kind.empty()) break;
    const Credentials& creds = *credsOr;
    agent::Config c = cfg;
    c.DeviceID = creds.deviceID;
    c.Token = creds.token;
    if (creds.sign) c.Sign = [s = creds.sign](std::string_view nonce) { return s(std::string(nonce)); };
    auto a = agent::Agent::New(std::move(c));
    if (!a.ok()) {
      result = a.error();
      break;
    }
    log.Info("agent starting", {{"version", kBuildVersion},
                                {"edge", rc.Server},
                                {"device_id", creds.deviceID},
                                {"auth", creds.kind},
                                {"max_mbps", rc.MaxMbps},
                                {"monthly_gb", rc.MonthlyGB},
                                {"schedule", limits->Schedule.String()}});
    auto [refuseCtx, stopRefusing] = WithCancel(runCtx);
    auto refusing =
        asio::co_spawn(io, refusePairing(refuseCtx, log, rc.StateDir, rc.ControlDir), asio::use_future);
    running.store(*a);
    auto engine = asio::co_spawn(io, (*a)->Run(runCtx), asio::use_future);
    result = runUntilReady(io, engine);
    running.store(nullptr);
    stopRefusing();
    runUntilReady(io, refusing);
    if (Error restart = update::restarting(ctx, runCtx)) {
      log.Info("agent stopped to restart into another version");
      result = restart;
      break;
    }
    if (Is(result, agent::kDeviceRevoked) && opts.waitForPairing && creds.kind == "device-key") {
      log.Error("this device was revoked; pair it again with: agent pair -force", {{"device_id", creds.deviceID}});
      revoked = creds.deviceID;
      continue;
    }
    break;
  }
  stopUpdates.Run();
  io.run_for(2s);  // lets the metrics writer see the end
  if (registry) writeMetrics(log, *registry, rc.MetricsFile);
  // 14.
  log.Info("agent stopped");
  return result;
}

}  // namespace corvane::agentcmd
