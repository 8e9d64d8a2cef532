/*
 * Follows a service installation from its arguments to the registered unit without touching the
 * system's service manager. Flags go through parseInstallFlags, prepareInstall turns them into
 * agent.json and a copy of the CA, and installService adds the slot copy of the agent, the control
 * directory and the registration. What would reach outside is replaced through InstallEnv by
 * functions that record or refuse. Default directories lie under a scratch directory, so files on
 * disk can be compared before and after.
 */
#include "cmd/agent/service_cmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "devedge/devcert.h"
#include "test_support.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace corvane::agentcmd {
namespace {


class ServiceCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run side by side apart. An earlier
    // process may have had the same id, so leftovers are removed before the directory is made.
    dir_ = fs::temp_directory_path() / ("svc-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    defaults_ = {(dir_ / "state").string(), (dir_ / "etc").string(), (dir_ / "control").string()};
    // Makes a real CA certificate, since the install refuses a CA file in which it finds none.
    auto certs = devedge::EnsureDevCerts((dir_ / "certs").string(), {});
    ASSERT_TRUE(certs.ok()) << certs.error().Message();
    std::ifstream f(certs->ca_cert);
    std::stringstream pem;
    pem << f.rdbuf();
    cert_ = pem.str();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Parses args as "service install" does and prepares the configuration.
  Result<std::string> Prepare(std::vector<std::string> args, const std::string& os = "darwin") {
    std::ostringstream err;
    auto f = parseInstallFlags(args, defaults_, err);
    if (!f.ok()) return f.error();
    config_ = f->config;
    // The set of flags actually given goes along with the values: whether a setting was typed or
    // is just a default decides if an existing agent.json is reused.
    return prepareInstall(f->given, defaults_, os, config_);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
  Paths defaults_;
  RunConfig config_;
  std::string cert_;
};

TEST_F(ServiceCmdTest, ActionsAndTheirErrors) {
  std::istringstream in;
  std::ostringstream out, err;
  EXPECT_EQ(serviceCmd({}, in, out, err).Message(), "usage: agent service install|uninstall|start|stop|restart|status");
  EXPECT_EQ(serviceCmd({"fly"}, in, out, err).Message(), "unknown service action \"fly\"");
  // The details of a bad flag are printed to the error stream, so the test looks there and not in
  // the message.
  Error flag = serviceCmd({"status", "-x"}, in, out, err);
  ASSERT_TRUE(flag);
  EXPECT_THAT(err.str(), HasSubstr("-x"));
  // Nothing may follow the action, so a slip such as this is not taken for a plain start.
  EXPECT_EQ(serviceCmd({"start", "now"}, in, out, err).Message(), "unexpected argument \"now\"");
}

TEST_F(ServiceCmdTest, PrepareRefusesWhatAServiceCannotRunWith) {
  std::ofstream(Path("ca.pem")) << cert_;
  std::ofstream(Path("empty.pem")) << "no certificate here\n";
  struct Case {
    std::vector<std::string> args;
    std::string os, want;
  };
  // Without settings an existing agent.json is looked for. An empty control group does not count
  // as a setting and gives the same error as no arguments, whereas -control-dir does count and so
  // calls for -server. The insecure case has a good server and CA, so that flag alone is what is
  // refused.
  const Case cases[] = {
      {{"-server", "e:443", "-ca", Path("ca.pem"), "-insecure"}, "darwin", "a service never runs with -insecure"},
      {{}, "darwin", "no settings given and no usable config: read config: open " + Path("etc/agent.json") +
                         ": no such file or directory (pass -server and -ca)"},
      {{"-control-group="}, "darwin", "no settings given and no usable config: read config: open " +
                                          Path("etc/agent.json") + ": no such file or directory (pass -server and -ca)"},
      {{"-server", "e:443"}, "darwin", "-ca is required: the service pins the edge CA"},
      {{"-control-dir", "/x"}, "darwin", "-server is required"},
      {{"-server", "e:443", "-ca", Path("empty.pem")}, "darwin", "no certificate found in CA file"},
      {{"-server", "e:443", "-ca", Path("ca.pem"), "-state-dir", "/srv/x"}, "linux",
       "on Linux the service keeps its identity in /var/lib/corvane (systemd StateDirectory); pair with the default "
       "-state-dir"},
  };
  for (const auto& c : cases) {
    auto r = Prepare(c.args, c.os);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
    // The checks come before the write, so a refusal leaves no half-made configuration.
    EXPECT_FALSE(fs::exists(dir_ / "etc" / "agent.json"));
  }
  // This install succeeds and writes etc/agent.json, which the next step replaces with one that
  // names no server.
  auto noServer = Prepare({"-server", "e:443", "-ca", Path("ca.pem")});
  ASSERT_TRUE(noServer.ok()) << noServer.error().Message();
  std::ofstream(Path("etc/agent.json")) << R"({"max_streams": 5})";
  // Like the empty control group, -user alone is no setting, so the file on disk is used and has
  // to be complete by itself.
  EXPECT_EQ(Prepare({"-user", "corvane"}).error().Message(), "config " + Path("etc/agent.json") + " has no server");
}

TEST_F(ServiceCmdTest, PrepareWritesTheConfigAndAPinnedCopyOfTheCA) {
  std::ofstream(Path("ca.pem")) << cert_;
  // The metrics path is relative on purpose. It must be stored as an absolute path from the
  // directory of the command, because a service does not start there and a relative path in
  // agent.json would be taken from the file's directory.
  auto path = Prepare({"-server", "edge.example:443", "-ca", Path("ca.pem"), "-metrics-file", "m.prom"});
  ASSERT_TRUE(path.ok()) << path.error().Message();
  EXPECT_EQ(*path, Path("etc/agent.json"));
  std::ifstream copy(Path("etc/edge-ca.pem"));
  std::stringstream ca;
  ca << copy.rdbuf();
  EXPECT_EQ(ca.str(), cert_);
  auto written = loadRunConfig(*path);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written->Server, "edge.example:443");
  // The config names the copy, not the file passed in, so moving or changing ca.pem later does not
  // affect the service.
  EXPECT_EQ(written->CAFile, Path("etc/edge-ca.pem"));
  EXPECT_EQ(written->StateDir, defaults_.State);
  EXPECT_EQ(written->MetricsFile, (fs::current_path() / "m.prom").string());

  // Without other settings the written file is reused as it is.
  auto reused = Prepare({"-control-group=", "-user", "corvane"});
  ASSERT_TRUE(reused.ok()) << reused.error().Message();
  EXPECT_EQ(*reused, *path);
}

// A refusal that needs nothing on disk leaves an installation in place as it
// was: its agent.json, its slot (with an installed update) and its group.
TEST_F(ServiceCmdTest, InstallRefusesBadNamesBeforeTouchingAnInstallation) {
  std::ofstream(Path("ca.pem")) << cert_;
  fs::create_directories(Path("etc"));
  std::ofstream(Path("etc/agent.json")) << R"({"server": "edge.example:443"})";
  // The slot is the state directory's name with "-bin" added, beside it and not inside.
  fs::create_directories(Path("state-bin"));
  std::ofstream(Path("state-bin/agent")) << "updated agent";
  std::ofstream(Path("state-bin/agent-release.json")) << "{}";
  // Maps each regular file's relative path to its contents, so comparing two snapshots shows files
  // that were added, removed or changed. The certs directory is left out, as it belongs to the
  // fixture.
  auto contents = [this] {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      if (!e.is_regular_file() || e.path().parent_path() == dir_ / "certs") continue;
      std::ifstream f(e.path());
      std::stringstream b;
      b << f.rdbuf();
      out[fs::relative(e.path(), dir_).string()] = b.str();
    }
    return out;
  };
  const auto before = contents();

