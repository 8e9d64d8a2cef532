/*
 * Runs the owner commands in-process against a throwaway directory tree and compares their text,
 * in several places to the byte. The fixture hands each command an OwnerEnv with a fixed zone and
 * a clock that reads now_, so ages, days and "until" times come out the same on any machine. A
 * test prepares files in the control or state directory, calls a command through Run, then checks
 * the returned error, the captured output and the files left behind. Clock parsing, directory
 * resolution and the permission hint are tested by calling their functions directly.
 */
#include "cmd/agent/owner_cmds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "control/files.h"
#include "control/usage_history.h"
#include "core/file.h"
#include "platform/control_dir.h"
#include "test_support.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace corvane::agentcmd {
namespace {

// ADD_FAILURE marks the test as failed but does not return, which a fatal assertion would need a
// void function for. After a failed load z is UTC, so later time mismatches in the same test may
// just follow from missing zone data.
absl::TimeZone Zone(const char* name) {
  absl::TimeZone z;
  if (!absl::LoadTimeZone(name, &z)) ADD_FAILURE() << "no zone " << name << " (tzdata)";
  return z;
}

// The offset is the one the zone has on that date, not today's: in Berlin 18:00 on 28 March 2026
// is 17:00 UTC, but 18:00 on 29 March is 16:00 UTC.
Time At(const absl::TimeZone& z, int y, int mo, int d, int h, int mi) {
  return Time::FromAbsl(absl::FromCivil(absl::CivilMinute(y, mo, d, h, mi), z));
}

// Each test gets its own tree: state and control exist, while the default directories and etc are
// only named. Tests that need one of those create it themselves.
class OwnerCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes that run side by side out of each other's
    // directories.
    root_ = fs::temp_directory_path() / ("owner-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so a tree left by a run that died before TearDown is
    // cleared first.
    fs::remove_all(root_);
    fs::create_directories(root_ / "state");
    fs::create_directories(root_ / "control");
    // State, config and control defaults, in that order. They point inside root_ so that a real
    // installation on the machine cannot influence a result.
    env_.defaults = {(root_ / "default-state").string(), (root_ / "etc").string(),
                     (root_ / "default-control").string()};
    // Set before now_, which is computed in this zone.
    env_.zone = Zone("Europe/Berlin");
    now_ = At(env_.zone, 2026, 12, 15, 17, 0);  // a Tuesday
    // Reads now_ at each call, so the clock stands still unless a test assigns now_.
    env_.now = [this] { return now_; };
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string State() const { return (root_ / "state").string(); }
  std::string Control() const { return (root_ / "control").string(); }
  // The directory flags go first and the test's own arguments last, so a stray word such as "now"
  // comes after all the flags.
  std::vector<std::string> Dirs(std::vector<std::string> rest = {}) const {
    std::vector<std::string> a = {"-state-dir", State(), "-control-dir", Control()};
    a.insert(a.end(), rest.begin(), rest.end());
    return a;
  }

  struct Ran {
    Error err;
    std::string out, errOut;
  };
  // Both streams are new for each call, so a test that runs several commands sees only the text of
  // the latest one in each result.
  Ran Run(Error (*cmd)(const std::vector<std::string>&, std::ostream&, std::ostream&, const OwnerEnv&),
          const std::vector<std::string>& args) {
    std::ostringstream out, err;
    Error e = cmd(args, out, err, env_);
    return {e, out.str(), err.str()};
  }

  // An Error is true when something failed, hence ASSERT_FALSE. A fatal failure here leaves only
  // this helper; the calling test carries on.
  void WriteStatus(const control::Status& s) {
    ASSERT_FALSE(writeControlFile(Control(), control::kStatusFile, control::EncodeJSON(s), false));
  }

  // A baseline that tests copy and alter. Five seconds is recent enough for status to report a
  // running agent; the stopped cases use ten minutes.
  control::Status Running() const {
    control::Status s;
    s.UpdatedAt = now_ - 5s;
    s.PID = 4242;
    s.Version = "0.1.0-beta";
    s.Connected = true;
    s.DeviceID = "0b5c5f6e-59e3-4c3e-9a43-0d4c3f1b2a10";
    s.Sharing = "active";
    s.ActiveStreams = 3;
    s.MaxStreams = 300;
    // Printed in decimal megabits: 1,250,000 bytes x 8 = 10,000,000 bits per second, shown as 10.0
    // Mbps.
    s.MaxBytesPerSec = 1'250'000;
    s.Schedule = "always";
    // Midnights in the fixture's zone, because status prints them as dates. Read in UTC, the start
    // would be 30 November 23:00 and show the wrong day.
    s.Monthly.PeriodStart = At(env_.zone, 2026, 12, 1, 0, 0);
    s.Monthly.PeriodEnd = At(env_.zone, 2027, 1, 1, 0, 0);
    // Sizes are decimal as well: 1,234,567,890 bytes print as 1.23 GB, not as the 1.15 of binary
    // units.
    s.Monthly.UsedBytes = 1'234'567'890;
    s.Monthly.CapBytes = 50'000'000'000;
    s.Local.Source = "config";
    return s;
  }

  fs::path root_;
  OwnerEnv env_;
  Time now_;
};

// The result has to lie strictly after now, so a time equal to the current minute means tomorrow.
// The day step is taken on the calendar rather than by adding 24 hours.
TEST(NextClock, TodayTomorrowAndTheWallClockAcrossDaylightSaving) {
  absl::TimeZone berlin = Zone("Europe/Berlin");
  struct Case {
    const char* name;
    Time now;
    const char* text;
    Time want;
  };
  const Case cases[] = {
      {"later today", At(berlin, 2026, 12, 15, 17, 0), "18:00", At(berlin, 2026, 12, 15, 18, 0)},
      {"already past: tomorrow", At(berlin, 2026, 12, 15, 19, 0), "18:00", At(berlin, 2026, 12, 16, 18, 0)},
      {"exactly now: tomorrow", At(berlin, 2026, 12, 15, 18, 0), "18:00", At(berlin, 2026, 12, 16, 18, 0)},
      {"one hour digit", At(berlin, 2026, 12, 15, 1, 0), "7:05", At(berlin, 2026, 12, 15, 7, 5)},
      {"midnight", At(berlin, 2026, 12, 15, 23, 30), "00:00", At(berlin, 2026, 12, 16, 0, 0)},
      // The clocks go forward on 29 March: the next 18:00 is 22 hours on, not 23.
      {"across the change", At(berlin, 2026, 3, 28, 19, 0), "18:00", At(berlin, 2026, 3, 29, 18, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = nextClock(c.now, c.text, berlin);
    ASSERT_TRUE(t.ok()) << t.error().Message();
    EXPECT_EQ(*t, c.want) << FormatRFC3339(*t, berlin);
  }
  // Checks the premise of the last case: 19:00 on 28 March is 18:00 UTC and 18:00 on 29 March is
  // 16:00 UTC. Adding 23 hours to now would land on 19:00 instead.
  EXPECT_EQ(At(berlin, 2026, 3, 29, 18, 0) - At(berlin, 2026, 3, 28, 19, 0), Duration(22h));

  // The hour may have one digit but the minute needs two, and nothing may surround them, not even
  // a space or a sign. 24:00 is refused too; midnight is written 00:00.
  for (const char* bad : {"25:00", "24:00", "18:60", "7:5", "123:00", "", ":30", "18:00 ", " 8:00", "+8:00",
                          "1800", "ab:cd", "18:0a"}) {
    auto t = nextClock(At(berlin, 2026, 12, 15, 17, 0), bad, berlin);
    ASSERT_FALSE(t.ok()) << bad;
    EXPECT_EQ(t.error().Message(), fmt::format("-until \"{}\": want HH:MM", bad));
  }
}

// Both directories are checked after each refusal, since a pause file in either one would matter
// to later commands.
TEST_F(OwnerCmdTest, PauseRefusesBadFlagsWithoutWritingAnything) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"-for", "2h", "-until", "18:00"}, "give -for or -until, not both"},
      {{"-for", "-5m"}, "-for must be positive"},
      {{"-until", "25:00"}, "-until \"25:00\": want HH:MM"},
      {{"now"}, "unexpected argument \"now\""},
  };
  for (const auto& c : cases) {
    auto r = Run(pauseCmd, Dirs(c.args));
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Message(), c.want);
    EXPECT_FALSE(fs::exists(root_ / "control" / "pause.json"));
    EXPECT_FALSE(fs::exists(root_ / "state" / "pause.json"));
  }
  // An unparsable duration is caught while the flags are parsed, and that complaint goes to the
  // error stream. It is therefore kept apart from the table, which compares the returned messages.
  auto badFlag = Run(pauseCmd, Dirs({"-for", "soon"}));
  EXPECT_TRUE(badFlag.err);
  EXPECT_THAT(badFlag.errOut, HasSubstr("-for"));
}

