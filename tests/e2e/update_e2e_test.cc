// Self-update with the real programs: agents of three versions built from
// this tree, the development edge and the development update server. An
// agent running from its slot finds a newer signed release, installs it and
// exits for the restart; started again (by the test, as the service manager
// would start it), the new version runs on trial and keeps it once
// connected. A release that cannot start is rolled back after its failed
// starts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_support.h"

namespace {

using namespace corvane::e2e;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A download, a preflight run and an install of a sanitizer build take a
// while on a busy machine: each step may take this long.
constexpr auto kUpdateDeadline = std::chrono::seconds(120);

// The development update server in a child process, serving dir with the
// edge's development CA.
class DevRelease {
 public:
  DevRelease(const TempDir& dir, const fs::path& certDir)
      : dir_(dir),
        proc_({CORVANE_DEVRELEASE_BIN, "serve", "-dir", (dir / "releases").string(), "-listen", "127.0.0.1:0",
               "-cert-dir", certDir.string(), "-log-format", "json"},
              dir / "release.out", dir / "release.log") {
    WaitFor([&] { return !LogRecords(proc_.Err(), "devrelease listening").empty() || proc_.Exited(); });
    auto rec = LogRecords(proc_.Err(), "devrelease listening");
    if (!rec.empty()) base_ = rec[0].value("url", "");
  }
  ~DevRelease() {
    proc_.Signal(SIGTERM);
    proc_.Wait();
  }
  bool Ready() const { return !base_.empty(); }
  std::string ManifestURL() const { return base_ + "/stable/manifest.json"; }
  std::string Log() const { return proc_.Err(); }

  // Publishes a copy of binary without its debug information: a sanitizer
  // build with it comes close to the largest artifact a manifest may name.
  Outcome Publish(const std::string& binary, const std::string& version) const {
    const std::string copy = (dir_ / ("publish-" + version)).string();
    Outcome stripped = RunTool(dir_, {"/usr/bin/strip", "--strip-debug", "-o", copy, binary}, {}, kUpdateDeadline);
    if (stripped.status != 0) return stripped;
    return RunTool(dir_, {CORVANE_DEVRELEASE_BIN, "publish", "-dir", (dir_ / "releases").string(), "-key",
                          E2E_RELEASE_KEY_FILE, "-binary", copy, "-version", version, "-base-url", base_},
                   {}, kUpdateDeadline);
  }

 private:
  const TempDir& dir_;
  mutable Process proc_;
  std::string base_;
};

class UpdateE2E : public ::testing::Test {
 protected:
  TempDir dir;
  DevEdge edge{dir, "secret-token"};
  DevRelease release{dir, dir / "edge-certs"};
  fs::path slot = dir / "state-bin";
  int starts = 0;

  void SetUp() override {
    ASSERT_TRUE(edge.Ready()) << edge.Log();
    ASSERT_TRUE(release.Ready()) << release.Log();
    fs::create_directories(dir / "control");
    // What the service's installation does: its own copy in the slot.
    fs::create_directories(slot);
    fs::permissions(slot, fs::perms::owner_all);
    fs::copy_file(E2E_AGENT_V1, slot / "agent");
  }