  struct Case {
    std::string os;
    std::vector<std::string> extra;
    std::string want;
  };
  // The line break in the config path is shown escaped in the message, which therefore stays on
  // one line.
  const std::vector<Case> cases = {
      {"linux", {"-user", "9lives"}, "invalid user name \"9lives\""},
      {"linux",
       {"-control-group", "no such group"},
       "control directory: invalid group name \"no such group\" (or install with -control-group= to go without "
       "the desktop app)"},
      {"linux", {"-config", Path("etc/a\nb.json")}, "unsupported character in \"" + Path("etc/a\\nb.json") + "\""},
      {"windows", {"-user", "alice"}, "-user is not supported on Windows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os + " " + c.extra.back());
    std::vector<std::string> commands;
    InstallEnv env;
    env.os = c.os;
    env.defaults = defaults_;
    // Any existing program will do as the agent's own executable; it is never run here.
    env.executable = [] { return Result<std::string>(std::string("/usr/bin/true")); };
    // Reaching the service manager at all is a failure, since the refusal has to come earlier.
    env.manager = [](const platform::ServiceSpec&) -> std::unique_ptr<platform::ServiceManager> {
      ADD_FAILURE() << "registration reached";
      return nullptr;
    };
    env.groupExists = [](const std::string&) { return false; };
    // Notes only the program's name, which is enough to show that nothing was run.
    env.run = [&commands](const std::vector<std::string>& argv) {
      commands.push_back(argv.front());
      return Error{};
    };
    // A server other than the installed one, so that rewriting agent.json too early would show in
    // the snapshot.
    std::vector<std::string> args = {"-server", "other.example:443", "-ca", Path("ca.pem")};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    std::ostringstream out, err;
    EXPECT_EQ(installService(args, out, err, env).Message(), c.want);
    EXPECT_TRUE(commands.empty());
    EXPECT_EQ(contents(), before);
    EXPECT_EQ(out.str(), "");
  }
}

// A service manager that registers nothing and says yes.
class AgreeingManager final : public platform::ServiceManager {
 public:
  std::string System() const override { return "launchd"; }
  Error Install() override { return {}; }
  Error Uninstall() override { return {}; }
  Error Start() override { return {}; }
  Error Stop() override { return {}; }
  Error Restart() override { return {}; }
  Result<platform::ServiceState> Status() override { return platform::ServiceState::kStopped; }
};

// What an install writes, runs, registers and prints, with the control group
// (as root: the directory really becomes the group's) and without one. As on
// macOS: on Linux the state directory must be the one systemd keeps.
TEST_F(ServiceCmdTest, InstallRegistersTheSlotCopyAndSaysWhatComesNext) {
  std::ofstream(Path("ca.pem")) << cert_;
  struct Case {
    std::vector<std::string> extra;
    // Handing the control directory to a group needs root, so this case is passed over for other
    // users.
    bool needs_root;
    std::vector<std::string> want_lines;
    std::vector<std::string> want_commands;
    bool control;
  };
  const std::string control = defaults_.Control;
  // The first case adds a user to the group through one command and prints two further lines about
  // it. The second, with an empty group name, runs nothing and has no control directory. Both say
  // that the device is not paired yet, as the scratch state directory holds no identity.
  const std::vector<Case> cases = {
      {{"-control-group", "root", "-control-users", "alice", "-pair-api", "https://pair.example"},
       true,
       {"Service corvane installed (launchd), config " + Path("etc/agent.json") + ".",
        "Members of the group root may pause and limit sharing (desktop app, agent pause) through " + control + ".",
        "Added alice; sign out and in again for the group to apply.",
        "The device is not paired yet: the service will wait until you run agent pair.",
        "Start it with: agent service start"},
       {"dseditgroup -o edit -a alice -t user root"},
       true},
      {{"-control-group="},
       false,
       {"Service corvane installed (launchd), config " + Path("etc/agent.json") + ".",
        "The device is not paired yet: the service will wait until you run agent pair.",
        "Start it with: agent service start"},
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.front());
    if (c.needs_root && !test_support::RunsAsRoot()) continue;
    // Clears what the case before has installed, so the files found below come from this one.
    fs::remove_all(Path("etc"));
    fs::remove_all(Path("state-bin"));
    fs::remove_all(control);
    platform::ServiceSpec registered;
    std::vector<std::string> commands;
    InstallEnv env;
    env.os = "darwin";
    env.defaults = defaults_;
    env.executable = [] { return Result<std::string>(std::string("/usr/bin/true")); };
    env.manager = [&registered](const platform::ServiceSpec& what) -> std::unique_ptr<platform::ServiceManager> {
      // Keeps a copy of the specification, to be compared after the install has returned.
      registered = what;
      return std::make_unique<AgreeingManager>();
    };
    // Only root exists as a group, so the outcome does not hang on the groups of the machine.
    env.groupExists = [](const std::string& g) { return g == "root"; };
    env.run = [&commands](const std::vector<std::string>& argv) {
      std::string line;
      // Joins the arguments with single spaces, so a command can be compared as one line.
      for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
      commands.push_back(line);
      return Error{};
    };
    std::vector<std::string> args = {"-server", "edge.example:443", "-ca", Path("ca.pem")};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    std::ostringstream out, err;
    Error e = installService(args, out, err, env);
    ASSERT_FALSE(e) << e.Message();

    std::vector<std::string> lines;
    std::istringstream text(out.str());
    for (std::string l; std::getline(text, l);) lines.push_back(l);
    EXPECT_EQ(lines, c.want_lines);
    EXPECT_EQ(commands, c.want_commands);
    // The unit runs the slot's copy with the written configuration.
    EXPECT_EQ(registered.executable, Path("state-bin/agent"));
    // The unit gets only the path of the config; the server and the other settings are read from
    // the file at each start.
    EXPECT_EQ(registered.args, (std::vector<std::string>{"run", "-config", Path("etc/agent.json")}));
    auto rc = loadRunConfig(Path("etc/agent.json"));
    ASSERT_TRUE(rc.ok()) << rc.error().Message();
    // An empty control directory in agent.json is how the service learns that it runs without a
    // control group.
    EXPECT_EQ(rc->ControlDir, c.control ? control : "");
    EXPECT_TRUE(fs::exists(Path("state-bin/agent")));
  }
}

}  // namespace
}  // namespace corvane::agentcmd