// The steps build on each other: each pause replaces the one before it, and resume then finds the
// last one still in place.
TEST_F(OwnerCmdTest, PauseWritesTheControlDirectoryAndResumeRemovesIt) {
  // No status file exists yet, which is what produces the third line about the agent not running.
  auto open = Run(pauseCmd, Dirs());
  ASSERT_FALSE(open.err) << open.err.Message();
  EXPECT_EQ(open.out,
            "Sharing paused until you run: agent resume\n"
            "A running agent stops taking new connections within seconds and closes open ones after 30s.\n"
            "The agent does not seem to be running; the pause applies when it starts.\n");
  control::PauseRead p = control::ReadPause(Control());
  ASSERT_TRUE(p.state.has_value());
  EXPECT_EQ(p.state->Since, now_);
  // A zero Until stands for a pause without an end.
  EXPECT_TRUE(p.state->Until.IsZero());
  EXPECT_FALSE(fs::exists(root_ / "state" / "pause.json"));

  // With a status five seconds old the "does not seem to be running" line has to disappear from
  // the next output.
  WriteStatus(Running());
  auto until = Run(pauseCmd, Dirs({"-until", "18:30"}));
  ASSERT_FALSE(until.err);
  EXPECT_EQ(until.out,
            "Sharing paused until Tue 15 Dec 18:30.\n"
            "A running agent stops taking new connections within seconds and closes open ones after 30s.\n");
  // 17:00 plus 1h30m is 18:30, so a duration yields the same sentence as the clock time above.
  auto lasting = Run(pauseCmd, Dirs({"-for", "1h30m"}));
  ASSERT_FALSE(lasting.err);
  EXPECT_THAT(lasting.out, HasSubstr("Sharing paused until Tue 15 Dec 18:30.\n"));

  // A pause left in the state directory (by an older agent) goes too.
  ASSERT_FALSE(control::Pause(State(), now_, Time()));
  auto resumed = Run(resumeCmd, Dirs());
  ASSERT_FALSE(resumed.err);
  EXPECT_EQ(resumed.out, "Sharing resumed (within the schedule and monthly cap, if set).\n");
  EXPECT_FALSE(fs::exists(root_ / "control" / "pause.json"));
  EXPECT_FALSE(fs::exists(root_ / "state" / "pause.json"));
  // Resuming twice is no error. With no file left to remove, only the text differs.
  auto again = Run(resumeCmd, Dirs());
  ASSERT_FALSE(again.err);
  EXPECT_EQ(again.out, "Sharing was not paused.\n");
}

