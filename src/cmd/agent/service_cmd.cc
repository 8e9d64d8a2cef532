/*
 * Registers the agent as a system service, controls that registration, and runs the agent when the
 * service manager starts it. An install passes from flag parsing to a run config on disk, which is
 * then read back and drives the rest: state directory, control directory, a copy of the
 * executable, and registration of that copy. installService takes the executable path, service
 * manager, group lookup and command runner from InstallEnv, while the other actions call the
 * platform directly and find the service by name alone. runAsService is the other end: it hands
 * the agent's run loop to the platform as a set of callbacks.
 */
#include "cmd/agent/service_cmd.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <sstream>

#include "cmd/agent/run.h"
#include "control/files.h"
#include "core/build_info.h"
#include "core/file.h"
#include "core/quote.h"
#include "device/identity.h"
#include "platform/build.h"
#include "platform/command.h"
#include "platform/control_dir.h"
#include "platform/program.h"
#include "service/program.h"
#include "service/unit.h"
#include "update/slot.h"
#include "update/state.h"
#include "update/updater.h"

namespace corvane::agentcmd {

namespace {

namespace fs = std::filesystem;

// Uses the error_code overload, so a failed lookup of the working directory gives back p unchanged
// instead of throwing. Dots are folded as text, without following links: in /home/a,
// "../x/agent.json" becomes /home/x/agent.json.
std::string absolute(const std::string& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return ec ? p : a.lexically_normal().string();
}

// Lexical normalising keeps a trailing slash, so it is cut here to let two spellings of a
// directory compare equal: "/var/lib/./corvane/" gives "/var/lib/corvane". The size check keeps
// the root "/" from becoming empty.
std::string cleaned(const std::string& p) {
  std::string c = fs::path(p).lexically_normal().string();
  if (c.size() > 1 && c.back() == '/') c.pop_back();
  return c;
}

// The values are matched by position, so their order has to follow the fields of ServiceSpec.
platform::ServiceSpec specOf(const service::ServiceConfig& c) {
  return {c.name, c.displayName, c.description, c.executable, c.args, c.user, c.unit};
}

// The registration every action but install acts on: only the name counts.
platform::ServiceSpec namedSpec() {
  platform::ServiceSpec s;
  s.name = service::kServiceName;
  s.displayName = service::kDisplayName;
  s.description = service::kDescription;
  return s;
}

// The command that adds an account to the group, for the install's hint.
std::string addUserCommand(std::string_view os, const std::string& group) {
  if (os == "windows") return fmt::format("net localgroup {} <user> /add", group);
  if (os == "darwin") return fmt::format("dseditgroup -o edit -a <user> -t user {}", group);
  return fmt::format("usermod -a -G {} <user>", group);
}

// The separator goes in only once out holds text, so {"a", "b"} with ", " gives "a, b" and an
// empty list gives an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : std::string(sep)) + p;
  return out;
}

}  // namespace

InstallEnv systemInstallEnv() {
  InstallEnv env;
  env.os = platform::kBuildOS;
  env.defaults = pathsFor(env.os);
  env.executable = [] { return platform::ExecutablePath(); };
  env.manager = [](const platform::ServiceSpec& s) { return platform::NewServiceManager(s); };
  env.groupExists = platform::GroupExists;
  env.run = platform::RunCommand;
  return env;
}

// Fills in the config path and state directory before parsing, so that a flag can replace them.
// The config file itself is not read here. Because defaults and typed values end up in the same
// fields, `given` records which flags were really passed; prepareInstall needs that to tell reuse
// from a new configuration.
Result<InstallFlags> parseInstallFlags(const std::vector<std::string>& args, const Paths& defaults,
                                       std::ostream& err) {
  InstallFlags f;
  f.config.ConfigFile = joinOS(defaults.Config, "agent.json");
  f.config.StateDir = defaults.State;
  FlagSet fs("service install", &err);
  bindFlags(fs, f.config);
  // The same flags with the help an install needs.
  fs.String(&f.config.ConfigFile, "config",
            "where the service's run config is written; without other settings an existing file is reused");
  fs.String(&f.config.StateDir, "state-dir", "directory holding the device identity from \"agent pair\"");
  service::bindControlFlags(fs, platform::kBuildOS, &f.control);
  fs.String(&f.user, "user",
            "macOS, Linux: existing account to run the service as (default: root on macOS, a systemd dynamic user "
            "on Linux)");
  if (Error e = fs.Parse(args)) return e;
  if (!fs.Args().empty()) return Errorf("unexpected argument {}", Quote(fs.Args().front()));
  f.given = service::flagsGiven(fs);
  return f;
}

