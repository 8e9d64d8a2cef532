/*
 * Pauses, resumes and reports on an agent purely through files in its directories. Each command
 * parses its flags, lets resolveDirs choose the state and control directories, and then acts on
 * them: a pause is written to one directory, while resuming and reporting go through both. Refused
 * access to the state directory is skipped while a separate control directory is set; other
 * refusals reach the owner with advice from permissionHint. The clock, zone and default locations
 * come in through OwnerEnv, which the overloads without that parameter fill from the system.
 */
#include "cmd/agent/owner_cmds.h"

#include <absl/time/civil_time.h>
#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "control/files.h"
#include "core/file.h"
#include "core/quote.h"
#include "device/identity.h"
#include "platform/build.h"
#include "platform/control_dir.h"
#include "service/control_setup.h"

namespace corvane::agentcmd {

namespace {

// A path that cannot be examined counts as no directory, just like a missing one.
bool isDirectory(const std::string& path) {
  auto st = Stat(path);
  return st.ok() && st->IsDir();
}

// "Tue 15 Dec 18:30"
std::string shortTime(Time t, const absl::TimeZone& zone) { return absl::FormatTime("%a %d %b %H:%M", t.ToAbsl(), zone); }

// The zone decides the day: 23:30 UTC on the 14th is already the 15th at UTC+7.
std::string dateOf(Time t, const absl::TimeZone& zone) { return absl::FormatTime("%Y-%m-%d", t.ToAbsl(), zone); }

// A refused access to the state directory does not matter while a control
// directory is set: the owner reaches the agent only through the latter.
bool ignorable(const AgentDirs& dirs, const std::string& dir, const Error& err) {
  // The last comparison matters when both paths are the same: the state directory is then the
  // control directory too, and a refusal there has to be reported. Paths are compared as text.
  return IsPermission(err) && !dirs.control.empty() && dir == dirs.state && dir != dirs.control;
}

// The group that may use the control directory: the directory's own group,
// so the hint names the one an installation chose.
std::string controlGroupOf(const AgentDirs& dirs) {
  // The directory's group is looked up only outside Windows and used only when it is neither empty
  // nor root. Every other case takes the service's default group for this system.
  const std::string os = platform::kBuildOS;
  std::string group = os == "windows" ? std::string() : platform::DirGroupName(dirs.control);
  if (!group.empty() && group != "root") return group;
  return service::defaultControlGroup(os);
}

// The caller must have bound its flags to fs before this. None of the owner commands takes
// positional arguments, so "agent pause 2h" is refused instead of becoming a pause without end
// that ignores the 2h.
Error parseOwnerFlags(FlagSet& fs, const std::vector<std::string>& args) {
  if (Error e = fs.Parse(args)) return e;
  if (!fs.Args().empty()) return Errorf("unexpected argument {}", Quote(fs.Args().front()));
  return {};
}

}  // namespace

// The flags write into out when fs is parsed, so out must still exist then. A string left empty is
// what resolveDirs takes as not given.
void stateDirFlags(FlagSet& fs, DirFlags* out) {
  fs.String(&out->stateDir, "state-dir",
            "state directory of the agent (default: from -config, else the installed service, else the per-OS "
            "location)");
  fs.String(&out->controlDir, "control-dir", "control directory of the agent (default: from -config or the installed "
                                             "service)");
  fs.String(&out->config, "config", "run config of the agent, to find its directories");
}

// The order matters to readAgentStatus, which returns the first status it can read: the control
// directory's copy wins. Listing a shared directory once keeps printAgentStatus from showing the
// same pause twice.
std::vector<std::string> AgentDirs::list() const {
  if (control.empty() || control == state) return {state};
  return {control, state};
}

Result<AgentDirs> resolveDirs(const DirFlags& flags, const Paths& defaults) {
  AgentDirs d;
  // An explicit state directory ends the search: no configuration is opened, and without
  // -control-dir there is no control directory, even if an installed service has one.
  if (!flags.stateDir.empty()) {
    d.state = flags.stateDir;
    d.control = flags.controlDir;
    return d;
  }
  // A -control-dir flag wins over the configuration. An empty StateDir falls back to the default,
  // but an empty ControlDir stays empty and means there is none.
  auto fromConfig = [&](const RunConfig& rc) {
    d.state = rc.StateDir.empty() ? defaults.State : rc.StateDir;
    d.control = flags.controlDir.empty() ? rc.ControlDir : flags.controlDir;
  };
  if (!flags.config.empty()) {
    auto rc = loadRunConfig(flags.config);
    if (!rc.ok()) return rc.error();
    fromConfig(*rc);
    return d;
  }
  // Unlike a configuration named with -config, this one is optional: any failure to load it moves
  // on to the defaults.
  if (auto rc = loadRunConfig(joinOS(defaults.Config, "agent.json")); rc.ok()) {
    fromConfig(*rc);
    return d;
  }
  d.state = defaults.State;
  if (!flags.controlDir.empty()) {
    d.control = flags.controlDir;
  } else if (isDirectory(defaults.Control)) {
    // The default control directory counts only if it exists, whereas one named by flag is taken
    // as given and left for the command to check.
    d.control = defaults.Control;
  }
  return d;
}

Result<Time> nextClock(Time now, std::string_view text, const absl::TimeZone& zone) {
  auto bad = [&] { return Errorf("-until {}: want HH:MM", Quote(text)); };
  const size_t colon = text.find(':');
  // One or two characters before the colon and exactly two after it: "7:05" (colon at 1, size 4)
  // and "07:05" (colon at 2, size 5) pass, "7:5" and "007:05" do not.
  if (colon == std::string_view::npos || colon < 1 || colon > 2 || text.size() != colon + 3) return bad();
  auto digits = [](std::string_view s) { return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }); };
  std::string_view hh = text.substr(0, colon), mm = text.substr(colon + 1);
  // Must come before std::stoi, which throws on text without a number and accepts a sign: "-1:30"
  // has a valid length and is stopped only here.
  if (!digits(hh) || !digits(mm)) return bad();
  const int h = std::stoi(std::string(hh)), m = std::stoi(std::string(mm));
  if (h > 23 || m > 59) return bad();
  const absl::CivilDay today = absl::ToCivilDay(now.ToAbsl(), zone);
  auto at = [&](absl::CivilDay day) {
    // FromCivil settles clock changes: a skipped time becomes the moment of the change, a repeated
    // one its first occurrence.
    return Time::FromAbsl(absl::FromCivil(absl::CivilMinute(day.year(), day.month(), day.day(), h, m), zone));
  };
  Time t = at(today);
  // Strictly later, so asking for 18:30 at exactly 18:30:00 gives tomorrow and not a pause that
  // ends at once.
  if (t > now) return t;
  // Adds a civil day, not 24 hours, so 07:00 stays 07:00 across a clock change; month ends roll
  // over by themselves.
  return at(today + 1);
}