// Pause reports a missing control directory instead of creating it; the last check makes sure that
// the refused command did not leave one behind.
TEST_F(OwnerCmdTest, PauseNeedsTheControlDirectoryToExist) {
  fs::remove_all(root_ / "control");
  auto r = Run(pauseCmd, Dirs());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(),
            "the control directory " + Control() + " is missing; run agent service install again");
  EXPECT_FALSE(fs::exists(root_ / "control"));
}

TEST_F(OwnerCmdTest, StatusOfARunningAgent) {
  // The schedule ends at 18:00 and the pause at 18:30 on purpose: the sharing line must come from
  // the agent's status and the pause line from the pause file, without one overriding the other.
  control::Status s = Running();
  s.Sharing = "off_schedule";
  s.SharingChangesAt = At(env_.zone, 2026, 12, 15, 18, 0);
  // This source adds "(from limits.json)" to the limits line; the "config" source of the baseline
  // adds nothing.
  s.Local.Source = "file";
  WriteStatus(s);
  ASSERT_FALSE(control::Pause(Control(), now_ - 1h, At(env_.zone, 2026, 12, 15, 18, 30)));
  auto r = Run(statusCmd, Dirs());
  ASSERT_FALSE(r.err);
  // Comparing the whole text also fixes the order and the column alignment. The device line says
  // "not paired" although the status carries a device id, because the state directory holds no
  // identity.
  EXPECT_EQ(r.out, "state dir: " + State() +
                       "\n"
                       "control:   " +
                       Control() +
                       "\n"
                       "device:    not paired (run: agent pair)\n"
                       "pause:     paused until Tue 15 Dec 18:30\n"
                       "agent:     running 0.1.0-beta (pid 4242), connected, 3 open streams\n"
                       "sharing:   off schedule until Tue 15 Dec 18:00\n"
                       "limits:    300 streams, 10.0 Mbps, schedule always (from limits.json)\n"
                       "month:     1.23 GB of 50.00 GB (2026-12-01 to 2027-01-01)\n");
}