  std::vector<std::string> UpdateFlags() const {
    return {"-state-dir", (dir / "state").string(), "-update-url", release.ManifestURL(), "-update-ca",
            edge.CA().string()};
  }
  // The slot's agent started as the service manager starts it.
  std::unique_ptr<Process> Start() {
    std::vector<std::string> argv = {(slot / "agent").string(), "run", "-server", edge.Addr(), "-server-name",
                                     "localhost", "-ca", edge.CA().string(), "-control-dir",
                                     (dir / "control").string(), "-log-format", "json", "-device-id", "e2e-device",
                                     "-update-interval", "1s"};
    for (const auto& f : UpdateFlags()) argv.push_back(f);
    std::string tag = "start" + std::to_string(++starts);
    return std::make_unique<Process>(argv, dir / (tag + ".out"), dir / (tag + ".log"),
                                     std::map<std::string, std::string>{{"CORVANE_AGENT_TOKEN", "secret-token"}});
  }
  std::string SlotVersion() {
    return RunTool(dir, {(slot / "agent").string(), "version"}).out;
  }
  nlohmann::json UpdateState() { return ReadJSON(dir / "state" / "update.json").value_or(nlohmann::json::object()); }
  nlohmann::json LiveStatus() { return ReadJSON(dir / "control" / "status.json").value_or(nlohmann::json::object()); }
};

TEST_F(UpdateE2E, InstallsTriesKeepsAndRollsBack) {
  // The running 1.0.0 finds 1.1.0, installs it and exits for the restart.
  ASSERT_EQ(release.Publish(E2E_AGENT_V2, "1.1.0").status, 0);
  auto v1 = Start();
  ASSERT_TRUE(edge.WaitConnected("e2e-device")) << v1->Err();
  EXPECT_EQ(v1->Wait(kUpdateDeadline), 1) << v1->Err();
  EXPECT_THAT(v1->Err(), HasSubstr("error: agent: restarting into the updated binary\n"));
  auto installed = LogRecords(v1->Err(), "update installed, on trial until it connects");
  ASSERT_EQ(installed.size(), 1u) << v1->Err();
  EXPECT_EQ(installed[0].value("version", ""), "1.1.0");
  EXPECT_EQ(installed[0].value("from", ""), "1.0.0");
  EXPECT_EQ(LogRecords(v1->Err(), "agent stopped to restart into another version").size(), 1u);
  EXPECT_EQ(SlotVersion(), "agent 1.1.0 (e2e)\n");
  EXPECT_EQ(UpdateState()["trial"]["version"], "1.1.0");
  EXPECT_EQ(UpdateState()["trial"]["from"], "1.0.0");
  EXPECT_TRUE(fs::exists(slot / "agent-previous"));

  // Started again, 1.1.0 runs on trial and keeps it once connected.
  auto v2 = Start();
  ASSERT_TRUE(WaitFor([&] { return !LogRecords(v2->Err(), "update confirmed: connected to the edge").empty(); },
                      kUpdateDeadline))
      << v2->Err();
  EXPECT_EQ(LogRecords(v2->Err(), "this version is on trial: it must connect to the edge").size(), 1u);
  EXPECT_FALSE(UpdateState().contains("trial"));
  ASSERT_TRUE(WaitFor([&] {
    auto st = LiveStatus();
    return st.value("version", "") == "1.1.0" && st.contains("update") && st["update"].value("result", "") == "up_to_date";
  }, kUpdateDeadline)) << LiveStatus().dump() << v2->Err();
  EXPECT_EQ(LiveStatus()["update"]["auto"], true);
  EXPECT_FALSE(LiveStatus()["update"].contains("off"));

  // A release that cannot start: installed like any other...
  ASSERT_EQ(release.Publish(E2E_AGENT_BROKEN, "1.2.0").status, 0);
  EXPECT_EQ(v2->Wait(kUpdateDeadline), 1) << v2->Err();
  EXPECT_THAT(v2->Err(), HasSubstr("error: agent: restarting into the updated binary\n"));
  EXPECT_EQ(SlotVersion(), "agent 1.2.0 (e2e)\n");
  EXPECT_EQ(UpdateState()["trial"]["version"], "1.2.0");

  // ...fails its first three starts and is rolled back at the fourth.
  for (int start = 1; start <= 3; ++start) {
    auto broken = Start();
    EXPECT_EQ(broken->Wait(kUpdateDeadline), 1);
    EXPECT_EQ(broken->Err(), "error: this release cannot start\n");
    EXPECT_EQ(UpdateState()["trial"]["starts"], start);
  }
  auto fourth = Start();
  EXPECT_EQ(fourth->Wait(kUpdateDeadline), 1);
  EXPECT_EQ(fourth->Err(), "error: agent: restarting into the updated binary: version 1.2.0 kept failing to start and "
                           "was rolled back\n");
  EXPECT_EQ(SlotVersion(), "agent 1.1.0 (e2e)\n");
  auto st = UpdateState();
  EXPECT_FALSE(st.contains("trial"));
  EXPECT_TRUE(st["bad"].contains("1.2.0")) << st.dump();
  EXPECT_EQ(st["last_result"], "rolled back 1.2.0 (too many starts)");

  // The restored 1.1.0 runs, and skips 1.2.0 for a day.
  auto restored = Start();
  ASSERT_TRUE(WaitFor([&] {
    auto s = LiveStatus();
    return s.value("version", "") == "1.1.0" && s.value("pid", 0) != 0 && s.value("connected", false) &&
           s["update"].value("result", "") == "check_failed";
  }, kUpdateDeadline)) << LiveStatus().dump() << restored->Err();
  EXPECT_THAT(UpdateState()["last_result"].get<std::string>(),
              StartsWith("check failed: release 1.2.0 failed on this machine; skipped until "));
  std::vector<std::string> check = {(slot / "agent").string(), "update", "check"};
  for (const auto& f : UpdateFlags()) check.push_back(f);
  auto shown = RunTool(dir, check, {}, kUpdateDeadline);
  EXPECT_EQ(shown.status, 1);
  EXPECT_THAT(shown.out, HasSubstr("this binary: 1.1.0 (linux/amd64)\n"));
  EXPECT_THAT(shown.out, HasSubstr("skipped: 1.2.0 failed here, retried after "));
  EXPECT_THAT(shown.err, HasSubstr("error: release 1.2.0 failed on this machine; skipped until "));
  // What the owner sees: the restored version running.
  auto status = RunTool(dir, {(slot / "agent").string(), "status", "-state-dir", (dir / "state").string(),
                              "-control-dir", (dir / "control").string()});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr("agent:     running 1.1.0 (pid ")) << status.out;
  restored->Signal(SIGTERM);
  EXPECT_EQ(restored->Wait(kUpdateDeadline), 0) << restored->Err();
}