// Settles which config file the service will read and returns its path. With no settings given, an
// existing file is checked and left as it is; otherwise rc is completed, the CA is copied beside
// the config and the file is written. rc is changed along the way, so the caller should go on from
// the returned path.
Result<std::string> prepareInstall(const std::set<std::string>& given, const Paths& defaults, std::string_view os,
                                   RunConfig& rc) {
  if (rc.Insecure) return Error::New("a service never runs with -insecure");
  // A leading slash or any backslash marks a path to leave alone. A plain "agent.json" is tied to
  // the installer's working directory now, since the service need not start in that directory.
  if (!rc.ConfigFile.empty() && rc.ConfigFile[0] != '/' && rc.ConfigFile.find('\\') == std::string::npos) {
    rc.ConfigFile = absolute(rc.ConfigFile);
  }
  if (os == "linux" && cleaned(rc.StateDir) != "/var/lib/corvane") {
    return Errorf("on Linux the service keeps its identity in {} (systemd StateDirectory); pair with the default "
                  "-state-dir",
                  "/var/lib/corvane");
  }
  // These four flags shape the installation, not the run config, so "-user bob" alone still reuses
  // the existing file. -control-dir is stored in the run config and does count: given alone, it
  // leads to the "-server is required" refusal below.
  bool settings = false;
  for (const auto& name : given) {
    if (name != "user" && name != "config" && name != "control-group" && name != "control-users") settings = true;
  }
  if (!settings) {
    auto existing = loadRunConfig(rc.ConfigFile);
    if (!existing.ok()) {
      return Errorf("no settings given and no usable config: {} (pass -server and -ca)", existing.error());
    }
    if (existing->Server.empty()) return Errorf("config {} has no server", rc.ConfigFile);
    return rc.ConfigFile;
  }
  if (rc.Server.empty()) return Error::New("-server is required");
  if (rc.CAFile.empty()) return Error::New("-ca is required: the service pins the edge CA");
  // Read before any directory is made, so an unusable CA file stops the install with nothing
  // written.
  auto ca = readCAFile(rc.CAFile);
  if (!ca.ok()) return ca.error();
  const std::string dir = fs::path(rc.ConfigFile).parent_path().string();
  // When the config shares the state directory, that directory also holds the device identity, so
  // it is created for its owner only; a separate config directory may be listed by others.
  const bool private_ = cleaned(dir) == cleaned(defaults.State);
  if (Error e = MkdirAll(dir, private_ ? 0700 : 0755)) return e;
  if (Error e = writeFileAtomic(dir, "edge-ca.pem", *ca, 0644, true)) return e;
  // From here the config names the copy, so the service keeps working if the file passed with -ca
  // is later moved or deleted.
  rc.CAFile = joinOS(dir, "edge-ca.pem");
  // loadRunConfig resolves relative paths against the config file's directory, but the user typed
  // these against the working directory. Written as given, "token" typed in /home/a would later be
  // looked for beside agent.json.
  for (std::string* p : {&rc.StateDir, &rc.TokenFile, &rc.MetricsFile, &rc.UpdateCAFile}) {
    if (!p->empty() && (*p)[0] != '/' && p->find('\\') == std::string::npos) *p = absolute(*p);
  }
  if (Error e = writeRunConfig(rc.ConfigFile, rc)) return e;
  return rc.ConfigFile;
}

// Puts the executable into the update slot that belongs to stateDir and returns the path of that
// copy. The service is registered with the copy, so the file the user ran the install from is not
// needed afterwards.
Result<std::string> installServiceCopy(const std::string& executable, const std::string& stateDir) {
  update::Slot slot = update::Slot::For(stateDir);
  if (Error e = slot.InstallUnsigned(executable)) return Errorf("copy the agent into {}: {}", slot.Dir, e);
  // On Linux the unit hands the slot to the service's account with the
  // state directory (a second StateDirectory), so that the service can
  // update itself there; until its first start both stay root's.

  // A trial left from an earlier installation would judge this copy.
  if (auto st = update::LoadState(slot.stateDir); st.ok() && st->trial) {
    // Only the trial is cleared; the rest of the loaded state is saved back as it was. A failed
    // save does not fail the install.
    st->trial.reset();
    (void)st->Save(slot.stateDir);
  }
  return slot.Binary();
}