// A failure in one directory does not stop the search, so a readable status in the state directory
// still wins over a damaged one in the control directory. Errors are only remembered, the first of
// each kind.
Result<control::Status> readAgentStatus(const AgentDirs& dirs) {
  Error first, notFound;
  for (const auto& dir : dirs.list()) {
    auto st = control::ReadStatus(dir);
    if (st.ok()) return st;
    if (IsNotExist(st.error())) {
      if (!notFound) notFound = st.error();
      continue;
    }
    if (ignorable(dirs, dir, st.error())) continue;
    if (!first) first = st.error();
  }
  // A real failure outranks a missing file, because printAgentStatus reports a missing one as an
  // agent that has not run yet.
  if (first) return first;
  if (notFound) return notFound;
  // Every directory refused, and each refusal was one to ignore.
  return NewPathError("open", JoinPath(dirs.state, control::kStatusFile), ENOENT);
}

// An age of exactly 60 s still counts as running, and so does a status dated after now, whose age
// is negative. A status that cannot be read counts as not running.
bool agentRunning(const AgentDirs& dirs, Time now) {
  auto st = readAgentStatus(dirs);
  return st.ok() && now - st->UpdatedAt <= kRunningStatusAge;
}

// Errors other than refused access come back unchanged, so callers can pass in whatever they got.
Error permissionHint(const Error& err) {
  if (!IsPermission(err)) return err;
  if (std::string_view(platform::kBuildOS) == "windows") return Errorf("{} (run from an administrator prompt)", err);
  return Errorf("{} (run it as root, for example with sudo)", err);
}

Error permissionHint(const AgentDirs& dirs, const Error& err) {
  // Without a control directory there is no group to join, and the general hint applies.
  if (!IsPermission(err) || dirs.control.empty()) return permissionHint(err);
  const std::string group = controlGroupOf(dirs);
  if (std::string_view(platform::kBuildOS) == "windows") {
    return Errorf("{} (only members of the group {} may control the agent; ask an administrator to add you, then "
                  "sign in again)",
                  err, Quote(group));
  }
  return Errorf("{} (only members of the group {} may control the agent; ask an administrator to add you with: "
                "sudo usermod -a -G {} {}, then sign in again)",
                err, Quote(group), group, platform::CurrentUserName());
}