TEST_F(UpdateE2E, CheckAndApplyByHand) {
  ASSERT_EQ(release.Publish(E2E_AGENT_V2, "1.1.0").status, 0);
  auto run = [&](const std::string& binary, const std::string& action) {
    std::vector<std::string> argv = {binary, "update", action};
    for (const auto& f : UpdateFlags()) argv.push_back(f);
    return RunTool(dir, argv, {}, kUpdateDeadline);
  };
  const std::string agent = (slot / "agent").string();
  auto check = run(agent, "check");
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_THAT(check.out, StartsWith("this binary: 1.0.0 (linux/amd64)\nchannel: stable (" + release.ManifestURL() +
                                    ")\navailable: 1.1.0, "));
  EXPECT_THAT(check.out, HasSubstr(" MB, signature and channel verified (manifest expires "));
  EXPECT_THAT(check.out, HasSubstr("install it with: agent update apply\n"));
  EXPECT_FALSE(fs::exists(dir / "state" / "update.json"));

  auto apply = run(agent, "apply");
  EXPECT_EQ(apply.status, 0) << apply.err;
  EXPECT_THAT(apply.out, HasSubstr("installed 1.1.0 in " + slot.string() +
                                   "; it rolls back by itself if it cannot connect within 5m0s\n"
                                   "the next start of the agent runs the new version\n"));
  EXPECT_EQ(SlotVersion(), "agent 1.1.0 (e2e)\n");

  auto again = run(agent, "check");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("this binary: 1.1.0 (linux/amd64)\ninstalled update: 1.1.0 (" + agent + ")\n"
                                   "on trial: 1.1.0 (installed "));
  EXPECT_THAT(again.out, HasSubstr("up to date (1.1.0)\n"));

  // The agent program itself trusts no test key.
  auto plain = run(CORVANE_AGENT_BIN_PLAIN, "check");
  EXPECT_EQ(plain.status, 1);
  EXPECT_THAT(plain.err, HasSubstr("error: update: manifest signature is not valid for any trusted key"));
}

}  // namespace