// The order matters: refusals first, then the config, the directories, the copy, and registration
// last, so the service manager never learns of a service whose files are not in place. Nothing is
// rolled back on a late failure, but a second run without settings can pick up the config already
// written.
Error installService(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                     const InstallEnv& env) {
  auto flags = parseInstallFlags(args, env.defaults, err);
  if (!flags.ok()) return flags.error();
  auto exe = env.executable();
  if (!exe.ok()) return exe.error();
  if (Error e = service::checkExecutable(env.os, *exe)) return e;
  // Refusals that need nothing on disk come before anything is written, so
  // a mistyped user or group leaves an installation in place as it was.
  const auto controlErr = [](const Error& e) {
    return Errorf("control directory: {} (or install with -control-group= to go without the desktop app)", e);
  };
  if (env.os == "windows" && !flags->user.empty()) return Error::New("-user is not supported on Windows");
  if (const std::string& g = flags->control.group; !g.empty() && !service::validGroupName(env.os, g)) {
    return controlErr(Errorf("invalid group name {}", Quote(g)));
  }
  if (env.os != "windows") {
    // Built only for its error: the result is dropped, and the real configuration is made further
    // down once the copy and the control directory are known.
    const std::string slotCopy = update::Slot::For(env.defaults.State).Binary();
    if (auto probe = service::serviceConfig(env.os, slotCopy, flags->config.ConfigFile, flags->user, "", "");
        !probe.ok()) {
      return probe.error();
    }
  }
  auto configPath = prepareInstall(flags->given, env.defaults, env.os, flags->config);
  if (!configPath.ok()) return configPath.error();

  // Read back even when it was just written, so both branches of prepareInstall continue from the
  // values the service itself will load.
  auto rc = loadRunConfig(*configPath);
  if (!rc.ok()) return rc.error();
  const std::string stateDir = rc->StateDir.empty() ? env.defaults.State : rc->StateDir;
  // Made when missing; an existing one is left as it is: once the service
  // ran, systemd has moved it under /var/lib/private and left a link here.
  if (Error e = control::EnsureDir(stateDir)) return e;

  // An empty group means no control access is set up. controlDir then stays empty unless
  // -control-dir was passed, and that difference decides below whether the file is rewritten.
  const std::string& group = flags->control.group;
  std::string controlDir;
  std::vector<std::string> added;
  if (!group.empty()) {
    controlDir = rc->ControlDir.empty() ? env.defaults.Control : rc->ControlDir;
    added = service::controlUsers(flags->control.users, env.os);
    if (Error e = service::setUpControl(env.groupExists, env.os, controlDir, group, added, flags->user, env.run)) {
      return controlErr(e);
    }
  } else if (flags->given.count("control-dir") != 0) {
    controlDir = rc->ControlDir;
  }
  // Also drops a directory left by an earlier install: if the file names one and this run has an
  // empty group and no -control-dir, controlDir is "" and the key disappears from the file.
  if (controlDir != rc->ControlDir) {
    rc->ControlDir = controlDir;
    if (Error e = writeRunConfig(*configPath, *rc)) return e;
  }
  if (env.os == "windows" && !flags->user.empty()) return Error::New("-user is not supported on Windows");

  auto copy = installServiceCopy(*exe, stateDir);
  if (!copy.ok()) return copy.error();
  // The unit is told of the control directory only together with a group; both are empty
  // otherwise.
  auto cfg = service::serviceConfig(env.os, *copy, *configPath, flags->user, group.empty() ? "" : controlDir, group);
  if (!cfg.ok()) return cfg.error();
  auto manager = env.manager(specOf(*cfg));
  if (Error e = manager->Install()) return e;

  out << fmt::format("Service {} installed ({}), config {}.\n", service::kServiceName, manager->System(),
                     *configPath);
  if (!group.empty()) {
    out << fmt::format("Members of the group {} may pause and limit sharing (desktop app, agent pause) through {}.\n",
                       group, controlDir);
    if (!added.empty()) {
      out << fmt::format("Added {}; sign out and in again for the group to apply.\n", join(added, ", "));
    } else {
      out << fmt::format("Add a user with: {}\n", addUserCommand(env.os, group));
    }
    if (rc->PairAPI.empty()) {
      out << "Pairing from the desktop app needs -pair-api https://<api host>; until then pair with: agent pair\n";
    }
  }
  // Not an error, because runAsService sets waitForPairing; the install may come before the
  // pairing.
  if (!device::IsPaired(stateDir)) {
    out << "The device is not paired yet: the service will wait until you run agent pair.\n";
  }
  out << "Start it with: agent service start\n";
  return {};
}

