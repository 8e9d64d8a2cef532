/*
 * Checks for a newer release by hand and, for apply, installs it into the service's copy of the
 * agent. updateCmd settles the configuration first, builds an updater from it, prints what is
 * known locally, and only then runs the check. The check subcommand stops at that report, while
 * apply goes on to install and to restart a running service. The service control and the updater's
 * seams are replaceable globals, read at each call.
 */
#include "cmd/agent/update_cmd.h"

#include <fmt/format.h>

#include <filesystem>
#include <ostream>

#include "core/build_info.h"
#include "core/file.h"
#include "device/identity.h"
#include "obs/logger.h"
#include "platform/build.h"
#include "platform/program.h"
#include "update/version.h"

namespace corvane::agentcmd {

namespace {

using namespace std::chrono_literals;

constexpr char kUpdateUsage[] = "usage: agent update check|apply [-config FILE] [-update-url URL] [-state-dir DIR]";

// Where systemd keeps its runtime state: present only while it runs the
// system.
constexpr char kSystemdRuntime[] = "/run/systemd/system";
constexpr char kSystemctl[] = "/bin/systemctl";

// The directory test comes first, so systemctl is not run on a system that systemd does not
// manage. An error from RunProgram counts as not running.
bool systemdServiceRunning() {
  std::error_code ec;
  if (!std::filesystem::is_directory(kSystemdRuntime, ec)) return false;
  return platform::RunProgram(Context::Background(), {kSystemctl, "is-active", "--quiet", "corvane"}, 30s, 4096).ok();
}

Error systemdRestart() {
  auto out = platform::RunProgram(Context::Background(), {kSystemctl, "restart", "corvane"}, 60s, 4096);
  return out.error();
}

// A refusal for lack of rights says how to get them.
Error permissionHint(const Error& err) {
  if (IsPermission(err)) return Errorf("{} (run from an administrator prompt)", err);
  return err;
}

std::string clock(Time t) { return update::formatClock(t, absl::LocalTimeZone()); }

}  // namespace

// Bound to systemd by default; where systemd does not run the system, the first function gives
// false and updateCmd leaves the new version to the next start.
ServiceControl updateService{systemdServiceRunning, systemdRestart};
std::function<update::Seams()> updateSeams = update::Seams::Defaults;

update::Settings updateSettings(const RunConfig& rc) {
  update::Settings s;
  s.StateDir = rc.StateDir;
  s.UpdateURL = rc.UpdateURL;
  s.UpdateChannel = rc.UpdateChannel;
  s.UpdateInterval = rc.UpdateInterval;
  s.UpdateCAFile = rc.UpdateCAFile;
  return s;
}

Error updateCmd(const Context& ctx, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty() || (args[0] != "check" && args[0] != "apply")) return Error::New(kUpdateUsage);
  const bool apply = args[0] == "apply";
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // The installed service's settings apply unless a configuration is named;
  // the flags given still override them.
  auto parsed = parseRunFlags("update " + args[0], rest, err);
  // This first parse shows whether the flags name a configuration. If not, and the installed
  // agent.json exists, the second parse starts over with that file placed in front of the same
  // flags.
  if (!parsed.ok()) return parsed.error();
  if (parsed->ConfigFile.empty()) {
    const std::string installed = joinOS(pathsFor(platform::kBuildOS).Config, "agent.json");
    if (Stat(installed).ok()) {
      std::vector<std::string> withConfig = {"-config", installed};
      withConfig.insert(withConfig.end(), rest.begin(), rest.end());
      parsed = parseRunFlags("update " + args[0], withConfig, err);
      if (!parsed.ok()) return parsed.error();
    }
  }
  RunConfig rc = std::move(*parsed);
  // Must come before updateSettings, which copies the directory from rc into the updater's
  // settings.
  if (rc.StateDir.empty()) {
    auto def = device::DefaultStateDir();
    if (!def.ok()) return def.error();
    rc.StateDir = *def;
  }
  if (rc.UpdateURL.empty()) return Error::New("no update URL: set update_url in the config or pass -update-url");

  // Log lines go to err, from warnings up, so out carries the report alone.
  obs::Logger log(obs::NewTextHandler([&err](std::string_view s) { err << s; }, obs::kLevelWarn));
  auto made = update::newUpdater(log, updateSettings(rc), updateSeams());
  if (!made.ok()) return made.error();
  // u refers to the object made owns, so made has to live until the function returns.
  update::updater& u = **made;
  auto st = update::LoadState(u.stateDir);
  if (!st.ok()) return st.error();

  const Time now = u.seams.now();
  out << fmt::format("this binary: {} ({})\n", u.self, update::Platform());
  // A failed Verify just leaves this line out; it does not end the command.
  if (auto v = u.slot.Verify(u.keys); v.ok()) out << fmt::format("installed update: {} ({})\n", *v, u.slot.Binary());
  if (st->trial) {
    out << fmt::format("on trial: {} (installed {}, {} starts)\n", st->trial->Version, clock(st->trial->InstalledAt),
                       st->trial->Starts);
  }
  // Bad maps a version to the time its retry is allowed; entries whose time has passed are not
  // shown.
  for (const auto& [version, until] : st->Bad) {
    if (now < until) out << fmt::format("skipped: {} failed here, retried after {}\n", version, clock(until));
  }
  out << fmt::format("channel: {} ({})\n", rc.UpdateChannel, update::redactURL(rc.UpdateURL));

  auto found = u.check(ctx, *st);
  if (!found.ok()) return permissionHint(found.error());
  // Finding no release is a success, for apply as well, and nothing is installed or restarted.
  if (!*found) {
    out << fmt::format("up to date ({})\n", u.current());
    return {};
  }
  const update::release& r = **found;
  // Sizes are in decimal megabytes: 12,345,678 bytes prints as 12.3 MB.
  out << fmt::format("available: {}, {:.1f} MB, signature and channel verified (manifest expires {})\n",
                     r.manifest.Version, static_cast<double>(r.artifact.Size) / 1'000'000,
                     absl::FormatTime("%Y-%m-%d", r.manifest.Expires.ToAbsl(), absl::LocalTimeZone()));
  if (!apply) {
    out << "install it with: agent update apply\n";
    return {};
  }
  // Tested before install, so apply without the service's copy stops here. Lstat looks at the
  // entry itself and does not follow a link.
  if (!Lstat(u.slot.Binary()).ok()) {
    return Error::New(
        "updates install into the service's copy of the agent: install the service first (agent service install)");
  }
  if (Error e = u.install(ctx, r)) return permissionHint(e);
  out << fmt::format("installed {} in {}; it rolls back by itself if it cannot connect within {}\n", r.manifest.Version,
                     u.slot.Dir, FormatDuration(update::kTrialWindow));
  // An empty running function counts as not running. By this point the new version is in place, so
  // a failed restart is reported as a restart still to be done, not as a failed install.
  if (updateService.running && updateService.running()) {
    if (Error e = updateService.restart()) return Errorf("restart the service to use the new version: {}", e);
    out << "service restarted\n";
  } else {
    out << "the next start of the agent runs the new version\n";
  }
  return {};
}

}  // namespace corvane::agentcmd
