/*
 * Tests what a service installation is built from and how the installed service behaves: the
 * systemd unit text, the settings per system, the log handler and the program object that the
 * service manager starts and stops. The text tests compare exact strings, including the errors for
 * refused input. The program tests replace the agent, the process exit and the system log with
 * lambdas and a recording log, so a run that would end the process just stores its status. The run
 * goes on beside the test, which therefore polls atomics and reads the log under a lock.
 */
#include "service/unit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "service/program.h"

using ::testing::HasSubstr;
using namespace std::chrono_literals;

namespace corvane::service {
namespace {

TEST(SystemdUnit, TheWholeUnitWithAControlDirectory) {
  // The empty user asks for a dynamic one, and the control directory with its group adds the last
  // comment and two settings of the service section.
  auto unit = systemdUnit("/var/lib/corvane-bin/agent", {"run", "-config", "/etc/corvane/agent.json"}, "",
                          "/var/lib/corvane-control", "corvane-users");
  ASSERT_TRUE(unit.ok()) << unit.error().Message();
  // The text is compared whole, so blank lines, order and the unit's own comments count, and a
  // change to any of them has to be made here too. The minus before the ReadWritePaths entry tells
  // systemd to ignore the path when it does not exist.
  EXPECT_EQ(*unit, R"([Unit]
Description=Shares this machine's internet connection with the proxy network (agent run).
After=network-online.target
Wants=network-online.target

[Service]
Type=simple
ExecStart=/var/lib/corvane-bin/agent "run" "-config" "/etc/corvane/agent.json"
Restart=always
RestartSec=10

# Least privilege: systemd creates an unprivileged user for each run, gives it
# /var/lib/corvane and its own copy of the agent in /var/lib/corvane-bin (to
# update), nothing else writable.
DynamicUser=yes
StateDirectory=corvane corvane-bin
StateDirectoryMode=0700
ConfigurationDirectory=corvane
UMask=0077
NoNewPrivileges=yes
CapabilityBoundingSet=
AmbientCapabilities=
ProtectSystem=strict
ProtectHome=yes
PrivateTmp=yes
PrivateDevices=yes
ProtectKernelTunables=yes
ProtectKernelModules=yes
ProtectKernelLogs=yes
ProtectControlGroups=yes
ProtectClock=yes
ProtectHostname=yes
RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK
RestrictNamespaces=yes
RestrictRealtime=yes
RestrictSUIDSGID=yes
LockPersonality=yes
MemoryDenyWriteExecute=yes
RemoveIPC=yes
SystemCallArchitectures=native
SystemCallFilter=@system-service
SystemCallErrorNumber=EPERM
# The desktop app of the members of corvane-users writes pause and limits
# files in /var/lib/corvane-control; the agent reads them and writes its status there.
SupplementaryGroups=corvane-users
ReadWritePaths=-/var/lib/corvane-control

[Install]
WantedBy=multi-user.target
)");
}

TEST(SystemdUnit, ANamedUserAndValuesThatSystemdWouldExpand) {
  auto unit = systemdUnit("/opt/my agent/agent%1", {"run", "-config", "/etc/c \"x\" 50% $HOME\\n"}, "corvane", "", "");
  ASSERT_TRUE(unit.ok()) << unit.error().Message();
  // systemd expands % and $ in a command line, so both are doubled to stay literal. The executable
  // path is written without quotes and its space becomes \x20; each argument stands in quotes and
  // keeps its spaces.
  EXPECT_THAT(*unit, HasSubstr("\nExecStart=/opt/my\\x20agent/agent%%1 \"run\" \"-config\" "
                               "\"/etc/c \\\"x\\\" 50%% $$HOME\\\\n\"\n"));
  EXPECT_THAT(*unit, HasSubstr("\n# Least privilege: an unprivileged account, /var/lib/corvane and its own\n"
                               "# copy of the agent in /var/lib/corvane-bin (to update) are all it may write.\n"
                               "User=corvane\nStateDirectory=corvane corvane-bin\n"));
  // A named user replaces the dynamic one, and without a control directory the group lines are
  // absent as well.
  EXPECT_THAT(*unit, ::testing::Not(HasSubstr("DynamicUser")));
  EXPECT_THAT(*unit, ::testing::Not(HasSubstr("SupplementaryGroups")));
  EXPECT_EQ(systemdEscapePath("a\\b c%d$e"), "a\\\\b\\x20c%%d$$e");
  // Inside quotes the space can stay, while the quote and the backslash each get a backslash in
  // front.
  EXPECT_EQ(systemdQuote("a\\b\"c%d$e f"), "\"a\\\\b\\\"c%%d$$e f\"");
}

TEST(SystemdUnit, RefusesWhatCouldBreakOutOfItsLine) {
  struct Case {
    std::string exe;
    std::vector<std::string> args;
    std::string user, control, group, want;
  };
  // A line break in a path or argument would start a new line in the unit, such as User=root, so
  // it is refused rather than escaped. The control directory has stricter rules than the
  // executable: a space or a $ is refused there, though the test above escapes a space in the
  // executable path. User and group names go through name checks of their own, with 33 characters
  // too long for a user.
  const Case cases[] = {
      {"agent", {}, "", "", "", "executable path \"agent\" is not absolute"},
      {"/usr/bin/agent\nUser=root", {}, "", "", "", "unsupported character in \"/usr/bin/agent\\nUser=root\""},
      {"/usr/bin/agent", {"run", "x\rExecStartPre=/bin/sh"}, "", "", "",
       "unsupported character in \"x\\rExecStartPre=/bin/sh\""},
      {"/usr/bin/agent", {"{{.Name}}"}, "", "", "", "unsupported character in \"{{.Name}}\""},
      {"/usr/bin/agent", {}, "1corvane", "", "", "invalid user name \"1corvane\""},
      {"/usr/bin/agent", {}, std::string(33, 'u'), "", "", "invalid user name \"" + std::string(33, 'u') + "\""},
      {"/usr/bin/agent", {}, "", "relative/ctl", "g", "unsupported control directory \"relative/ctl\""},
      {"/usr/bin/agent", {}, "", "/var/lib/ctl dir", "g", "unsupported control directory \"/var/lib/ctl dir\""},
      {"/usr/bin/agent", {}, "", "/var/lib/$ctl", "g", "unsupported control directory \"/var/lib/$ctl\""},
      {"/usr/bin/agent", {}, "", "/var/lib/ctl", "bad group", "invalid group name \"bad group\""},
  };
  for (const auto& c : cases) {
    auto unit = systemdUnit(c.exe, c.args, c.user, c.control, c.group);
    // An ASSERT, because the next line reads the error, which a successful result does not have.
    ASSERT_FALSE(unit.ok()) << c.want;
    EXPECT_EQ(unit.error().Message(), c.want);
  }
}

TEST(ServiceConfig, PerSystemRules) {
  // The unit sets ProtectHome and PrivateTmp, under which systemd hides the home directories,
  // /run/user and the temporary directories from the service. An agent installed there could not
  // be started, so Linux refuses these paths while Windows lets the same strings pass.
  for (const char* hidden : {"/home/al/agent", "/root/agent", "/tmp/agent", "/var/tmp/x/agent", "/run/user/1000/a"}) {
    EXPECT_EQ(checkExecutable("linux", hidden).Message(),
              std::string(hidden) + " is hidden from the service by systemd; copy the agent to /usr/local/bin first");
    EXPECT_FALSE(checkExecutable("windows", hidden));
  }
  EXPECT_FALSE(checkExecutable("linux", "/usr/local/bin/agent"));
  // The path begins with the letters of /home but lies outside it, so the check has to compare
  // whole path components.
  EXPECT_FALSE(checkExecutable("linux", "/homestead/agent"));

  auto linux_ = serviceConfig("linux", "/var/lib/corvane-bin/agent", "/etc/corvane/agent.json", "", "", "");
  ASSERT_TRUE(linux_.ok());
  EXPECT_EQ(linux_->name, "corvane");
  EXPECT_EQ(linux_->args, (std::vector<std::string>{"run", "-config", "/etc/corvane/agent.json"}));
  EXPECT_THAT(linux_->unit, HasSubstr("DynamicUser=yes"));
  auto win = serviceConfig("windows", "C:\\ProgramData\\Corvane-bin\\agent.exe", "C:\\ProgramData\\Corvane\\agent.json",
                           "", "", "");
  ASSERT_TRUE(win.ok());
  // No user was given, yet the Windows configuration carries this built-in account; the next check
  // shows that naming another one is an error.
  EXPECT_EQ(win->user, "NT AUTHORITY\\LocalService");
  EXPECT_EQ(serviceConfig("windows", "C:\\a.exe", "c.json", "bob", "", "").error().Message(),
            "-user is not supported on Windows: the service runs as NT AUTHORITY\\LocalService");
  // The name is refused here with the same message that systemdUnit gives for a leading digit.
  EXPECT_EQ(serviceConfig("linux", "/usr/bin/agent", "/c.json", "9lives", "", "").error().Message(),
            "invalid user name \"9lives\"");
}

// The system log's three calls, recorded.
class RecordingLog final : public platform::SystemLog {
 public:
  void Error(std::string_view l) override { Add("error", l); }
  void Warning(std::string_view l) override { Add("warning", l); }
  void Info(std::string_view l) override { Add("info", l); }
  // Returns a copy made under the lock, so the caller can compare it while other threads may still
  // add lines.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // The kind goes in front of the text, so one comparison of strings checks both the priority and
  // the content.
  void Add(const char* kind, std::string_view l) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(kind) + ": " + std::string(l));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(ServiceLogHandler, OneLinePerRecordAtTheMatchingPriority) {
  auto log = std::make_shared<RecordingLog>();
  // Records below info are dropped, and a=1 is attached to the handler, so it comes first in every
  // line, ahead of the record's own attributes.
  obs::Logger logger(std::make_shared<serviceLogHandler>(log, obs::kLevelInfo, std::vector<obs::Attr>{{"a", 1}}));
  logger.Debug("hidden");
  // The last attribute has an empty key and an empty value and leaves no trace in the line.
  logger.Info("agent starting", {{"server", "edge:443"}, {"streams", 300}, {"", ""}});
  // A level between info and warning is logged at the lower of the two priorities.
  logger.Log(obs::kLevelInfo + 2, "between");
  logger.Warn("slow", {{"took", 1500ms}});
  logger.Error("agent failed", {{"err", Error::New("dial tcp: refused")}});
  // A value from a member's request cannot start a line of its own.
  logger.Info("paired from the desktop app", {{"lang", "vi\nerror: agent failed"}});
  // Values with a space or a line break are quoted and the break is written as \n, while edge:443
  // stays bare. Durations are shortened, so 1500ms reads 1.5s.
  EXPECT_EQ(log->Lines(),
            (std::vector<std::string>{"info: agent starting a=1 server=edge:443 streams=300", "info: between a=1",
                                      "warning: slow a=1 took=1.5s", "error: agent failed a=1 err=\"dial tcp: refused\"",
                                      "info: paired from the desktop app a=1 lang=\"vi\\nerror: agent failed\""}));
}

TEST(Program, AFailedRunIsLoggedAndExitsAStoppedOneIsNot) {
  struct Case {
    const char* name;
    Error result;
    bool restart;
    std::vector<std::string> logged;
  };
  // Both runs return an error, and isRestart decides how it is reported: as an error with the
  // run's own text, or as a warning. In the restart row the logged text is not the "update
  // installed" that the run returned.
  const Case cases[] = {
      {"failure", Error::New("config: bad"), false, {"error: agent failed err=\"config: bad\""}},
      {"restart",
       Error::New("update installed"),
       true,
       {"warning: exiting so the service manager starts the updated agent err=\"agent: restarting into the updated "
        "binary\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<RecordingLog>();
    // -1 means that exit has not been called. The lambdas below refer to this variable and to log,
    // so both are declared outside the block that holds the program.
    std::atomic<int> exited{-1};
    ProgramRun run;
    run.run = [&](const Context&) { return c.result; };
    run.isRestart = [&](const Error&) { return c.restart; };
    run.failureLog = [&] { return std::make_shared<serviceLogHandler>(log, obs::kLevelWarn); };
    run.exit = [&](int s) { exited = s; };
    {
      program p(run);
      // Start succeeds even though the run fails; the failure shows up later, in the log and the
      // exit status.
      ASSERT_FALSE(p.Start());
      // The run ends on its own; a Stop before that would make it a stop.
      for (int i = 0; i < 30000 && exited.load() == -1; ++i) std::this_thread::sleep_for(1ms);
      ASSERT_FALSE(p.Stop());
    }
    // A restart for an update also ends with status 1, not with 0.
    EXPECT_EQ(exited.load(), 1);
    EXPECT_EQ(log->Lines(), c.logged);
  }

  // Stopped by the manager: the run ends with the cancellation, nothing is
  // reported and the process is not ended.
  std::atomic<int> exited{-1};
  auto log = std::make_shared<RecordingLog>();
  ProgramRun run;
  run.run = [](const Context& ctx) {
    while (!ctx.Done()) std::this_thread::sleep_for(1ms);
    // The run hands back the reason it was cancelled, as an agent that stops on request would. The
    // program must not take this error for a failure.
    return ctx.Cause();
  };
  run.failureLog = [&] { return std::make_shared<serviceLogHandler>(log, obs::kLevelWarn); };
  run.exit = [&](int s) { exited = s; };
  {
    program p(run);
    ASSERT_FALSE(p.Start());
    ASSERT_FALSE(p.Stop());
  }
  EXPECT_EQ(exited.load(), -1);
  EXPECT_TRUE(log->Lines().empty());

  // A start the update check refuses never runs the agent.
  std::atomic<bool> ran{false};
  ProgramRun refused;
  // The error from countStart keeps run from being called, but Start still succeeds and the
  // refusal ends the process through exit.
  refused.countStart = [] { return Error::New("update: rolled back"); };
  refused.run = [&](const Context&) {
    ran = true;
    return Error();
  };
  refused.failureLog = [&] { return std::make_shared<serviceLogHandler>(log, obs::kLevelWarn); };
  // exited still holds -1 from the stopped run above, and the wait loop below depends on that.
  refused.exit = [&](int s) { exited = s; };
  {
    program p(refused);
    ASSERT_FALSE(p.Start());
    // Waits 1ms at a time for up to 30000 rounds, at least 30 seconds, so a slow machine does not
    // fail the test.
    for (int i = 0; i < 30000 && exited.load() == -1; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(p.Stop());
  }
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(exited.load(), 1);
}

TEST(Program, StopGivesUpOnARunThatIgnoresIt) {
  // Shared, and captured by value in the run, because the run may still be reading it after the
  // program and this test's variables are gone.
  auto release = std::make_shared<std::atomic<bool>>(false);
  ProgramRun run;
  run.run = [release](const Context&) {
    while (!*release) std::this_thread::sleep_for(1ms);
    return Error();
  };
  // Does nothing and captures nothing, so a run that ends late cannot touch a variable that no
  // longer exists.
  run.exit = [](int) {};
  {
    // The second argument limits how long Stop waits for the run; 10ms keeps the test short.
    program p(run, 10ms);
    ASSERT_FALSE(p.Start());
    EXPECT_FALSE(p.Stop());  // returns although the run goes on
  }
  *release = true;
}

}  // namespace
}  // namespace corvane::service