// Covers a stale, waiting, missing, cut-off and oversized status file, and one with hostile text.
// Missing and damaged must stay distinct: a truncated file may not be reported as "has not run".
TEST_F(OwnerCmdTest, StatusOfAStoppedOrWaitingAgentAndOfBadFiles) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::vector<std::string> want;     // lines after the pause line
    std::vector<std::string> notWant;  // substrings that must not appear
  };
  const Case cases[] = {
      {"stopped ten minutes ago",
       [&] {
         // Besides the age, this case drops the cap to 0, which means no cap: the month line then
         // has no "of" part.
         control::Status s = Running();
         s.UpdatedAt = now_ - 10min;
         s.LimitsError = "limits.json: max_mbps must not be negative";
         s.Monthly.CapBytes = 0;
         WriteStatus(s);
       },
       {"agent:     not running (last seen 2026-12-15 16:50:00, 10m0s ago)",
        "limits:    300 streams, 10.0 Mbps, schedule always",
        "limits:    limits.json: max_mbps must not be negative (sharing paused until it is fixed or removed)",
        "month:     1.23 GB (2026-12-01 to 2027-01-01)"},
       {"sharing:"}},
      {"waiting to be paired",
       [&] { ASSERT_FALSE(control::WriteWaitingStatus(Control(), "unpaired", "0.1.0-beta", true, now_ - 2s)); },
       {"agent:     service 0.1.0-beta (pid " + std::to_string(::getpid()) +
        ") waits to be paired (unpaired); run: agent pair"},
       {"limits:", "month:"}},
      {"stopped while it waited to be paired: no period yet",
       [&] { ASSERT_FALSE(control::WriteWaitingStatus(Control(), "unpaired", "0.1.0-beta", true, now_ - 10min)); },
       {"month:     0.00 GB"},
       {"1-01-01"}},
      {"fields written by a member of the control group",
       [&] {
         // Each field carries characters that could steer a terminal or break the layout. Status
         // has to print such values quoted and escaped, while plain values stay unquoted.
         control::Status s = Running();
         s.Version = "0.1.0\x1b]0;owned\a";
         // Printed raw, the line break would forge a second agent line.
         s.Sharing = "active\nagent:     running";
         s.Schedule = "always\r";
         // The bytes C2 9B are U+009B, a one-character form of the escape sequence opener, so
         // filtering for \x1b alone would miss it. The literal is split because "\x9B2" would be
         // read as one longer hex escape.
         s.LimitsError = "x\xC2\x9B" "2J";
         s.DeviceID = "dev\x1b[2J";
         WriteStatus(s);
         // An identity that cannot be read shows the status file's device id.
         std::ofstream(root_ / "state" / "device.json") << "{";
       },
       {R"(device:    "dev\x1b[2J")", R"(agent:     running "0.1.0\x1b]0;owned\a" (pid 4242), connected, 3 open streams)",
        R"(sharing:   "active\nagent:     running")", R"(limits:    300 streams, 10.0 Mbps, schedule "always\r")",
        R"(limits:    "x\u009b2J" (sharing paused until it is fixed or removed))"},
       {"\x1b", "\r", "\xC2\x9B"}},
      {"never ran", [] {}, {"agent:     has not run with this state directory yet"}, {"limits:"}},
      {"truncated status", [&] { std::ofstream(root_ / "control" / "status.json") << "{\"updated_at\": \"20"; },
       {}, {"limits:", "has not run"}},
      {"oversized status",
       [&] { std::ofstream(root_ / "control" / "status.json") << std::string(kMaxControlFileSize + 1, ' '); },
       {"agent:     agent: status.json is larger than 65536 bytes"}, {"limits:"}},
  };
  // Both files are removed before each case, so a case sees only what its own prepare wrote and
  // the table can be reordered.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root_ / "control" / "status.json");
    fs::remove(root_ / "state" / "device.json");
    c.prepare();
    auto r = Run(statusCmd, Dirs());
    // Trouble with a file is reported inside the output, so the command itself still succeeds.
    ASSERT_FALSE(r.err) << "status never fails";
    EXPECT_THAT(r.out, HasSubstr("pause:     not paused\n"));
    // The added line break pins the end of each line: "month:     0.00 GB" passes only if no
    // period follows it.
    for (const auto& line : c.want) EXPECT_THAT(r.out, HasSubstr(line + "\n"));
    for (const auto& s : c.notWant) EXPECT_THAT(r.out, ::testing::Not(HasSubstr(s)));
  }
}

