// The real agent program against the real development edge, each started as
// a child process: exit statuses, configuration precedence, a run with its
// shutdown, metrics and status files, a relayed stream, a pause through the
// control directory and a revocation. Every test has its own directory, its
// own loopback ports (the edge binds port 0 and logs what it got) and, for
// the relay, its own network namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/instant.h"
#include "e2e_support.h"
#include "in_child.h"
#include "platform/command.h"
#include "platform/control_dir.h"
#include "service/control_setup.h"
#include "desktop/client/client.h"
#include "desktop/model/view.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace corvane::e2e;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> AgentRun(const DevEdge& edge, const TempDir& dir, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {CORVANE_AGENT_BIN, "run", "-server", edge.Addr(), "-server-name", "localhost",
                                   "-ca", edge.CA().string(), "-state-dir", (dir / "state").string(),
                                   "-control-dir", (dir / "control").string(), "-log-format", "json"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

std::string Sharing(const TempDir& dir) {
  auto st = ReadJSON(dir / "control" / "status.json");
  return st ? st->value("sharing", "") : "";
}

// ---------------------------------------------------------------------------
// Exit statuses and messages of the command line.

TEST(E2ECommandLine, ExitStatuses) {
  TempDir dir;
  auto version = RunTool(dir, {CORVANE_AGENT_BIN, "version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex("agent 0\\.1\\.0-beta \\([0-9a-f]+\\)\n"))) << version.out;

  auto help = RunTool(dir, {CORVANE_AGENT_BIN, "help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err.rfind("usage:\n  agent pair", 0), 0u) << help.err;
  EXPECT_EQ(help.out, "");

  auto none = RunTool(dir, {CORVANE_AGENT_BIN});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, help.err);

  auto unknown = RunTool(dir, {CORVANE_AGENT_BIN, "fly\"away"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err, "agent: unknown command \"fly\\\"away\"\n" + help.err);

  auto flagHelp = RunTool(dir, {CORVANE_AGENT_BIN, "run", "-h"});
  EXPECT_EQ(flagHelp.status, 0);
  EXPECT_THAT(flagHelp.err, HasSubstr("-metrics-interval"));

  auto badFlag = RunTool(dir, {CORVANE_AGENT_BIN, "run", "-no-such-flag"});
  EXPECT_EQ(badFlag.status, 1);
  EXPECT_THAT(badFlag.err, HasSubstr("error: "));
  EXPECT_THAT(badFlag.err, HasSubstr("no-such-flag"));
}

// Every bad configuration ends the run before anything starts: status 1,
// the message, and an untouched state directory.
TEST(E2ECommandLine, BadConfigurationStopsBeforeAnythingStarts) {
  struct Case {
    const char* name;
    std::string json;   // agent.json
    std::string want;   // in standard error after "error: config <path>: " or "error: "; @/ is the test directory
    bool configPrefix;  // the message carries "config <path>: "
    std::vector<std::string> flags = {};
    std::string config = "@/agent.json";  // what -config names
  };
  const std::vector<Case> cases = {
      {"malformed", "{\"server\": \"127.0.0.1:1\",", "unexpected end of JSON input", true},
      {"trailing data", "{\"server\": \"127.0.0.1:1\"} x", "unexpected data after the JSON object", true},
      {"unknown key", "{\"sever\": \"127.0.0.1:1\"}", "json: unknown field \"sever\"", true},
      {"insecure in the file", "{\"insecure\": true}", "json: unknown field \"insecure\"", true},
      {"duration as a number", "{\"dial_timeout\": 10}", "duration must be a string such as \"30s\"", true},
      {"bad schedule", "{\"schedule\": [\"mon-fri 18:00-25:00\"]}", "25:00", false},
      {"reset day", "{\"monthly_reset_day\": 29}", "monthly_reset_day must be between 1 and 28", false},
      {"bandwidth cap beyond any link", "{\"max_mbps\": 1e300}", "max_mbps must be at most 1000000000", false},
      {"monthly cap beyond a byte count", "{\"monthly_gb\": 1e19}", "monthly_gb must be at most 1000000000", false},
      {"bandwidth cap NaN", "{}", "max_mbps must be a number", false, {"-max-mbps", "NaN"}},
      {"monthly cap infinite", "{}", "monthly_gb must be at most 1000000000", false, {"-monthly-gb", "Inf"}},
      // No Linux open-files limit reaches 2^31 - 1 + 64.
      {"streams beyond any open-files limit", "{\"max_streams\": 2147483647}",
       "max_streams 2147483647 needs 2147483711 open files but this process may open only ", false},
      {"CA file without certificates", "{\"ca_file\": \"not-a-ca.pem\"}", "no certificate found in CA file", false},
      {"missing CA file", "{\"ca_file\": \"absent.pem\"}", "read CA: open ", false},
      {"CA file is a directory", "{\"ca_file\": \"token-dir\"}", "read CA: open @/token-dir: not a regular file",
       false},
      {"token file is a directory", "{\"token_file\": \"token-dir\"}",
       "read token: open @/token-dir: not a regular file", false},
      {"token file is a named pipe", "{\"token_file\": \"fifo\"}", "read token: open @/fifo: not a regular file",
       false},
      {"missing token file", "{\"token_file\": \"absent-token\"}", "read token: open ", false},
      {"config is a device", "{}", "read config: open /dev/zero: not a regular file", false, {}, "/dev/zero"},
      {"config is a named pipe", "{}", "read config: open @/fifo: not a regular file", false, {}, "@/fifo"},
      {"config is a directory", "{}", "read config: open @/token-dir: not a regular file", false, {}, "@/token-dir"},
      {"config larger than 1 MiB", "{}" + std::string(1 << 20, ' '),
       "read config: read @/agent.json: larger than 1048576 bytes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto expand = [&dir](std::string s) {
      if (size_t at = s.find("@/"); at != std::string::npos) s.replace(at, 2, dir.path().string() + "/");
      return s;
    };
    fs::create_directory(dir / "state");
    fs::create_directory(dir / "token-dir");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    WriteAll(dir / "not-a-ca.pem", "just text, no PEM block\n");
    fs::path config = expand(c.config);
    WriteAll(dir / "agent.json", c.json);
    std::vector<std::string> argv = {CORVANE_AGENT_BIN, "run", "-config", config.string(), "-state-dir",
                                     (dir / "state").string()};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    // A run that blocks on the named pipe is killed at the deadline and fails
    // with status -1.
    auto r = RunTool(dir, argv, {{"CORVANE_AGENT_TOKEN", "from-the-environment"}});
    EXPECT_EQ(r.status, 1) << r.err;
    std::string prefix = c.configPrefix ? "error: config " + config.string() + ": " : "error: ";
    EXPECT_THAT(r.err, HasSubstr(prefix)) << r.err;
    EXPECT_THAT(r.err, HasSubstr(expand(c.want))) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("agent starting")));
    EXPECT_TRUE(fs::is_empty(dir / "state")) << "something was written into the state directory";
  }
}

// Started with a soft open-files limit too low for its streams, the agent
// raises it to the hard limit and runs; its metrics show the raised limit.
TEST(E2ECommandLine, OpenFilesLimitIsRaisedToTheHardLimit) {
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  constexpr int kStreams = 200, kLowered = 128;  // 200 streams need 264 files
  if (rl.rlim_max == RLIM_INFINITY || rl.rlim_max < kStreams + 64) {
    GTEST_SKIP() << "the hard open-files limit is too low to show a raise";
  }
  TempDir dir;
  fs::path metrics = dir / "metrics.prom";
  Process agent({"/bin/sh", "-c", "ulimit -S -n " + std::to_string(kLowered) + " && exec \"$0\" \"$@\"",
                 CORVANE_AGENT_BIN, "run", "-server", "127.0.0.1:1", "-insecure", "-state-dir",
                 (dir / "state").string(), "-max-streams", std::to_string(kStreams), "-metrics-file",
                 metrics.string()},
                dir / "agent.out", dir / "agent.err", {{"CORVANE_AGENT_TOKEN", "t"}});
  std::smatch m;
  std::string text;
  const std::regex maxFds("\nprocess_max_fds ([0-9.e+]+)\n");
  ASSERT_TRUE(WaitFor([&] {
    text = ReadAll(metrics);
    return std::regex_search(text, m, maxFds) || agent.Exited();
  })) << agent.Err();
  ASSERT_FALSE(m.empty()) << agent.Err() << text;
  EXPECT_EQ(std::stod(m[1].str()), static_cast<double>(rl.rlim_max));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Err();
}

// A kill during a write leaves a temporary file behind. The next run removes
// the old temporaries of the agent's own files (state and control directories,
// beside the metrics file) and keeps recent ones and those of the desktop's
// files.
TEST(E2ECommandLine, StaleTemporariesOfTheAgentsFilesAreRemovedAtStart) {
  TempDir dir;
  fs::create_directories(dir / "state");
  fs::create_directories(dir / "control");
  fs::create_directories(dir / "metrics");
  const auto now = std::chrono::system_clock::now();
  // A recent one is dated ahead, so that however slowly the agent starts it
  // never looks a minute old.
  const auto old = now - 1h, recent = now + 1h;
  const struct {
    const char* path;
    std::chrono::system_clock::time_point modified;
    bool removed;
  } files[] = {
      {"state/.status.json.tmp-1", old, true},
      {"state/.device.json.tmp-2", old, true},
      {"state/.status.json.tmp-3", recent, false},
      {"control/.status.json.tmp-4", old, true},
      {"control/.pair-result.json.tmp-5", old, true},
      {"control/.pause.json.tmp-6", old, false},
      {"control/.limits.json.tmp-7", old, false},
      {"control/.pair-request.json.tmp-8", old, false},
      // A claimed pairing request whose run died before deleting it.
      {"control/.pair-request.json.taken-0123456789abcdef", old, true},
      {"control/.pair-request.json.taken-fedcba9876543210", recent, false},
      {"metrics/.agent.prom.tmp-9", old, true},
      {"metrics/.other.prom.tmp-10", old, false},
  };
  for (const auto& f : files) {
    WriteAll(dir / f.path, "partial");
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(f.modified.time_since_epoch()).count();
    const timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / f.path).c_str(), times, 0), 0) << f.path;
  }
  Process agent({CORVANE_AGENT_BIN, "run", "-server", "127.0.0.1:1", "-insecure", "-state-dir",
                 (dir / "state").string(), "-control-dir", (dir / "control").string(), "-metrics-file",
                 (dir / "metrics" / "agent.prom").string()},
                dir / "agent.out", dir / "agent.err", {{"CORVANE_AGENT_TOKEN", "t"}});
  // The sweep comes before the engine, whose first status write this is.
  ASSERT_TRUE(WaitFor([&] { return ReadJSON(dir / "control" / "status.json").has_value(); })) << agent.Err();
  for (const auto& f : files) EXPECT_EQ(fs::exists(dir / f.path), !f.removed) << f.path;
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Err();
}

