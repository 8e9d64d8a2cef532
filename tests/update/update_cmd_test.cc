/*
 * Runs the agent's update command in process against a local HTTPS server and a slot in a
 * temporary directory. SetUp swaps the command's global hooks for ones with a fixed version, key
 * and clock and a pretend service, and writes the config file that Run passes along. A test
 * publishes a signed release, runs "check" or "apply", then looks at the returned error, the
 * printed text, the slot and the saved state. The hooks read the fixture's fields when called, so
 * a test can change them between runs.
 */
#include "cmd/agent/update_cmd.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "core/file.h"
#include "https_fixture.h"

namespace corvane::agentcmd {
namespace {

using ::testing::HasSubstr;
using namespace update;
using namespace update::testing;
using namespace std::chrono_literals;

class UpdateCmdTest : public HttpsFixture {
 protected:
  // Must come before slot, whose path is built from it.
  TempDir dir;
  Key key = Key::New();
  Slot slot = Slot::For((dir / "state").string());
  // Also dates the manifests, so their expiry is fixed too: 30 days on, 2027-03-31, is what the
  // check test expects in the output.
  Time now = *ParseRFC3339("2027-03-01T12:00:00Z");
  int restarts = 0;
  bool serviceRunning = false;
  // Holds no error by default, so a restart succeeds until a test sets one.
  Error restartErr;

  void SetUp() override {
    // The base goes first, because the config written below needs the server's URL and
    // certificate.
    HttpsFixture::SetUp();
    // The config names this directory as plain "state", which is taken relative to the config
    // file, so the command arrives at the same slot as the fixture.
    fs::create_directories(dir / "state");
    updateSeams = [this] {
      Seams s = Seams::Defaults();
      s.self = "1.1.0";
      s.trustedKeySource = [this]() -> Result<PublicKeys> { return PublicKeys{key.pub}; };
      s.now = [this] { return now; };
      return s;
    };
    // Stands in for the system's service manager: the first function says whether the service
    // runs, the second counts a restart and returns the error chosen by the test.
    updateService = {[this] { return serviceRunning; }, [this] {
                       ++restarts;
                       return restartErr;
                     }};
    // The service's settings, as agent service install writes them.
    WriteAll(dir / "agent.json", "{\"state_dir\": \"state\", \"update_url\": \"" + URL("/stable/manifest.json") +
                                     "\", \"update_ca_file\": \"" + certs_.ca_cert + "\"}\n");
  }
  // The hook captures this fixture, so the default has to be back before the fixture is destroyed.
  void TearDown() override {
    updateSeams = Seams::Defaults;
    HttpsFixture::TearDown();
  }

  // Each version has its own download path, but the manifest path is shared, so a later call
  // replaces what the channel offers.
  void Publish(const std::string& version, const std::string& exe) {
    Manifest m = MakeManifest(version, URL("/releases/" + version), exe, now);
    Serve("/releases/" + version, exe);
    Serve("/stable/manifest.json", Signed(devrelease::EncodeManifest(m), key));
  }
  struct Outcome {
    Error err;
    std::string out, err_text;
  };
  Outcome Run(std::vector<std::string> args) {
    // Puts -config right after the subcommand and before the test's own flags: {"check",
    // "-update-channel", "beta"} becomes check, -config, the file, -update-channel, beta. With no
    // arguments it goes at the front.
    args.insert(args.begin() + (args.empty() ? 0 : 1), {"-config", (dir / "agent.json").string()});
    std::ostringstream out, err;
    Error e = updateCmd(Context::Background(), args, out, err);
    return {e, out.str(), err.str()};
  }
};

TEST_F(UpdateCmdTest, RefusesWhatItCannotDo) {
  std::ostringstream out, err;
  // No config is given, so the usage error has to come before any attempt to load one.
  EXPECT_EQ(updateCmd(Context::Background(), {"install"}, out, err).Message(),
            "usage: agent update check|apply [-config FILE] [-update-url URL] [-state-dir DIR]");
  EXPECT_EQ(updateCmd(Context::Background(), {}, out, err).Message(),
            "usage: agent update check|apply [-config FILE] [-update-url URL] [-state-dir DIR]");
  WriteAll(dir / "bare.json", "{\"state_dir\": \"state\"}\n");
  EXPECT_EQ(updateCmd(Context::Background(), {"check", "-config", (dir / "bare.json").string()}, out, err).Message(),
            "no update URL: set update_url in the config or pass -update-url");
}

TEST_F(UpdateCmdTest, CheckReportsWithoutChangingAnything) {
  Publish("1.2.0", FakeAgent("1.2.0"));
  State st;
  // Entries hold the time the skip ends: 1.1.5 is still skipped for two hours and gets reported,
  // while 1.0.5 is free again and must not be listed.
  st.Bad["1.1.5"] = now + 2h;
  st.Bad["1.0.5"] = now - 2h;  // ran out
  ASSERT_TRUE(st.Save(slot.stateDir).ok());
  const std::string before = ReadAll(dir / "state" / "update.json");
  auto r = Run({"check"});
  ASSERT_TRUE(r.err.ok()) << r.err.Message();
  EXPECT_THAT(r.out, HasSubstr("this binary: 1.1.0 (" + Platform() + ")\n"));
  EXPECT_THAT(r.out, HasSubstr("skipped: 1.1.5 failed here, retried after "));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("1.0.5")));
  EXPECT_THAT(r.out, HasSubstr("channel: stable (" + URL("/stable/manifest.json") + ")\n"));
  EXPECT_THAT(r.out, HasSubstr("available: 1.2.0, 0.0 MB, signature and channel verified (manifest expires 2027-03-31)\n"
                               "install it with: agent update apply\n"));
  EXPECT_EQ(ReadAll(dir / "state" / "update.json"), before);  // never writes last_check
  // Nothing in this fixture prepares the slot, so its absence shows that a check does not create
  // it.
  EXPECT_FALSE(fs::exists(slot.Dir));