void printAgentStatus(std::ostream& out, const AgentDirs& dirs, Time now, const absl::TimeZone& zone) {
  out << fmt::format("state dir: {}\n", dirs.state);
  if (!dirs.control.empty()) out << fmt::format("control:   {}\n", dirs.control);

  // Read before the device line because that line may need it: when the identity cannot be loaded
  // for a reason other than not being paired, such as a refused state directory, the id in the
  // status stands in.
  auto status = readAgentStatus(dirs);
  auto id = device::LoadIdentity(dirs.state);
  if (id.ok()) {
    out << fmt::format("device:    {}\n", QuoteUnprintable(id->DeviceID));
  } else if (Is(id.error(), device::kNotPaired)) {
    out << "device:    not paired (run: agent pair)\n";
  } else if (status.ok() && !status->DeviceID.empty()) {
    out << fmt::format("device:    {}\n", QuoteUnprintable(status->DeviceID));
  }

  std::vector<std::string> pause;
  // Pauses are read from the files, not from the status, so they show even before a running agent
  // has noticed them or while none runs. Both directories can contribute, and their texts are
  // joined with "; ".
  for (const auto& dir : dirs.list()) {
    control::PauseRead p = control::ReadPause(dir);
    if (p.err) {
      if (ignorable(dirs, dir, p.err)) continue;
      pause.push_back(
          fmt::format("{} (counts as paused; fix it or run agent resume)",
                      QuoteUnprintable(permissionHint(dirs, p.err).Message())));
      continue;
    }
    // A missing pause or one that has run out adds nothing.
    if (!p.state || !p.state->Active(now)) continue;
    if (p.state->Until.IsZero()) {
      pause.push_back(fmt::format("paused since {}, until agent resume", shortTime(p.state->Since, zone)));
    } else {
      pause.push_back(fmt::format("paused until {}", shortTime(p.state->Until, zone)));
    }
  }
  std::string pauseText;
  for (const auto& p : pause) pauseText += (pauseText.empty() ? "" : "; ") + p;
  out << fmt::format("pause:     {}\n", pauseText.empty() ? "not paused" : pauseText);

  if (!status.ok()) {
    if (IsNotExist(status.error())) {
      out << "agent:     has not run with this state directory yet\n";
    } else {
      out << fmt::format("agent:     {}\n", QuoteUnprintable(permissionHint(dirs, status.error()).Message()));
    }
    return;
  }
  const control::Status& s = *status;
  const Duration age = now - s.UpdatedAt;
  // Tested before the phase, since an old status does not tell what the agent is doing now. The
  // limits and month lines below are still printed from it as the last known values.
  if (age > kRunningStatusAge) {
    auto rounded = std::chrono::round<std::chrono::seconds>(age);
    out << fmt::format("agent:     not running (last seen {}, {} ago)\n",
                       absl::FormatTime("%Y-%m-%d %H:%M:%S", s.UpdatedAt.ToAbsl(), zone),
                       FormatDuration(std::chrono::duration_cast<Duration>(rounded)));
  } else if (s.Phase == "unpaired" || s.Phase == "revoked") {
    out << fmt::format("agent:     service {} (pid {}) waits to be paired ({}); run: agent pair\n",
                       QuoteUnprintable(s.Version), s.PID, QuoteUnprintable(s.Phase));
    // Leaves out limits and usage. An old status of such a service takes the branch above instead
    // and does reach those lines.
    return;
  } else {
    out << fmt::format("agent:     running {} (pid {}), {}, {} open streams\n", QuoteUnprintable(s.Version), s.PID,
                       s.Connected ? "connected" : "not connected", s.ActiveStreams);
    std::string sharing = s.Sharing;
    if (!s.SharingChangesAt.IsZero()) sharing += " until " + shortTime(s.SharingChangesAt, zone);
    // Runs over the appended time as well, which holds no underscore, so only the state's name
    // changes.
    std::replace(sharing.begin(), sharing.end(), '_', ' ');
    out << fmt::format("sharing:   {}\n", QuoteUnprintable(sharing));
  }

  // Converts bytes to bits per second in decimal units: 1,250,000 bytes/s gives 10.0 Mbps. Zero or
  // less means no limit.
  const std::string bandwidth = s.MaxBytesPerSec > 0
                                    ? fmt::format("{:.1f} Mbps", static_cast<double>(s.MaxBytesPerSec) * 8 / 1e6)
                                    : std::string("unlimited bandwidth");
  out << fmt::format("limits:    {} streams, {}, schedule {}{}\n", s.MaxStreams, bandwidth, QuoteUnprintable(s.Schedule),
                     s.Local.Source == "file" ? " (from limits.json)" : "");
  if (!s.LimitsError.empty()) {
    out << fmt::format("limits:    {} (sharing paused until it is fixed or removed)\n",
                       QuoteUnprintable(s.LimitsError));
  }
  // A GB here is 1e9 bytes, so 1,500,000,000 shows as 1.50 GB. A cap below 1 byte means none and
  // is left out.
  std::string used = fmt::format("{:.2f} GB", static_cast<double>(s.Monthly.UsedBytes) / 1e9);
  if (s.Monthly.CapBytes >= 1) used += fmt::format(" of {:.2f} GB", static_cast<double>(s.Monthly.CapBytes) / 1e9);
  // A service that has never shared (still waiting to be paired) has no
  // period yet.
  if (s.Monthly.PeriodStart.IsZero() || s.Monthly.PeriodEnd.IsZero()) {
    out << fmt::format("month:     {}\n", used);
  } else {
    out << fmt::format("month:     {} ({} to {})\n", used, dateOf(s.Monthly.PeriodStart, zone),
                       dateOf(s.Monthly.PeriodEnd, zone));
  }
}