TEST_F(OwnerCmdTest, StatusDaysDrawsTheLastDaysAsBars) {
  WriteStatus(Running());
  // A bar is 40 columns wide. The blanks are passed in rather than computed from the string's
  // length, since a block character takes three bytes in UTF-8 but one column.
  auto bars = [](std::string full, std::string part, int blank) { return full + part + std::string(blank, ' '); };
  std::string full20;
  for (int i = 0; i < 20; ++i) full20 += "█";
  control::UsageHistory h;
  // Four days back from the 15th start at the 12th, so the 11th must not appear, and the absent
  // 13th must show as 0 B. The largest day fills 40 columns, 625 MB of 1.25 GB fills 20, and the
  // single byte is raised to one sliver with 39 blanks.
  h.Days = {{"2026-12-11", 999}, {"2026-12-12", 1250000000}, {"2026-12-14", 625000000}, {"2026-12-15", 1}};
  ASSERT_FALSE(control::WriteUsageHistory(Control(), h, false));
  auto r = Run(statusCmd, Dirs({"-days", "4"}));
  ASSERT_FALSE(r.err);
  // Scaled to the largest day; a day with any bytes shows at least a sliver.
  EXPECT_THAT(r.out, ::testing::EndsWith("month:     1.23 GB of 50.00 GB (2026-12-01 to 2027-01-01)\n"
                                         "days:      2026-12-12 Sat " + bars(full20 + full20, "", 0) + " 1.25 GB\n"
                                         "           2026-12-13 Sun " + bars("", "", 40) + " 0 B\n"
                                         "           2026-12-14 Mon " + bars(full20, "", 20) + " 625 MB\n"
                                         "           2026-12-15 Tue " + bars("", "▏", 39) + " 1 B (today)\n"));

  // An agent whose clock ran a day ahead: its newest day ends the list.
  h.Days["2026-12-16"] = 2500000000;
  ASSERT_FALSE(control::WriteUsageHistory(Control(), h, false));
  // Two days now end at the 16th and so start at the 15th. The "(today)" mark stays with the date
  // of now_ and does not move to the newest day.
  r = Run(statusCmd, Dirs({"-days", "2"}));
  EXPECT_THAT(r.out, ::testing::EndsWith("days:      2026-12-15 Tue " + bars("", "▏", 39) + " 1 B (today)\n"
                                         "           2026-12-16 Wed " + bars(full20 + full20, "", 0) + " 2.50 GB\n"));
  EXPECT_EQ(Run(statusCmd, Dirs({"-days", "-1"})).err.Message(), "-days must not be negative");
}

TEST_F(OwnerCmdTest, StatusDaysReportsAMissingOrUnusableHistory) {
  WriteStatus(Running());
  auto r = Run(statusCmd, Dirs({"-days", "7"}));
  EXPECT_THAT(r.out, ::testing::EndsWith("days:      no usage history yet\n"));
  // The missing-history check above needs no link, so it runs before this skip ends the test.
  if (!test_support::CanMakeSymlinks()) GTEST_SKIP() << test_support::kNoSymlinks;
  // A file refused by the safe open: the text names its path, whose
  // control characters come out escaped.
  const fs::path odd = root_ / "ctl\x1b[2Jdir";
  fs::create_directories(odd);
  // The link's target is not created. The expected message is about the kind of file, so it is the
  // link itself that gets refused.
  test_support::MakeSymlink(root_ / "elsewhere.json", odd / "usage-history.json");
  r = Run(statusCmd, {"-state-dir", State(), "-control-dir", odd.string(), "-days", "7"});
  EXPECT_THAT(r.out, HasSubstr("days:      " + (root_ / "ctl\\x1b[2Jdir").string() +
                               "/usage-history.json is not a regular file\n"));
  // Cut at the days line because the path is also printed on the control line, which this check
  // leaves out.
  const std::string daysLine = r.out.substr(r.out.find("days:"));
  EXPECT_THAT(daysLine, ::testing::Not(HasSubstr("\x1b")));
}