// Defaults, then agent.json, then flags: seen through the status file's
// place (state_dir) and its max_streams, the metrics file's place and the log
// level. Relative paths in the file are resolved against its directory.
TEST(E2ECommandLine, FlagsOverrideTheFileWhichOverridesTheDefaults) {
  struct Case {
    const char* name;
    bool withFile;
    std::vector<std::string> flags;
    int maxStreams;
    std::string stateDir, metricsFile;  // relative to the test directory
    bool infoLogged;
  };
  // The file: max_streams 10, state_dir "st", metrics_file "file.prom",
  // log_level "warn", all relative to conf/.
  const std::vector<Case> cases = {
      {"defaults", false, {"-state-dir", "@/flag-st", "-metrics-file", "@/flag.prom"}, 300, "flag-st", "flag.prom",
       true},
      {"file", true, {}, 10, "conf/st", "conf/file.prom", false},
      {"flags over file",
       true,
       {"-max-streams", "50", "-state-dir", "@/flag-st", "-metrics-file", "@/flag.prom", "-log-level", "info"},
       50,
       "flag-st",
       "flag.prom",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directory(dir / "conf");
    WriteAll(dir / "conf" / "agent.json",
             "{\"max_streams\": 10, \"state_dir\": \"st\", \"metrics_file\": \"file.prom\", \"log_level\": \"warn\"}\n");
    // Nothing listens on the edge address: the agent keeps retrying, which
    // is enough to see where and what it writes.
    std::vector<std::string> argv = {CORVANE_AGENT_BIN, "run", "-server", "127.0.0.1:1", "-insecure"};
    if (c.withFile) argv.insert(argv.end(), {"-config", (dir / "conf" / "agent.json").string()});
    for (auto f : c.flags) {
      if (f.rfind("@/", 0) == 0) f = (dir / f.substr(2)).string();
      argv.push_back(f);
    }
    Process agent(argv, dir / "agent.out", dir / "agent.err", {{"CORVANE_AGENT_TOKEN", "t"}});
    fs::path status = dir / c.stateDir / "status.json";
    ASSERT_TRUE(WaitFor([&] { return ReadJSON(status).has_value(); })) << agent.Err();
    ASSERT_TRUE(WaitFor([&] { return fs::exists(dir / c.metricsFile); })) << agent.Err();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0) << agent.Err();
    EXPECT_EQ(ReadJSON(status)->value("max_streams", 0), c.maxStreams);
    EXPECT_EQ(agent.Err().find("msg=\"agent starting\"") != std::string::npos, c.infoLogged) << agent.Err();
    for (const char* other : {"flag.prom", "conf/file.prom"}) {
      if (other != c.metricsFile) {
        EXPECT_FALSE(fs::exists(dir / other)) << other;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// A run against the development edge.

// The token from the environment or from a file, the device ID announced
// with it; SIGTERM ends the run cleanly with a final status write and a
// metrics file that the Prometheus checker accepts.
TEST(E2ERun, SigtermStopsCleanlyWithFinalStatusAndMetrics) {
  struct Case {
    const char* name;
    bool tokenFile;
  };
  for (const Case& c : {Case{"token from the environment", false}, Case{"token file", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    DevEdge edge(dir, "secret-token");
    ASSERT_TRUE(edge.Ready()) << edge.Log();
    std::vector<std::string> extra = {"-device-id", "e2e-device", "-metrics-file", (dir / "metrics.prom").string(),
                                      "-metrics-interval", "1s"};
    std::map<std::string, std::string> env;
    if (c.tokenFile) {
      WriteAll(dir / "token", "  secret-token\n");
      extra.insert(extra.end(), {"-token-file", (dir / "token").string()});
    } else {
      env["CORVANE_AGENT_TOKEN"] = "secret-token";
    }
    fs::create_directories(dir / "control");
    Process agent(AgentRun(edge, dir, extra), dir / "agent.out", dir / "agent.log", env);
    ASSERT_TRUE(edge.WaitConnected("e2e-device")) << agent.Err() << edge.Log();
    ASSERT_TRUE(WaitFor([&] { return fs::exists(dir / "metrics.prom") && fs::exists(dir / "state" / "status.json"); }))
        << agent.Err();

    // The final write happens after the signal: remove the file and see it
    // come back with a time not before the signal.
    fs::remove(dir / "state" / "status.json");
    // Whole seconds: the status time must not be before this.
    auto signalled = corvane::ParseRFC3339(NowRFC3339());
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0) << agent.Err();
    EXPECT_EQ(LogRecords(agent.Err(), "agent stopped").size(), 1u) << agent.Err();
    auto starting = LogRecords(agent.Err(), "agent starting");
    ASSERT_EQ(starting.size(), 1u) << agent.Err();
    EXPECT_EQ(starting[0].value("auth", ""), "token");
    EXPECT_EQ(starting[0].value("device_id", ""), "e2e-device");
    EXPECT_THAT(agent.Err(), Not(HasSubstr("secret-token"))) << "the token must never be logged";

    auto status = ReadJSON(dir / "state" / "status.json");
    ASSERT_TRUE(status.has_value()) << "no final status write";
    auto updated = corvane::ParseRFC3339(status->value("updated_at", ""));
    ASSERT_TRUE(updated.ok() && signalled.ok());
    EXPECT_GE(*updated, *signalled);
    EXPECT_EQ(status->value("version", ""), "0.1.0-beta");

    std::string metrics = ReadAll(dir / "metrics.prom");
    EXPECT_THAT(metrics, HasSubstr("agent_"));
    auto check = RunTool(dir, {"/bin/sh", "-c", "promtool check metrics < '" + (dir / "metrics.prom").string() + "'"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }
}

// The edge revokes the device: the run ends with status 1 and the revoked
// message.
TEST(E2ERun, RevocationEndsTheRunWithStatusOne) {
  TempDir dir;
  DevEdge edge(dir, "secret-token");
  ASSERT_TRUE(edge.Ready()) << edge.Log();
  Process agent(AgentRun(edge, dir), dir / "agent.out", dir / "agent.log", {{"CORVANE_AGENT_TOKEN", "secret-token"}});
  ASSERT_TRUE(edge.WaitConnected()) << agent.Err();
  auto reply = edge.Cmd("reject 5 0 device revoked by the operator");
  EXPECT_EQ(reply.status, 0) << reply.out << reply.err;
  EXPECT_EQ(agent.Wait(), 1) << agent.Err();
  EXPECT_THAT(agent.Err(), HasSubstr("error: agent: device revoked, pair it again"));
  EXPECT_EQ(LogRecords(agent.Err(), "agent stopped").size(), 1u) << agent.Err();
}

// A pause file in the control directory refuses new streams as paused;
// removing it lets them through to the guard again.
TEST(E2ERun, PauseThroughTheControlDirectory) {
  TempDir dir;
  DevEdge edge(dir, "secret-token");
  ASSERT_TRUE(edge.Ready()) << edge.Log();
  fs::create_directories(dir / "control");
  Process agent(AgentRun(edge, dir), dir / "agent.out", dir / "agent.log", {{"CORVANE_AGENT_TOKEN", "secret-token"}});
  ASSERT_TRUE(edge.WaitConnected()) << agent.Err();
  ASSERT_TRUE(WaitFor([&] { return Sharing(dir) == "active"; })) << agent.Err();

  // Before the pause a loopback target is refused by the guard, which shows
  // the refusal below comes from the pause and nothing else.
  {
    SocksConn c;
    SocksConnect(edge.SocksPort(), "127.0.0.1", 9, c);
    EXPECT_EQ(c.reply, 2);
    EXPECT_EQ(LastRefusal(edge), "blocked") << edge.Log();
  }

  WriteAtomic(dir / "control" / "pause.json", "{\n  \"since\": \"" + NowRFC3339() + "\"\n}\n");
  ASSERT_TRUE(WaitFor([&] { return Sharing(dir) == "paused"; })) << agent.Err();
  {
    SocksConn c;
    SocksConnect(edge.SocksPort(), "127.0.0.1", 9, c);
    EXPECT_EQ(c.reply, 2);
    EXPECT_EQ(LastRefusal(edge), "paused") << edge.Log();
  }

  fs::remove(dir / "control" / "pause.json");
  ASSERT_TRUE(WaitFor([&] { return Sharing(dir) == "active"; })) << agent.Err();
  {
    SocksConn c;
    SocksConnect(edge.SocksPort(), "127.0.0.1", 9, c);
    EXPECT_EQ(c.reply, 2);
    EXPECT_EQ(LastRefusal(edge), "blocked") << edge.Log();
  }
  EXPECT_EQ(LogRecords(agent.Err(), "sharing resumed").size(), 1u) << agent.Err();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Err();
}

// ---------------------------------------------------------------------------
// A relayed stream. The guard refuses loopback and private targets and the
// agent's own link, so the target lives in a network namespace of this test
// one routed hop away: a veth pair carries a /30 in 198.20.0.0/16 (outside
// every built-in range, but on-link for the agent), and the target's address
// in 198.21.0.0/16 sits behind a route through the namespace's end of it.

std::string FindIP() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

class Namespace {
 public:
  // Empty on success, else why it could not be made.
  std::string Create(const TempDir& dir) {
    ip_ = FindIP();
    if (::geteuid() != 0) return "needs root to create a network namespace";
    if (ip_.empty()) return "the ip program is not installed";
    RemoveStale(dir);
    int pid = static_cast<int>(::getpid());
    name_ = "corvane-e2e-" + std::to_string(pid);
    veth_ = "cve2e" + std::to_string(pid);
    // A /30 chosen by the process id; one that some interface already has
    // is passed over, so parallel runs do not share routes.
    std::string used = RunTool(dir, {ip_, "-4", "addr", "show"}).out;
    for (int i = 0; i < 16384; ++i) {
      int base = ((pid + i) % 16384) * 4;
      std::string tail = std::to_string(base / 256) + "." + std::to_string(base % 256 + 2);
      host_ = "198.20." + std::to_string(base / 256) + "." + std::to_string(base % 256 + 1);
      gateway_ = "198.20." + tail;
      target_ = "198.21." + tail;
      link_ = "198.20." + std::to_string(base / 256) + "." + std::to_string(base % 256) + "/30";
      if (used.find(" " + host_ + "/") == std::string::npos && used.find(" " + gateway_ + "/") == std::string::npos)
        break;
    }
    if (RunTool(dir, {ip_, "netns", "add", name_}).status != 0) {
      name_.clear();
      return "ip netns add failed: network namespaces are unavailable here";
    }
    const std::vector<std::vector<std::string>> steps = {
        {ip_, "link", "add", veth_, "type", "veth", "peer", "name", "eth0", "netns", name_},
        {ip_, "addr", "add", host_ + "/30", "dev", veth_},
        {ip_, "link", "set", veth_, "up"},
        {ip_, "netns", "exec", name_, ip_, "addr", "add", gateway_ + "/30", "dev", "eth0"},
        {ip_, "netns", "exec", name_, ip_, "addr", "add", target_ + "/32", "dev", "lo"},
        {ip_, "netns", "exec", name_, ip_, "link", "set", "eth0", "up"},
        {ip_, "netns", "exec", name_, ip_, "link", "set", "lo", "up"},
        {ip_, "route", "add", target_ + "/32", "via", gateway_},
    };
    for (const auto& s : steps) {
      auto r = RunTool(dir, s);
      if (r.status != 0) return "setting up the namespace failed: " + r.err;
    }
    return "";
  }
  ~Namespace() {
    if (server_ > 0) {
      ::kill(server_, SIGKILL);
      ::waitpid(server_, nullptr, 0);
    }
    if (!name_.empty()) {
      TempDir dir;
      RunTool(dir, {ip_, "netns", "del", name_});
      RunTool(dir, {ip_, "link", "del", veth_});
    }
  }

  // Starts a server inside the namespace that answers each connection's
  // first line with "hello from the target: " and that line; returns its port.
  int StartTarget() {
    int ready[2];
    if (::pipe(ready) != 0) return 0;
    server_ = ::fork();
    if (server_ == 0) {
      ::close(ready[0]);
      int ns = ::open(("/run/netns/" + name_).c_str(), O_RDONLY);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(1);
      int ls = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      ::inet_pton(AF_INET, target_.c_str(), &sa.sin_addr);
      socklen_t len = sizeof sa;
      if (::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(ls, 8) != 0 ||
          ::getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        ::_exit(1);
      uint16_t port = ntohs(sa.sin_port);
      if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(1);
      for (;;) {
        int c = ::accept(ls, nullptr, nullptr);
        if (c < 0) continue;
        std::string line;
        char ch;
        while (::read(c, &ch, 1) == 1 && ch != '\n') line += ch;
        std::string reply = "hello from the target: " + line + "\n";
        (void)!::write(c, reply.data(), reply.size());
        ::close(c);
      }
    }
    ::close(ready[1]);
    uint16_t port = 0;
    if (::read(ready[0], &port, sizeof port) != sizeof port) port = 0;
    ::close(ready[0]);
    return port;
  }

  // The routed target's address; this machine's end of the link; the
  // namespace's end (a neighbour on the link).
  const std::string& target() const { return target_; }
  const std::string& host() const { return host_; }
  const std::string& gateway() const { return gateway_; }
  const std::string& veth() const { return veth_; }
  const std::string& link() const { return link_; }  // the /30 on the veth pair

 private:
  // A test process killed before its clean-up (a timeout, a crash) leaves its
  // namespace and veth behind; they carry its process id, so a later run
  // removes those whose process is gone.
  void RemoveStale(const TempDir& dir) {
    std::istringstream list(RunTool(dir, {ip_, "netns", "list"}).out);
    const std::string prefix = "corvane-e2e-";
    for (std::string line; std::getline(list, line);) {
      if (line.rfind(prefix, 0) != 0) continue;
      std::string name = line.substr(0, line.find(' '));
      int pid = std::atoi(name.c_str() + prefix.size());
      if (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
      RunTool(dir, {ip_, "netns", "del", name});
      RunTool(dir, {ip_, "link", "del", "cve2e" + std::to_string(pid)});
    }
  }

  std::string ip_, name_, veth_, host_, gateway_, target_, link_;
  pid_t server_ = -1;
};

TEST(E2ERelay, StreamThroughTheEdgeAndTheAgentReachesTheTarget) {
  TempDir dir;
  Namespace ns;
  if (std::string why = ns.Create(dir); !why.empty()) GTEST_SKIP() << why;
  int port = ns.StartTarget();
  ASSERT_NE(port, 0) << "the target server did not start in the namespace";

  DevEdge edge(dir, "secret-token");
  ASSERT_TRUE(edge.Ready()) << edge.Log();
  Process agent(AgentRun(edge, dir), dir / "agent.out", dir / "agent.log", {{"CORVANE_AGENT_TOKEN", "secret-token"}});
  ASSERT_TRUE(edge.WaitConnected()) << agent.Err();

  SocksConn c;
  SocksConnect(edge.SocksPort(), ns.target(), static_cast<uint16_t>(port), c);
  ASSERT_EQ(c.reply, 0) << edge.Log() << agent.Err();
  const std::string request = "relayed request\n";
  ASSERT_TRUE(WriteFull(c.fd, request.data(), request.size()));
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(c.fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got, "hello from the target: relayed request\n");

  // The link itself is the owner's network: the namespace's end of it and
  // this machine's own end are refused.
  struct Refused {
    std::string addr, reason;
  };
  const Refused refused[] = {
      {ns.gateway(), "address in on-link prefix " + ns.link() + " of " + ns.veth()},
      {ns.host(), "address of this machine"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.addr);
    SocksConn n;
    SocksConnect(edge.SocksPort(), r.addr, static_cast<uint16_t>(port), n);
    EXPECT_EQ(n.reply, 2);
    EXPECT_EQ(LastRefusal(edge, "reason"),
              "dial tcp " + r.addr + ":" + std::to_string(port) + ": netguard: " + r.addr + " blocked: " + r.reason)
        << edge.Log();
  }

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Err();
}

// ---------------------------------------------------------------------------
// The control directory between real accounts: the agent runs as a service
// account, an owner in the permitted group pauses and reads the status, and
// an account outside the group is refused without changing anything.

// Accounts and the group made for one test, removed afterwards (after the
// processes running as them, so declare this before those).
class Accounts {
 public:
  explicit Accounts(std::string tag) : tag_(std::move(tag)) {}
  ~Accounts() {
    for (const auto& u : users_) RunQuiet({"userdel", u});
    if (!group_.empty()) RunQuiet({"groupdel", group_});
  }
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  // A system account without a home or a login; empty on failure.
  std::string AddUser(const std::string& role) {
    std::string name = "cv" + role + tag_;
    if (RunQuiet({"useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                  "/usr/sbin/nologin", name}) != 0) {
      return "";
    }
    users_.push_back(name);
    return name;
  }
  std::string Group() {
    group_ = "cvusers" + tag_;  // made by the code under test; removed here
    return group_;
  }

  // argv run as user with the user's groups and a strict umask, as a service
  // manager would start it.
  static std::vector<std::string> As(const std::string& user, std::vector<std::string> argv) {
    const passwd* pw = ::getpwnam(user.c_str());
    if (pw == nullptr) return {"/bin/false"};
    std::vector<std::string> out = {"/bin/sh", "-c", "umask 077 && exec \"$0\" \"$@\"", "setpriv",
                                    "--reuid=" + std::to_string(pw->pw_uid),
                                    "--regid=" + std::to_string(pw->pw_gid), "--init-groups", "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

 private:
  static int RunQuiet(const std::vector<std::string>& argv) {
    std::string cmd;
    for (const auto& a : argv) cmd += "'" + a + "' ";
    return std::system((cmd + ">/dev/null 2>&1").c_str());
  }
  std::string tag_, group_;
  std::vector<std::string> users_;
};

struct FileMode {
  uint32_t mode = 0;
  std::string owner, group;
};
FileMode ModeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {};
  const passwd* pw = ::getpwuid(st.st_uid);
  const group* gr = ::getgrgid(st.st_gid);
  return {st.st_mode & 07777, pw ? pw->pw_name : "", gr ? gr->gr_name : ""};
}

// Runs fn in a child process as the account name, with its groups, and
// returns what fn returned.
std::string AsAccount(const std::string& name, const std::function<std::string()>& fn) {
  const passwd* pw = ::getpwnam(name.c_str());
  if (pw == nullptr) return "no account " + name;
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  return corvane::test_support::InChild(
      [&] { return ::initgroups(name.c_str(), gid) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0; }, fn);
}

TEST(E2EAccounts, OwnerInTheGroupControlsTheServiceAndAnOutsiderCannot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make accounts";
  if (!fs::exists("/usr/sbin/useradd") || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no useradd or setpriv";
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  Accounts accounts(std::to_string(::getpid()));
  const std::string svc = accounts.AddUser("svc"), owner = accounts.AddUser("own"),
                    outsider = accounts.AddUser("out");
  ASSERT_FALSE(svc.empty() || owner.empty() || outsider.empty()) << "useradd failed";
  const std::string group = accounts.Group();

  // What an installation does: the group, its members (the owner and the
  // service account) and the directory, through the real system tools.
  const fs::path control = dir / "control", state = dir / "state";
  corvane::Error setup = corvane::service::setUpControl(corvane::platform::GroupExists, "linux", control.string(),
                                                        group, {owner}, svc, corvane::platform::RunCommand);
  ASSERT_FALSE(setup) << setup.Message();
  FileMode dirMode = ModeOf(control);
  EXPECT_EQ(dirMode.mode, 02770u);
  EXPECT_EQ(dirMode.owner, "root");
  EXPECT_EQ(dirMode.group, group);
  fs::create_directory(state);
  const passwd* svcpw = ::getpwnam(svc.c_str());
  ASSERT_NE(svcpw, nullptr);
  ASSERT_EQ(::chown(state.c_str(), svcpw->pw_uid, svcpw->pw_gid), 0);
  ASSERT_EQ(::chmod(state.c_str(), 0700), 0);

  // Copies every account can reach, wherever the build lives.
  const fs::path agentBin = dir / "agent";
  fs::copy_file(CORVANE_AGENT_BIN, agentBin);
  fs::permissions(agentBin, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  DevEdge edge(dir, "secret-token");
  ASSERT_TRUE(edge.Ready()) << edge.Log();
  fs::copy_file(edge.CA(), dir / "ca.pem");
  fs::permissions(dir / "ca.pem", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  const std::vector<std::string> dirFlags = {"-state-dir", state.string(), "-control-dir", control.string()};
  auto ownerCmd = [&](const std::string& who, const std::string& cmd) {
    std::vector<std::string> argv = {agentBin.string(), cmd};
    argv.insert(argv.end(), dirFlags.begin(), dirFlags.end());
    return RunTool(dir, Accounts::As(who, argv));
  };

  std::vector<std::string> run = {agentBin.string(), "run", "-server", edge.Addr(), "-server-name", "localhost",
                                  "-ca", (dir / "ca.pem").string(), "-log-format", "json"};
  run.insert(run.end(), dirFlags.begin(), dirFlags.end());
  Process agent(Accounts::As(svc, run), dir / "agent.out", dir / "agent.log",
                {{"CORVANE_AGENT_TOKEN", "secret-token"}});
  ASSERT_TRUE(edge.WaitConnected()) << agent.Err();
  ASSERT_TRUE(WaitFor([&] {
    auto st = ReadJSON(control / "status.json");
    return st && st->value("connected", false) && st->value("sharing", "") == "active";
  })) << agent.Err();
  FileMode statusMode = ModeOf(control / "status.json");
  EXPECT_EQ(statusMode.mode, 0660u) << "the service runs with umask 077, the group must still read it";
  EXPECT_EQ(statusMode.owner, svc);
  EXPECT_EQ(statusMode.group, group);

  // The owner reads the agent's status although the state directory is the
  // service's alone.
  auto status = ownerCmd(owner, "status");
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr("agent:     running 0.1.0-beta (pid "));
  EXPECT_THAT(status.out, HasSubstr(", connected, 0 open streams\n"));
  EXPECT_THAT(status.out, HasSubstr("pause:     not paused\n"));
  EXPECT_THAT(status.out, HasSubstr("sharing:   active\n"));

  // The outsider gets the hint and changes nothing.
  const std::string hint = "(only members of the group \"" + group +
                           "\" may control the agent; ask an administrator to add you with: sudo usermod -a -G " +
                           group + " " + outsider + ", then sign in again)";
  auto refused = ownerCmd(outsider, "pause");
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("permission denied " + hint)) << refused.err;
  EXPECT_FALSE(fs::exists(control / "pause.json"));
  auto peek = ownerCmd(outsider, "status");
  EXPECT_EQ(peek.status, 0);
  EXPECT_THAT(peek.out, HasSubstr("agent:     ")) << peek.out;
  EXPECT_THAT(peek.out, HasSubstr(hint)) << peek.out;
  EXPECT_THAT(peek.out, Not(HasSubstr("running"))) << peek.out;

  // The owner's pause stops the service from taking streams.
  auto paused = ownerCmd(owner, "pause");
  EXPECT_EQ(paused.status, 0) << paused.err;
  EXPECT_THAT(paused.out, HasSubstr("Sharing paused until you run: agent resume\n"));
  EXPECT_THAT(paused.out, Not(HasSubstr("does not seem to be running")));
  FileMode pauseMode = ModeOf(control / "pause.json");
  EXPECT_EQ(pauseMode.mode, 0660u);
  EXPECT_EQ(pauseMode.owner, owner);
  EXPECT_EQ(pauseMode.group, group);
  ASSERT_TRUE(WaitFor([&] { return Sharing(dir) == "paused"; })) << agent.Err();
  {
    SocksConn c;
    SocksConnect(edge.SocksPort(), "127.0.0.1", 9, c);
    EXPECT_EQ(c.reply, 2);
    EXPECT_EQ(LastRefusal(edge), "paused") << edge.Log();
  }

  // The outsider cannot lift it either; the owner can.
  const std::string pauseBefore = ReadAll(control / "pause.json");
  auto notResumed = ownerCmd(outsider, "resume");
  EXPECT_EQ(notResumed.status, 1);
  EXPECT_THAT(notResumed.err, HasSubstr(hint));
  EXPECT_EQ(ReadAll(control / "pause.json"), pauseBefore);
  auto resumed = ownerCmd(owner, "resume");
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(resumed.out, "Sharing resumed (within the schedule and monthly cap, if set).\n");
  ASSERT_TRUE(WaitFor([&] { return Sharing(dir) == "active"; })) << agent.Err();

  // The desktop app's client, as each of them: the owner sees the running
  // agent and sets a limit it applies; the outsider is told "no access" and
  // can write nothing.
  namespace client = corvane::desktop::client;
  client::Client app;
  app.Dirs = {state.string(), control.string()};
  auto errText = [](const corvane::Error& e) {
    if (!e) return std::string("ok");
    return corvane::Is(e, client::kNoPermission) ? std::string("no permission") : e.Message();
  };
  const std::string asOwner = AsAccount(owner, [&] {
    corvane::control::LocalLimits limits;
    limits.MaxMbps = 5;
    return app.Snapshot().Agent + ", " + errText(app.SaveLimits(limits));
  });
  EXPECT_EQ(asOwner, "running, ok");
  FileMode limitsMode = ModeOf(control / "limits.json");
  EXPECT_EQ(limitsMode.mode, 0660u);
  EXPECT_EQ(limitsMode.owner, owner);
  EXPECT_EQ(limitsMode.group, group);
  ASSERT_TRUE(WaitFor([&] {
    auto st = ReadJSON(control / "status.json");
    return st && st->value("/limit_sources/bandwidth"_json_pointer, "") == "local";
  })) << agent.Err();
  const std::string limitsBefore = ReadAll(control / "limits.json");
  const std::string asOutsider = AsAccount(outsider, [&] {
    return app.Snapshot().Agent + ", " + errText(app.Pause(corvane::Time())) + ", " + errText(app.ResetLimits());
  });
  EXPECT_EQ(asOutsider, "no_access, no permission, no permission");
  EXPECT_FALSE(fs::exists(control / "pause.json"));
  EXPECT_EQ(ReadAll(control / "limits.json"), limitsBefore);

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Err();
}

// ---------------------------------------------------------------------------
// Pairing: `agent pair` from a terminal, and the service carrying out the
// desktop app's requests, against the development pairing API.

std::vector<std::string> AgentPair(const DevEdge& edge, const TempDir& dir, std::vector<std::string> extra) {
  std::vector<std::string> argv = {CORVANE_AGENT_BIN, "pair", "-api", edge.PairAPI(), "-api-ca", edge.CA().string(),
                                   "-state-dir", (dir / "state").string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// The run of a service, which waits to be paired and takes requests from the
// control directory through the development pairing API.
std::vector<std::string> ServiceRun(const DevEdge& edge, const TempDir& dir) {
  std::vector<std::string> argv = AgentRun(edge, dir, {"-pair-api", edge.PairAPI(), "-pair-api-ca", edge.CA().string()});
  argv[0] = CORVANE_SERVICE_AGENT_BIN;
  return argv;
}

// The device id `agent pair` reported.
std::string PairedDevice(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("Paired: device ([0-9a-f-]{36}) \\(partner "))) return "";
  return m[1].str();
}

void WriteRequest(const TempDir& dir, const std::string& id, const std::string& code) {
  WriteAtomic(dir / "control" / "pair-request.json",
              "{\n  \"id\": \"" + id + "\",\n  \"code\": \"" + code +
                  "\",\n  \"consent_version\": \"agent-v1\",\n  \"lang\": \"en\",\n  \"requested_at\": \"" +
                  NowRFC3339() + "\"\n}\n");
}

// The answer to request id, once it is there.
std::optional<nlohmann::json> WaitResult(const TempDir& dir, const std::string& id) {
  std::optional<nlohmann::json> res;
  WaitFor([&] {
    res = ReadJSON(dir / "control" / "pair-result.json");
    return res && res->value("id", "") == id;
  });
  if (res && res->value("id", "") != id) return std::nullopt;
  return res;
}

std::string Phase(const TempDir& dir) {
  auto st = ReadJSON(dir / "control" / "status.json");
  return st ? st->value("phase", "") : "";
}

// A fresh state directory: paired with a code from the development API,
// then `agent run` authenticates at the edge with the device key.
TEST(E2EPairing, PairThenRunWithTheDeviceKey) {
  TempDir dir;
  DevEdge edge(dir, "unused-token");
  ASSERT_TRUE(edge.Ready()) << edge.Log();

  // A wrong code: refused with the owner's text, nothing left behind.
  auto wrong = RunTool(dir, AgentPair(edge, dir, {"-code", "WRONG-000", "-accept-consent"}));
  EXPECT_EQ(wrong.status, 1);
  EXPECT_THAT(wrong.err, HasSubstr("error: the pairing code is invalid, expired or already used; create a new one "
                                   "on the partner portal\n"));
  EXPECT_FALSE(fs::exists(dir / "state" / "device.key.pending"));

  // The consent is asked on standard input; a closed input is no consent.
  auto closed = RunTool(dir, AgentPair(edge, dir, {"-code", edge.Code(), "-lang", "vi"}));
  EXPECT_EQ(closed.status, 1);
  EXPECT_THAT(closed.out, HasSubstr("Gõ CÓ (hoặc YES) để đồng ý"));
  EXPECT_THAT(closed.err, HasSubstr("error: consent not given: nothing was sent and the device is not paired (no "
                                    "answer; for unattended installs use -accept-consent"));

  auto paired = RunTool(dir, AgentPair(edge, dir, {"-code", edge.Code(), "-accept-consent"}));
  ASSERT_EQ(paired.status, 0) << paired.err;
  const std::string device = PairedDevice(paired.out);
  ASSERT_FALSE(device.empty()) << paired.out;
  EXPECT_THAT(paired.out, HasSubstr("Identity saved in " + (dir / "state").string() + "\n"));
  EXPECT_FALSE(fs::exists(dir / "state" / "device.key.pending"));

  auto again = RunTool(dir, AgentPair(edge, dir, {"-code", edge.Code(), "-accept-consent"}));
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, HasSubstr("error: this device is already paired; pass -force to pair it again as a new "
                                   "device (state directory " + (dir / "state").string() + ")"));

  Process agent(AgentRun(edge, dir), dir / "agent.out", dir / "agent.log");
  ASSERT_TRUE(edge.WaitConnected(device)) << agent.Err() << edge.Log();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Err();
  auto starting = LogRecords(agent.Err(), "agent starting");
  ASSERT_EQ(starting.size(), 1u) << agent.Err();
  EXPECT_EQ(starting[0].value("auth", ""), "device-key");
  EXPECT_EQ(starting[0].value("device_id", ""), device);
}

// A service without an identity waits, saying so in its status; it skips
// a request it cannot read, pairs from a good one, answers it, starts
// sharing, and from then on refuses further requests.
TEST(E2EPairing, WaitingServicePairsFromARequestThenRefusesFurtherOnes) {
  TempDir dir;
  DevEdge edge(dir, "unused-token");
  ASSERT_TRUE(edge.Ready()) << edge.Log();
  fs::create_directories(dir / "control");
  Process agent(ServiceRun(edge, dir), dir / "agent.out", dir / "agent.log");
  ASSERT_TRUE(WaitFor([&] { return Phase(dir) == "unpaired"; })) << agent.Err();
  EXPECT_TRUE(ReadJSON(dir / "control" / "status.json")->value("pairing_api", false));
  EXPECT_EQ(LogRecords(agent.Err(), "waiting for this device to be paired (run: agent pair)").size(), 1u);

  WriteAll(dir / "elsewhere.json", "{}");
  fs::create_symlink(dir / "elsewhere.json", dir / "control" / "pair-request.json");
  ASSERT_TRUE(WaitFor([&] { return !LogRecords(agent.Err(), "unreadable pairing request ignored").empty(); }))
      << agent.Err();
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "control" / "pair-request.json")));

  WriteRequest(dir, "first0123456789a", edge.Code());
  auto res = WaitResult(dir, "first0123456789a");
  ASSERT_TRUE(res.has_value()) << agent.Err();
  ASSERT_TRUE(res->value("ok", false)) << res->dump();
  const std::string device = res->value("device_id", "");
  ASSERT_TRUE(edge.WaitConnected(device)) << agent.Err() << edge.Log();
  ASSERT_TRUE(WaitFor([&] { return Sharing(dir) == "active"; })) << agent.Err();
  EXPECT_EQ(LogRecords(agent.Err(), "paired from the desktop app").size(), 1u);

  WriteRequest(dir, "second0123456789", edge.Code());
  res = WaitResult(dir, "second0123456789");
  ASSERT_TRUE(res.has_value()) << agent.Err();
  EXPECT_FALSE(res->value("ok", true));
  EXPECT_EQ(res->value("error", ""), "already_paired");
  EXPECT_EQ(edge.Cmd("status").out, "connected " + device + "\n");

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Err();
}

// The edge revokes the device: the service does not end, it waits in the
// phase "revoked" and pairs again, as a new device, from a request.
TEST(E2EPairing, RevokedDeviceWaitsAsRevokedAndPairsAgain) {
  TempDir dir;
  DevEdge edge(dir, "unused-token");
  ASSERT_TRUE(edge.Ready()) << edge.Log();
  fs::create_directories(dir / "control");
  auto paired = RunTool(dir, AgentPair(edge, dir, {"-code", edge.Code(), "-accept-consent"}));
  ASSERT_EQ(paired.status, 0) << paired.err;
  const std::string first = PairedDevice(paired.out);

  Process agent(ServiceRun(edge, dir), dir / "agent.out", dir / "agent.log");
  ASSERT_TRUE(edge.WaitConnected(first)) << agent.Err() << edge.Log();
  auto reply = edge.Cmd("revoke " + first);
  EXPECT_EQ(reply.out, "ok\n") << reply.err;
  ASSERT_TRUE(WaitFor([&] { return Phase(dir) == "revoked"; })) << agent.Err();
  auto revoked = LogRecords(agent.Err(), "this device was revoked; pair it again with: agent pair -force");
  ASSERT_EQ(revoked.size(), 1u) << agent.Err();
  EXPECT_EQ(revoked[0].value("device_id", ""), first);
  EXPECT_FALSE(agent.Exited());

  WriteRequest(dir, "again0123456789a", edge.Code());
  auto res = WaitResult(dir, "again0123456789a");
  ASSERT_TRUE(res.has_value()) << agent.Err();
  ASSERT_TRUE(res->value("ok", false)) << res->dump();
  const std::string second = res->value("device_id", "");
  EXPECT_NE(second, first);
  ASSERT_TRUE(edge.WaitConnected(second)) << agent.Err() << edge.Log();
  EXPECT_EQ(LogRecords(agent.Err(), "agent starting").size(), 2u);

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Err();
}

// A signal cancels a command; one blocked at a prompt does not see that, so a
// second signal ends it at once.
TEST(E2EPairing, SecondSignalEndsAPrompt) {
  TempDir dir;
  DevEdge edge(dir, "unused-token");
  ASSERT_TRUE(edge.Ready()) << edge.Log();
  // Standard input that stays open and never says a word.
  const fs::path fifo = dir / "stdin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  Process pairing(AgentPair(edge, dir, {"-lang", "en"}), dir / "pair.out", dir / "pair.err", {}, fifo);
  ASSERT_TRUE(WaitFor([&] { return pairing.Out().find("Type YES to accept") != std::string::npos; }))
      << pairing.Err();
  pairing.Signal(SIGINT);
  pairing.Signal(SIGTERM);
  EXPECT_EQ(pairing.Wait(), 128 + SIGTERM);
  ::close(writer);
  EXPECT_FALSE(fs::exists(dir / "state" / "device.key.pending"));
}

// `agent pair -force` killed while the API has not answered: the pending key
// stays, the identity in place keeps working, and a later pairing succeeds.
TEST(E2EPairing, KillDuringPairingKeepsTheWorkingIdentity) {
  TempDir dir;
  DevEdge edge(dir, "unused-token");
  ASSERT_TRUE(edge.Ready()) << edge.Log();
  auto paired = RunTool(dir, AgentPair(edge, dir, {"-code", edge.Code(), "-accept-consent"}));
  ASSERT_EQ(paired.status, 0) << paired.err;
  const std::string first = PairedDevice(paired.out);

  // An API that takes the connection and never answers.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  std::vector<std::string> argv = AgentPair(edge, dir, {"-code", "ABCD1234", "-accept-consent", "-force"});
  argv[3] = "https://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  {
    Process pairing(argv, dir / "pair.out", dir / "pair.err");
    ASSERT_TRUE(WaitFor([&] { return fs::exists(dir / "state" / "device.key.pending") || pairing.Exited(); }));
    EXPECT_FALSE(pairing.Exited()) << pairing.Err();
    pairing.Signal(SIGKILL);
    EXPECT_EQ(pairing.Wait(), 128 + SIGKILL);
  }
  ::close(silent);
  EXPECT_TRUE(fs::exists(dir / "state" / "device.key.pending"));

  Process agent(AgentRun(edge, dir), dir / "agent.out", dir / "agent.log");
  ASSERT_TRUE(edge.WaitConnected(first)) << agent.Err() << edge.Log();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Err();

  auto again = RunTool(dir, AgentPair(edge, dir, {"-code", edge.Code(), "-accept-consent", "-force"}));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(PairedDevice(again.out), first);
  EXPECT_FALSE(fs::exists(dir / "state" / "device.key.pending"));
}

// ---------------------------------------------------------------------------
// The desktop app's logic against the real agent program: it pairs a waiting
// service through the control directory, then pauses and resumes it, and
// the view built from the agent's status follows.

TEST(E2EDesktop, PairsAWaitingServiceThenPausesAndResumesIt) {
  using namespace corvane::desktop;
  TempDir dir;
  DevEdge edge(dir, "unused-token");
  ASSERT_TRUE(edge.Ready()) << edge.Log();
  fs::create_directories(dir / "control");
  Process agent(ServiceRun(edge, dir), dir / "agent.out", dir / "agent.log");

  client::Client c;
  c.Dirs = {(dir / "state").string(), (dir / "control").string()};
  auto view = [&c] { return appcore::BuildView(c.Snapshot(), absl::LocalTimeZone()); };
  appcore::View v;
  ASSERT_TRUE(WaitFor([&] { return (v = view()).Pill == "unpaired"; })) << agent.Err();
  EXPECT_TRUE(v.CanControl);

  // The code as an owner types it; the service pairs with its own API.
  std::string code = edge.Code();
  std::string typed = code.substr(0, 4) + "-" + code.substr(4);
  std::transform(typed.begin(), typed.end(), typed.begin(), [](unsigned char ch) { return std::tolower(ch); });
  client::PairResult paired = c.Pair(corvane::Context::Background(), typed, "agent-v1", "vi", "");
  ASSERT_TRUE(paired.OK) << client::EncodeJSON(paired) << agent.Err();
  ASSERT_TRUE(edge.WaitConnected(paired.DeviceID)) << agent.Err() << edge.Log();
  ASSERT_TRUE(WaitFor([&] { return (v = view()).Pill == "sharing"; })) << appcore::EncodeJSON(v) << agent.Err();
  EXPECT_EQ(v.DeviceID, paired.DeviceID);
  EXPECT_EQ(v.Version, "0.1.0-beta");
  EXPECT_FALSE(fs::exists(dir / "control" / "pair-request.json"));
  // Paired now: the desktop does not ask again.
  EXPECT_EQ(c.Pair(corvane::Context::Background(), edge.Code(), "agent-v1", "en", "").Error, "already_paired");

  // A loopback target is refused by the guard while sharing, as paused
  // while the owner's pause holds.
  auto refusal = [&edge] {
    SocksConn conn;
    SocksConnect(edge.SocksPort(), "127.0.0.1", 9, conn);
    return LastRefusal(edge);
  };
  EXPECT_EQ(refusal(), "blocked") << edge.Log();
  ASSERT_FALSE(c.Pause(corvane::Time()));
  ASSERT_TRUE(WaitFor([&] { return (v = view()).Pill == "paused"; })) << appcore::EncodeJSON(v) << agent.Err();
  EXPECT_TRUE(v.Paused);
  EXPECT_EQ(refusal(), "paused") << edge.Log();
  ASSERT_FALSE(c.Resume());
  ASSERT_TRUE(WaitFor([&] { return (v = view()).Pill == "sharing"; })) << appcore::EncodeJSON(v) << agent.Err();
  EXPECT_EQ(refusal(), "blocked") << edge.Log();

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Err();
}

}  // namespace