  Publish("1.1.0", FakeAgent("1.1.0"));
  r = Run({"check", "-update-channel", "stable"});
  ASSERT_TRUE(r.err.ok()) << r.err.Message();
  EXPECT_THAT(r.out, HasSubstr("up to date (1.1.0)\n"));

  // A flag overrides the service's settings.
  r = Run({"check", "-update-channel", "beta"});
  // The URL still comes from the config, so the stable manifest is fetched and then refused for
  // the channel named inside it.
  EXPECT_EQ(r.err.Message(), "update: manifest is for another channel: got \"stable\", want \"beta\"");

  // A password in the update URL is never printed.
  const std::string base = URL("");
  const std::string withPassword = "https://user:secret@" + base.substr(std::string("https://").size());
  r = Run({"check", "-update-url", withPassword + "/stable/manifest.json"});
  ASSERT_TRUE(r.err.ok()) << r.err.Message();
  EXPECT_THAT(r.out, HasSubstr("channel: stable (https://user:xxxxx@" + base.substr(8) + "/stable/manifest.json)\n"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("secret")));
}

TEST_F(UpdateCmdTest, ApplyInstallsIntoTheServicesCopy) {
  Publish("1.2.0", FakeAgent("1.2.0"));
  // The slot does not exist yet, and apply refuses instead of creating one that no service would
  // run.
  auto none = Run({"apply"});
  EXPECT_EQ(none.err.Message(),
            "updates install into the service's copy of the agent: install the service first (agent service install)");

  ASSERT_TRUE(slot.Prepare().ok());
  WriteExecutable(slot.Binary(), FakeAgent("1.1.0"));
  auto r = Run({"apply"});
  ASSERT_TRUE(r.err.ok()) << r.err.Message();
  EXPECT_THAT(r.out, HasSubstr("installed 1.2.0 in " + slot.Dir +
                               "; it rolls back by itself if it cannot connect within 5m0s\n"
                               "the next start of the agent runs the new version\n"));
  EXPECT_EQ(ReadAll(slot.Binary()), FakeAgent("1.2.0"));
  // The service is not running, so there is nothing to restart; the new version waits for the next
  // start.
  EXPECT_EQ(restarts, 0);
  State st = LoadState(slot.stateDir).value();
  // Apply starts the trial that a later rollback depends on, but leaves the last check time unset.
  EXPECT_TRUE(st.InTrial("1.2.0"));
  EXPECT_TRUE(st.LastCheck.IsZero());

  // Installed but not yet running: reported, and not offered again.
  r = Run({"check"});
  ASSERT_TRUE(r.err.ok()) << r.err.Message();
  EXPECT_THAT(r.out, HasSubstr("installed update: 1.2.0 (" + slot.Binary() + ")\n"));
  EXPECT_THAT(r.out, HasSubstr("on trial: 1.2.0 (installed "));
  EXPECT_THAT(r.out, HasSubstr(", 0 starts)\n"));
  EXPECT_THAT(r.out, HasSubstr("up to date (1.2.0)\n"));
}

TEST_F(UpdateCmdTest, ApplyRestartsARunningService) {
  ASSERT_TRUE(slot.Prepare().ok());
  WriteExecutable(slot.Binary(), FakeAgent("1.1.0"));
  // As the Linux service installation leaves the slot: root's, and
  // searchable by the user the unit runs as, who must run the new copy too.
  fs::permissions(slot.Dir, static_cast<fs::perms>(0755));
  serviceRunning = true;
  Publish("1.2.0", FakeAgent("1.2.0"));
  auto r = Run({"apply"});
  ASSERT_TRUE(r.err.ok()) << r.err.Message();
  EXPECT_THAT(r.out, HasSubstr("service restarted\n"));
  EXPECT_EQ(restarts, 1);
  // Only root keeps a slot at 0755; for other accounts preparing it tightens the mode to 0700, so
  // there is nothing to compare.
  if (::geteuid() == 0) {
    EXPECT_EQ(Stat(slot.Dir)->Perm(), 0755u);
  }
  EXPECT_EQ(Stat(slot.Binary())->Perm(), 0755u);

  Publish("1.3.0", FakeAgent("1.3.0"));
  // The restart comes after the install, so its failure is reported while 1.3.0 stays in place for
  // the next start.
  restartErr = Error::New("exit status 1");
  r = Run({"apply"});
  EXPECT_EQ(r.err.Message(), "restart the service to use the new version: exit status 1");
  EXPECT_EQ(ReadAll(slot.Binary()), FakeAgent("1.3.0"));
}

TEST_F(UpdateCmdTest, APermissionErrorSaysHowToGetTheRight) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  ASSERT_TRUE(slot.Prepare().ok());
  WriteExecutable(slot.Binary(), FakeAgent("1.1.0"));
  Publish("1.2.0", FakeAgent("1.2.0"));
  // Mode 0500 lets the command read and enter the slot but not create files in it, so the failure
  // comes when it tries to write.
  fs::permissions(slot.Dir, fs::perms::owner_read | fs::perms::owner_exec);
  auto r = Run({"apply"});
  // Restored before the expectation, since the temporary directory could not be emptied otherwise.
  fs::permissions(slot.Dir, fs::perms::owner_all);
  EXPECT_THAT(r.err.Message(), HasSubstr("(run from an administrator prompt)"));
}

}  // namespace
}  // namespace corvane::agentcmd