// A pause file that cannot be parsed errs towards not sharing, and the output tells the owner both
// ways out.
TEST_F(OwnerCmdTest, AnUnreadablePauseFileCountsAsPaused) {
  std::ofstream(root_ / "control" / "pause.json") << "not json";
  auto r = Run(statusCmd, Dirs());
  ASSERT_FALSE(r.err);
  EXPECT_THAT(r.out, HasSubstr("(counts as paused; fix it or run agent resume)\n"));
}

// A state flag makes the config irrelevant, even for the control directory: "/a" with a config
// gives an empty control, not /srv/ctl. Without it, the config supplies what the flags leave open.
TEST_F(OwnerCmdTest, ResolveDirsFromFlagsConfigInstalledServiceAndDefaults) {
  fs::create_directories(root_ / "cfg");
  // The relative state_dir is resolved against the config file's own directory, giving cfg/st; the
  // absolute control_dir is kept as it is.
  std::ofstream(root_ / "cfg" / "agent.json") << R"({"state_dir": "st", "control_dir": "/srv/ctl"})";
  const std::string cfg = (root_ / "cfg" / "agent.json").string();

  struct Case {
    const char* name;
    DirFlags flags;
    std::function<void()> prepare;
    std::string state, control;
  };
  const std::string defState = env_.defaults.State, defControl = env_.defaults.Control;
  // Order matters here, as nothing is cleaned between cases. "nothing installed" must run before
  // the default control directory is created, and the last case shows that the installed config
  // wins although that directory still exists.
  const Case cases[] = {
      {"state flag alone", {"/a", "", cfg}, [] {}, "/a", ""},
      {"state and control flags", {"/a", "/b", cfg}, [] {}, "/a", "/b"},
      {"config", {"", "", cfg}, [] {}, (root_ / "cfg" / "st").string(), "/srv/ctl"},
      {"config with a control flag", {"", "/b", cfg}, [] {}, (root_ / "cfg" / "st").string(), "/b"},
      {"nothing installed", {}, [] {}, defState, ""},
      {"default control directory only", {}, [&] { fs::create_directories(defControl); }, defState, defControl},
      {"installed service",
       {},
       [&] {
         fs::create_directories(root_ / "etc");
         std::ofstream(root_ / "etc" / "agent.json") << R"({"control_dir": "/srv/c2"})";
       },
       defState, "/srv/c2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    auto d = resolveDirs(c.flags, env_.defaults);
    ASSERT_TRUE(d.ok()) << d.error().Message();
    EXPECT_EQ(d->state, c.state);
    EXPECT_EQ(d->control, c.control);
  }
  // A config file named by flag must exist, unlike the installed one, whose absence falls back to
  // the defaults.
  auto missing = resolveDirs({"", "", (root_ / "none.json").string()}, env_.defaults);
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Message(), HasSubstr("read config: open "));
}

TEST(PermissionHint, NamesTheGroupAndTheCommandThatAddsAUser) {
  Error denied = NewPathError("open", "/var/lib/corvane-control/pause.json", EACCES);
  // Neither directory exists, so the group in the expected text cannot have been read from the
  // directory itself.
  AgentDirs withControl{"/nonexistent-state", "/nonexistent-control"};
  EXPECT_EQ(permissionHint(withControl, denied).Message(),
            "open /var/lib/corvane-control/pause.json: permission denied (only members of the group "
            "\"corvane-users\" may control the agent; ask an administrator to add you with: sudo usermod -a -G "
            "corvane-users " +
                platform::CurrentUserName() + ", then sign in again)");
  // The hint only extends the text; the error underneath is still recognised as a permission
  // error.
  EXPECT_TRUE(IsPermission(permissionHint(withControl, denied)));
  // Without a control directory, group membership would not help, so the advice is to use root.
  EXPECT_EQ(permissionHint(AgentDirs{"/s", ""}, denied).Message(),
            "open /var/lib/corvane-control/pause.json: permission denied (run it as root, for example with sudo)");
  // Other errors pass through with their text unchanged.
  Error other = NewPathError("open", "/x", ENOENT);
  EXPECT_EQ(permissionHint(withControl, other).Message(), other.Message());
}

}  // namespace
}  // namespace corvane::agentcmd