// Prints one line for the service and one for the device, independently of each other. Failures
// become text in those lines, so the status action itself still succeeds.
void printStatus(platform::ServiceManager& manager, const Paths& defaults, std::ostream& out) {
  auto st = manager.Status();
  if (!st.ok()) {
    if (Is(st.error(), platform::kServiceNotInstalled)) {
      out << "service: not installed\n";
    } else {
      out << "service: unknown: " << st.error().Message() << "\n";
    }
  } else {
    out << (*st == platform::ServiceState::kRunning ? "service: running\n" : "service: stopped\n");
  }
  // The config at the default location may name another state directory; if it cannot be loaded or
  // names none, the default stands.
  std::string stateDir = defaults.State;
  if (auto rc = loadRunConfig(joinOS(defaults.Config, "agent.json")); rc.ok() && !rc->StateDir.empty()) {
    stateDir = rc->StateDir;
  }
  auto id = device::LoadIdentity(stateDir);
  if (id.ok()) {
    // The date is in local time, so a device paired at 23:30 UTC shows the next day in a zone two
    // hours ahead.
    out << fmt::format("device: {} (partner {}, paired {})\n", id->DeviceID, id->PartnerID,
                       absl::FormatTime("%Y-%m-%d", id->PairedAt.ToAbsl(), absl::LocalTimeZone()));
  } else if (Is(id.error(), device::kNotPaired)) {
    out << "device: not paired (run: agent pair)\n";
  } else {
    out << "device: cannot read identity: " << id.error().Message() << "\n";
  }
}

// install parses its own flags; the remaining actions define none and accept no arguments.
Error serviceCmd(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  (void)in;
  if (args.empty()) return Error::New("usage: agent service install|uninstall|start|stop|restart|status");
  const std::string& action = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (action == "install") return installService(rest, out, err, systemInstallEnv());
  // This check must list every action handled below: uninstall is the fall-through at the end, so
  // an unknown word let past here would remove the service.
  if (action != "uninstall" && action != "start" && action != "stop" && action != "restart" && action != "status") {
    return Errorf("unknown service action {}", Quote(action));
  }
  FlagSet fs("service " + action, &err);
  if (Error e = fs.Parse(rest)) return e;
  if (!fs.Args().empty()) return Errorf("unexpected argument {}", Quote(fs.Args().front()));
  auto manager = platform::NewServiceManager(namedSpec());
  if (action == "start") return manager->Start();
  if (action == "stop") return manager->Stop();
  if (action == "restart") return manager->Restart();
  const Paths defaults = pathsFor(platform::kBuildOS);
  if (action == "status") {
    printStatus(*manager, defaults, out);
    return {};
  }
  (void)manager->Stop();
  // The result of the stop is ignored, so a service that was not running can still be removed.
  // Only a failure to unregister ends the action early.
  if (Error e = manager->Uninstall()) return e;
  out << fmt::format("Service removed. The device identity ({}) and config ({}) are kept;\n", defaults.State,
                     joinOS(defaults.Config, "agent.json"));
  // A trailing slash has to go before the suffix is added: "/var/lib/corvane/" gives
  // "/var/lib/corvane-bin", not a "-bin" inside the state directory.
  out << fmt::format("so is the service's copy of the agent ({}).\n", cleaned(defaults.State) + "-bin");
  out << "delete them and remove the device on the partner portal to finish uninstalling.\n";
  return {};
}

// Describes one run to the platform as callbacks and blocks or returns as RunService does. The log
// is shared: the lambdas hold their own references, so it lives as long as any handler or callback
// that uses it.
Error runAsService(const std::vector<std::string>& args) {
  const platform::ServiceSpec spec = namedSpec();
  std::shared_ptr<platform::SystemLog> log = platform::NewSystemLog(spec);
  runOptions opts;
  opts.waitForPairing = true;
  opts.logHandler = [log](obs::Level level) { return std::make_shared<service::serviceLogHandler>(log, level); };
  service::ProgramRun run;
  // An unknown executable path counts as success, so the start is simply not counted and the agent
  // still runs.
  run.countStart = [] {
    auto exe = platform::ExecutablePath();
    if (!exe.ok()) return Error();
    return update::countSlotStart(*exe, kBuildVersion, Now());
  };
  // args and opts are copied into the callback. Text the flag parser prints is collected and
  // dropped, while the error itself still reaches the caller through the return value.
  run.run = [args, opts](const Context& ctx) {
    std::ostringstream flagOutput;
    return runAgent(ctx, args, opts, flagOutput);
  };
  run.isRestart = [](const Error& e) { return Is(e, update::kRestart); };
  run.failureLog = [log] { return std::make_shared<service::serviceLogHandler>(log, obs::kLevelWarn); };
  // std::exit does not unwind the stack, so destructors of locals such as prog do not run on this
  // path.
  run.exit = [](int status) { std::exit(status); };
  service::program prog(std::move(run));
  return platform::RunService(spec, prog);
}

}  // namespace corvane::agentcmd