OwnerEnv systemOwnerEnv() { return {pathsFor(platform::kBuildOS), [] { return Now(); }, absl::LocalTimeZone()}; }

Error pauseCmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const OwnerEnv& env) {
  FlagSet fs("pause", &err);
  DirFlags dirFlags;
  stateDirFlags(fs, &dirFlags);
  Duration forDur{0};
  std::string until;
  fs.DurationVar(&forDur, "for", "pause for this long, e.g. 2h (default: until \"agent resume\")");
  fs.String(&until, "until", "pause until this local time, HH:MM (today, or tomorrow if already past)");
  if (Error e = parseOwnerFlags(fs, args)) return e;

  // One reading of the clock serves the end of the pause, its start and the running check, so they
  // agree with each other.
  const Time now = env.now();
  // Stays zero without -for and -until, which stands for a pause that lasts until resume.
  Time end;
  if (forDur != Duration::zero()) {
    if (!until.empty()) return Error::New("give -for or -until, not both");
    if (forDur < Duration::zero()) return Error::New("-for must be positive");
    end = now + forDur;
  } else if (!until.empty()) {
    auto t = nextClock(now, until, env.zone);
    if (!t.ok()) return t.error();
    end = *t;
  }

  auto dirs = resolveDirs(dirFlags, env.defaults);
  if (!dirs.ok()) return dirs.error();
  // Stops here instead of falling back to the state directory when the control directory has gone.
  if (!dirs->control.empty() && !isDirectory(dirs->control)) {
    return Errorf("the control directory {} is missing; run agent service install again", dirs->control);
  }
  const std::string& target = dirs->control.empty() ? dirs->state : dirs->control;
  if (Error e = control::Pause(target, now, end)) return permissionHint(*dirs, e);

  if (end.IsZero()) {
    out << "Sharing paused until you run: agent resume\n";
  } else {
    out << fmt::format("Sharing paused until {}.\n", shortTime(end, env.zone));
  }
  out << fmt::format("A running agent stops taking new connections within seconds and closes open ones after {}.\n",
                     FormatDuration(kPauseCloseAfter));
  // The pause is already written at this point, so this only adds a note and the command still
  // succeeds.
  if (!agentRunning(*dirs, now)) {
    out << "The agent does not seem to be running; the pause applies when it starts.\n";
  }
  return {};
}

Error resumeCmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const OwnerEnv& env) {
  FlagSet fs("resume", &err);
  DirFlags dirFlags;
  stateDirFlags(fs, &dirFlags);
  if (Error e = parseOwnerFlags(fs, args)) return e;
  auto dirs = resolveDirs(dirFlags, env.defaults);
  if (!dirs.ok()) return dirs.error();
  bool removed = false;
  // Both directories have to be cleared, as a pause left in either still counts. The first refusal
  // that cannot be ignored ends the command with an error, even if the other directory's pause is
  // already gone.
  for (const auto& dir : dirs->list()) {
    auto r = control::Resume(dir);
    if (!r.ok()) {
      if (ignorable(*dirs, dir, r.error())) continue;
      return permissionHint(*dirs, r.error());
    }
    removed = removed || *r;
  }
  out << (removed ? "Sharing resumed (within the schedule and monthly cap, if set).\n" : "Sharing was not paused.\n");
  return {};
}

// Fails only on bad flags or directories that cannot be resolved; an agent that is not running is
// still a successful report.
Error statusCmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const OwnerEnv& env) {
  FlagSet fs("status", &err);
  DirFlags dirFlags;
  stateDirFlags(fs, &dirFlags);
  if (Error e = parseOwnerFlags(fs, args)) return e;
  auto dirs = resolveDirs(dirFlags, env.defaults);
  if (!dirs.ok()) return dirs.error();
  printAgentStatus(out, *dirs, env.now(), env.zone);
  return {};
}

Error pauseCmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return pauseCmd(args, out, err, systemOwnerEnv());
}
Error resumeCmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return resumeCmd(args, out, err, systemOwnerEnv());
}
Error statusCmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return statusCmd(args, out, err, systemOwnerEnv());
}

}  // namespace corvane::agentcmd
