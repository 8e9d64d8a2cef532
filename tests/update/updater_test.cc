/*
 * Runs the self-updater end to end against a local HTTPS server and a temporary slot whose
 * executables are small shell scripts. A test publishes a signed manifest and an artifact, calls
 * the updater, then judges it by what is left behind: the slot's files, the saved State, the log
 * and the returned error. Waiting is simulated: the fixture's sleep seam records each requested
 * wait and moves a shared clock forward, so a schedule of hours finishes at once. The trial tests
 * start one step later, with 1.2.0 already installed over 1.1.0, and follow it to its confirmation
 * or rollback. The last tests need no slot and cover the restart error, result names, draining and
 * the default seams.
 */
#include "update/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "core/file.h"
#include "https_fixture.h"

namespace corvane::update {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace testing;
using namespace std::chrono_literals;

// Log records as text, for the few tests that look at them.
struct LogCapture {
  // Guards text, because the handler may be called from the updater's background threads while the
  // test reads.
  std::mutex mu;
  std::string text;
  // The handler keeps a pointer to this object, so the capture must outlive every logger made from
  // it. Debug level lets the lower-level records through as well.
  obs::Logger Logger() {
    return obs::Logger(obs::NewTextHandler(
        [this](std::string_view s) {
          std::lock_guard lock(mu);
          text.append(s);
        },
        obs::kLevelDebug));
  }
  // Returns a copy made under the lock, so the caller can search it while logging goes on.
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
};

// Gives each test its own slot with 1.1.0 installed, its own signing key and a scripted clock. The
// seams and log handler point back into this object, so an updater must finish its background work
// before the fixture is destroyed.
class UpdaterTest : public HttpsFixture {
 protected:
  // Must stay declared before slot, whose initializer uses this path; members are initialized in
  // the order of declaration.
  TempDir dir;
  Key key = Key::New();
  Slot slot = Slot::For((dir / "state").string());
  // Simulated time in Unix nanoseconds. It is atomic because the sleep seam can advance it on an
  // updater thread while the test calls now().
  std::atomic<int64_t> clock{Time::FromUnix(1800000000).UnixNano()};
  // Taken by the sleep seam around sleeps and sleepsLeft. Tests read those two without it, so they
  // do so when no loop is running.
  std::mutex sleepMu;
  std::vector<Duration> sleeps;
  // How many sleeps complete before the next one reports the context's end.
  int sleepsLeft = 1000;
  Duration below = 0s;  // what randomBelow answers, capped below its argument
  LogCapture logs;

  Time now() const { return Time::FromUnixNanos(clock.load()); }

  // Starts from the real defaults and replaces the ones that would make a test depend on the
  // build, the time, chance or the path of the running program. self is the version the updater
  // believes it is.
  Seams MakeSeams(const std::string& self = "1.1.0") {
    Seams s = Seams::Defaults();
    s.self = self;
    s.trustedKeySource = [this]() -> Result<PublicKeys> { return PublicKeys{key.pub}; };
    s.now = [this] { return now(); };
    s.sleep = [this](const Context& ctx, Duration d) {
      std::lock_guard lock(sleepMu);
      // The wait is recorded before it is decided whether it completes, so a refused wait is in
      // the list too: with sleepsLeft at 2, a loop leaves three entries.
      sleeps.push_back(d);
      // A finished context is tested first and uses up no count. Returning false is how the seam
      // reports that the context ended, and the clock then stays where it was.
      if (ctx.Done() || sleepsLeft-- <= 0) return false;
      clock += d.count();
      return true;
    };
    s.firstCheckDelay = [] { return Duration(7min); };
    // Keeps the answer inside the half-open range the real function promises: with below at 6h and
    // an argument of 6h, it answers 6h minus 1ns.
    s.randomBelow = [this](Duration d) { return std::min(below, d - 1ns); };
    // Naming the slot's own binary makes the updater count as the service's copy; any other path
    // turns updates off with needs_service.
    s.executable = [this]() -> Result<std::string> { return slot.Binary(); };
    return s;
  }
  // StateDir must be the same directory that slot was built from, or the updater would work on
  // another slot than the one the tests inspect. The CA file lets it accept the fixture server's
  // certificate.
  Settings MakeSettings() {
    Settings s;
    s.StateDir = (dir / "state").string();
    s.UpdateURL = URL("/stable/manifest.json");
    s.UpdateChannel = "stable";
    s.UpdateInterval = 6h;
    s.UpdateCAFile = certs_.ca_cert;
    return s;
  }
  std::unique_ptr<updater> MakeUpdater(const std::string& self = "1.1.0") {
    auto u = newUpdater(logs.Logger(), MakeSettings(), MakeSeams(self));
    // EXPECT rather than ASSERT, since an ASSERT macro returns without a value and so cannot be
    // used in a function that returns one.
    EXPECT_TRUE(u.ok()) << u.error().Message();
    return std::move(*u);
  }

  // The order matters: the state directory has to exist before the slot is prepared in it, and the
  // slot before its executable can be written.
  void SetUp() override {
    HttpsFixture::SetUp();
    ASSERT_TRUE(fs::create_directories(dir / "state"));
    ASSERT_TRUE(slot.Prepare().ok());
    WriteExecutable(slot.Binary(), FakeAgent("1.1.0"));
  }

  // Publishes version with an executable that answers as that version.
  Manifest Publish(const std::string& version, const std::string& exe) {
    // The artifact path carries the version while the manifest path is shared, so publishing 1.3.0
    // after 1.2.0 changes what the channel offers without reusing the older artifact's address.
    // The expiry counts from the simulated clock, not the real one.
    Manifest m = MakeManifest(version, URL("/releases/" + version), exe, now());
    Serve("/releases/" + version, exe);
    Serve("/stable/manifest.json", Signed(devrelease::EncodeManifest(m), key));
    return m;
  }

  // Everything in the slot, by name, but the install lock, which holds
  // nothing.
  std::map<std::string, std::string> Snapshot() {
    // Maps file name to content, so comparing two snapshots catches changed bytes, removed files
    // and leftovers such as an abandoned download.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(slot.Dir)) {
      if (e.path().filename() != kLockFile) out["bin/" + e.path().filename().string()] = ReadAll(e);
    }
    return out;
  }
  // Reads the state from disk on each call, so a test sees what a restarted process would see and
  // not what the updater holds in memory.
  State Load() { return LoadState(slot.stateDir).value(); }
};

TEST_F(UpdaterTest, InstallsANewerSignedRelease) {
  auto u = MakeUpdater();
  // startUpdates is not called here, so the test stores the decision itself; info() reports from
  // it below.
  u->off = u->decideOff();
  EXPECT_EQ(u->off, "");
  const std::string exe = FakeAgent("1.2.0");
  Publish("1.2.0", exe);
  bool installed = false;
  ASSERT_TRUE(u->checkAndInstall(Context::Background(), installed).ok());
  EXPECT_TRUE(installed);
  EXPECT_EQ(ReadAll(slot.Binary()), exe);
  EXPECT_EQ(ReadAll(slot.Previous()), FakeAgent("1.1.0"));
  EXPECT_EQ(u->current(), "1.2.0");
  State st = Load();
  // The fields are the version on trial, the version it replaced, the install time and the number
  // of starts so far, which is 0 until the new executable runs.
  EXPECT_EQ(st.trial, (Trial{"1.2.0", "1.1.0", now(), 0}));
  EXPECT_EQ(st.LastResult, "installed 1.2.0");
  EXPECT_EQ(st.LastCheck, now());
  control::UpdateInfo info = u->info();
  EXPECT_TRUE(info.Auto);
  EXPECT_EQ(info.Result, "installed");
  EXPECT_EQ(info.Version, "1.2.0");
  EXPECT_THAT(logs.Text(), HasSubstr("msg=\"update installed, on trial until it connects\" version=1.2.0 from=1.1.0"));

  // The slot's release is newer than this build and not run yet: nothing
  // more to download.
  ASSERT_TRUE(u->checkAndInstall(Context::Background(), installed).ok());
  // The variable is still true from the first call, so this also shows that a check with nothing
  // to install resets it.
  EXPECT_FALSE(installed);
  EXPECT_EQ(Load().LastResult, "up to date");
  EXPECT_EQ(Load().trial, st.trial);
}

// Every refusal leaves the slot and update.json's trial as they were.
TEST_F(UpdaterTest, RefusesEveryAttack) {
  const std::string exe = FakeAgent("1.2.0");
  const Key stranger = Key::New();
  // Builds an otherwise acceptable manifest, so that each case below can spoil one property and be
  // refused for that reason alone.
  auto manifest = [&](const std::string& version = "1.2.0") {
    return MakeManifest(version, URL("/releases/" + version), exe, now());
  };
  auto sign = [&](const Manifest& m) { return Signed(devrelease::EncodeManifest(m), key); };
  // Wraps arbitrary signatures around a payload without checking them, which Signed cannot do
  // because it always signs properly.
  auto envelope = [&](std::string payload, std::vector<Signature> sigs) {
    return EncodeEnvelope(Envelope{std::move(payload), std::move(sigs)});
  };
  auto sig = [&](const Key& k, const std::string& message) { return devauth::SignMessage(k.priv, message).value(); };
  const std::string payload = devrelease::EncodeManifest(manifest());
  const std::string plainBase = "http://127.0.0.1:" + std::to_string(server_->port());

  struct Case {
    const char* name;
    std::function<void()> setup;
    // Compared as a prefix, since some messages go on with a time or a hash. It also has to follow
    // result in the saved LastResult, as in "check failed: " plus the error.
    std::string err;  // the start of the error; empty: nothing to do, no error
    const char* result;
  };
  const std::vector<Case> cases = {
      {"unsigned", [&] { Serve("/stable/manifest.json", envelope(payload, {})); },
       "update: manifest signature is not valid for any trusted key", "check failed: "},
      {"forged signature",
       [&] { Serve("/stable/manifest.json", envelope(payload, {{"k", std::string(64, '\x17')}})); },
       "update: manifest signature is not valid for any trusted key", "check failed: "},
      {"unknown key",
       [&] { Serve("/stable/manifest.json", Signed(payload, stranger)); },
       "update: manifest signature is not valid for any trusted key", "check failed: "},
      {"payload changed after signing",
       [&] {
         std::string changed = payload;
         changed.replace(changed.find(URL("/releases/")), 5, "https");  // same length, other bytes
         // Flipping the lowest bit of one character keeps the payload's length but changes its
         // bytes, while the signature served with it is a genuine one over the original payload.
         changed[changed.find("\"size\"") + 8] ^= 1;
         Serve("/stable/manifest.json",
               envelope(changed, {{"k", sig(key, std::string(kSigningLabel) + payload)}}));
       },
       "update: manifest signature is not valid for any trusted key", "check failed: "},
      {"signed without the label",
       [&] { Serve("/stable/manifest.json", envelope(payload, {{"k", sig(key, payload)}})); },
       "update: manifest signature is not valid for any trusted key", "check failed: "},
      {"signed under the tunnel's label",
       [&] { Serve("/stable/manifest.json", envelope(payload, {{"k", sig(key, std::string(devauth::kAuthContext) + payload)}})); },
       "update: manifest signature is not valid for any trusted key", "check failed: "},
      {"expired (freeze)",
       [&] {
         // Both times are moved back so that publication still comes before expiry. The manifest
         // is correctly signed and only one second too old.
         Manifest m = manifest();
         m.Published = now() - 48h;
         m.Expires = now() - 1s;
         Serve("/stable/manifest.json", sign(m));
       },
       "update: manifest has expired (expired ", "check failed: "},
      {"another channel",
       [&] {
         Manifest m = manifest();
         m.Channel = "beta";
         Serve("/stable/manifest.json", sign(m));
       },
       "update: manifest is for another channel: got \"beta\", want \"stable\"", "check failed: "},
      {"older version (rollback)", [&] { Serve("/stable/manifest.json", sign(manifest("1.0.9"))); }, "",
       "up to date"},
      {"same version", [&] { Serve("/stable/manifest.json", sign(manifest("v1.1.0"))); }, "", "up to date"},
      {"version marked bad",
       [&] {
         // Replaces the blank state that the loop saved just before setup. The mark lasts an hour
         // past the simulated now, so it is still in force when the check runs.
         State st;
         st.Bad["1.2.0"] = now() + 1h;
         ASSERT_TRUE(st.Save(slot.stateDir).ok());
         Serve("/stable/manifest.json", sign(manifest()));
       },
       "release 1.2.0 failed on this machine; skipped until ", "check failed: "},
      {"no binary for this platform",
       [&] {
         Manifest m = manifest();
         // The right-hand side is fully built, copying the existing entry, before the assignment
         // replaces the map, so reading from the same map here is sound.
         m.Platforms = {{"windows/amd64", m.Platforms.begin()->second}};
         Serve("/stable/manifest.json", sign(m));
       },
       "release 1.2.0 has no binary for " + Platform(), "check failed: "},
      {"manifest redirected to plain http",
       [&] { Redirect("/stable/manifest.json", plainBase + "/stable/manifest.json"); },
       "update: refusing redirect to " + plainBase + "/stable/manifest.json", "check failed: "},
      {"artifact redirected to plain http",
       [&] {
         // The manifest itself arrives over HTTPS and passes, so the refusal comes in the download
         // and is recorded as an install failure, not a check failure.
         Serve("/stable/manifest.json", sign(manifest()));
         Redirect("/releases/1.2.0", plainBase + "/releases/1.2.0");
       },
       "update: refusing redirect to " + plainBase + "/releases/1.2.0", "install failed: "},
      {"artifact shorter than declared",
       [&] {
         Serve("/stable/manifest.json", sign(manifest()));
         Serve("/releases/1.2.0", exe.substr(0, 5));
       },
       "update: downloaded 5 bytes, manifest says " + std::to_string(exe.size()), "install failed: "},
      {"artifact with other bytes",
       [&] {
         Serve("/stable/manifest.json", sign(manifest()));
         std::string other = exe;
         // The script ends in "exit 3" and a newline, so the second character from the end is the
         // 3. Turning it into 9 keeps the size right and leaves only the hash to tell the
         // difference.
         other[other.size() - 2] = '9';
         Serve("/releases/1.2.0", other);
       },
       "update: SHA-256 ", "install failed: "},
      {"artifact larger than declared (endless data)",
       [&] {
         Serve("/stable/manifest.json", sign(manifest()));
         Route("/releases/1.2.0", [&](const devrelease::Request&) {
           devrelease::Response r;
           r.body = exe;
           r.omitLength = true;
           // Never reports an end, so the test finishes only if the download stops by itself. The
           // expected error counts one byte more than the manifest declares: that first extra byte
           // is enough to refuse.
           r.more = [](std::string& chunk) {
             chunk.assign(65536, '#');
             return true;
           };
           return r;
         });
       },
       "update: downloaded " + std::to_string(exe.size() + 1) + " bytes, manifest says " + std::to_string(exe.size()),
       "install failed: "},
      {"new executable that does not run",
       [&] {
         // Size and hash in the manifest are computed from this very script, so it passes every
         // download check and fails only when it is run.
         const std::string broken = "#!/bin/sh\nexit 1\n";
         Serve("/stable/manifest.json", sign(MakeManifest("1.2.0", URL("/releases/1.2.0"), broken, now())));
         Serve("/releases/1.2.0", broken);
       },
       "update: new binary does not run: exit status 1", "install failed: "},
      {"new executable of another version",
       [&] {
         // Intact and runnable, but it reports 1.3.0 under a manifest for 1.2.0. Without comparing
         // the reported version, a mislabelled release would be installed.
         const std::string other = FakeAgent("1.3.0");
         Serve("/stable/manifest.json", sign(MakeManifest("1.2.0", URL("/releases/1.2.0"), other, now())));
         Serve("/releases/1.2.0", other);
       },
       "update: new binary reports \"agent 1.3.0 (test)\", want version 1.2.0", "install failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      routes_.clear();
    }
    // Must come before setup, because the case for a version marked bad saves its own state there.
    // The blank state keeps one case's outcome from leaking into the next.
    ASSERT_TRUE(State{}.Save(slot.stateDir).ok());
    c.setup();
    auto u = MakeUpdater();
    const auto before = Snapshot();
    // Starts as true so that the expectation below proves the call wrote false, rather than left
    // the variable alone.
    bool installed = true;
    Error err = u->checkAndInstall(Context::Background(), installed);
    EXPECT_FALSE(installed);
    if (c.err.empty()) {
      EXPECT_TRUE(err.ok()) << err.Message();
    } else {
      EXPECT_THAT(err.Message(), StartsWith(c.err));
    }
    EXPECT_EQ(Snapshot(), before) << "the slot changed";
    EXPECT_EQ(ReadAll(slot.Binary()), FakeAgent("1.1.0"));
    State st = Load();
    EXPECT_FALSE(st.trial);
    // For the two cases without an error, err is empty and the prefix is just "up to date".
    EXPECT_THAT(st.LastResult, StartsWith(std::string(c.result) + c.err));
  }
}

// Each case changes one setting or seam from a working setup and expects the matching code in off;
// an empty code means updates run. The code must also show in info(), where Auto is true exactly
// when Off is empty.
TEST_F(UpdaterTest, DecidesWhetherUpdatesRun) {
  struct Case {
    const char* name;
    std::function<void(Settings&, Seams&)> change;
    const char* off;
  };
  const std::vector<Case> cases = {
      {"on", [](Settings&, Seams&) {}, ""},
      {"no update URL", [](Settings& s, Seams&) { s.UpdateURL = ""; }, "disabled"},
      {"manual updates only", [](Settings& s, Seams&) { s.UpdateInterval = 0s; }, "disabled"},
      {"development build", [](Settings&, Seams& s) { s.self = "1.1.0-3-gabcdef0"; }, "dev_build"},
      {"no key", [](Settings&, Seams& s) { s.trustedKeySource = [] { return Result<PublicKeys>(PublicKeys{}); }; },
       "no_key"},
      {"not the service's copy",
       [this](Settings&, Seams& s) { s.executable = [this]() -> Result<std::string> { return (dir / "elsewhere").string(); }; },
       "needs_service"},
  };
  for (const auto& c : cases) {
    Settings settings = MakeSettings();
    Seams seams = MakeSeams();
    c.change(settings, seams);
    auto u = newUpdater(logs.Logger(), settings, seams);
    ASSERT_TRUE(u.ok());
    std::function<void(const std::string&)> onConnected;
    auto [ctx, cancel] = WithCancel(Context::Background());
    // With no completed sleep allowed, even the case where updates are on ends before its first
    // check. That is why the server must have seen no request after all the cases.
    sleepsLeft = 0;  // a loop, if any, ends at once
    ASSERT_TRUE(startUpdates(ctx, **u, onConnected, {[] { return true; }, {}, cancel}).ok());
    cancel();
    (*u)->wait();
    EXPECT_EQ((*u)->off, c.off) << c.name;
    control::UpdateInfo info = (*u)->info();
    EXPECT_EQ(info.Auto, std::string(c.off).empty()) << c.name;
    EXPECT_EQ(info.Off, c.off) << c.name;
  }
  EXPECT_EQ(server_->requests(), 0);
  EXPECT_THAT(logs.Text(), HasSubstr("development build: automatic updates are off"));
  EXPECT_THAT(logs.Text(), HasSubstr("no update signing key is built in: automatic updates are off"));
  EXPECT_THAT(logs.Text(), HasSubstr("automatic updates need the service: agent service install"));

  auto dev = MakeUpdater("1.2.0-dirty");
  // Calling check directly, past the decision in startUpdates, must still be refused, so a
  // development build has a second barrier.
  EXPECT_EQ(dev->check(Context::Background(), State{}).error().Message(),
            "this is a development build (1.2.0-dirty); it never updates itself");
}

// The waits after the first are half the interval plus a random part below the interval. For 6h
// that is 3h with a draw of 0, and 3h plus 6h minus 1ns, so 9h minus 1ns, with the largest draw.
// The scripted first delay of 7min applies unless the interval is shorter, as with 30s.
TEST_F(UpdaterTest, ChecksOnAJitteredScheduleWhileConnected) {
  Publish("1.1.0", FakeAgent("1.1.0"));  // nothing newer
  struct Case {
    Duration interval;
    Duration below;
    std::vector<Duration> waits;
  };
  const std::vector<Case> cases = {
      // The first check within ten minutes, later ones every 3 to 9 hours.
      {6h, 0s, {7min, 3h, 3h}},
      {6h, 6h, {7min, 9h - 1ns, 9h - 1ns}},
      // A short interval: the first check after it, later ones every 15 to 45 s.
      {30s, 0s, {30s, 15s, 15s}},
      {30s, 30s, {30s, 45s - 1ns, 45s - 1ns}},
  };
  for (const auto& c : cases) {
    auto u = MakeUpdater();
    sleeps.clear();
    // Two waits complete and the third is refused, which gives three recorded waits but only two
    // checks.
    sleepsLeft = 2;
    below = c.below;
    const int before = server_->requests();
    bool restarted = false;
    u->loop(Context::Background(), c.interval, [] { return true; }, [&] { restarted = true; });
    EXPECT_EQ(sleeps, c.waits);
    EXPECT_EQ(server_->requests(), before + 2);  // one check after each completed wait
    EXPECT_FALSE(restarted);
  }
}

TEST_F(UpdaterTest, NoCheckWhileTheEdgeIsUnreachable) {
  Publish("1.2.0", FakeAgent("1.2.0"));
  auto u = MakeUpdater();
  sleepsLeft = 3;
  // A jittered wait would come out as 9h minus 1ns with this draw, so the plain 10min entries show
  // that waiting for the edge uses a fixed retry delay.
  below = 6h;
  u->loop(Context::Background(), 6h, [] { return false; }, [] { ADD_FAILURE() << "restarted"; });
  // The first wait plus two retries complete; the fourth entry is the refused one that ends the
  // loop. Nothing was asked of the server and LastCheck stays unset.
  EXPECT_THAT(sleeps, ElementsAre(7min, 10min, 10min, 10min));
  EXPECT_EQ(server_->requests(), 0);
  EXPECT_TRUE(Load().LastCheck.IsZero());
}

TEST_F(UpdaterTest, AnInstallEndsTheLoopWithARestart) {
  Publish("1.2.0", FakeAgent("1.2.0"));
  auto u = MakeUpdater();
  int restarts = 0;
  u->loop(Context::Background(), 6h, [] { return true; }, [&] { ++restarts; });
  EXPECT_EQ(restarts, 1);
  // The default budget of 1000 sleeps is far from spent, so it was the install that ended the
  // loop, after the first wait.
  EXPECT_EQ(sleeps.size(), 1u);
  EXPECT_TRUE(Load().InTrial("1.2.0"));
}

// The run of an installed version, from its trial to its confirmation or
// its rollback.
TEST_F(UpdaterTest, AFailedInstallLeavesNoTrial) {
  auto u = MakeUpdater();
  Publish("1.2.0", FakeAgent("1.2.0"));
  // The new release record cannot take its name: the swap fails.
  fs::create_directories(fs::path(slot.Dir) / "agent-release.json.new" / "x");
  State st;
  st.LastResult = "up to date";
  ASSERT_TRUE(st.Save(slot.stateDir).ok());
  bool installed = true;
  Error err = u->checkAndInstall(Context::Background(), installed);
  EXPECT_FALSE(installed);
  EXPECT_THAT(err.Message(), HasSubstr("agent-release.json.new"));
  EXPECT_EQ(ReadAll(slot.Binary()), FakeAgent("1.1.0"));
  st = Load();
  // The streamed text is evaluated only when the expectation fails, which is when trial holds a
  // value, so the dereference never touches an empty one.
  EXPECT_FALSE(st.trial) << "on trial: " << st.trial->Version;
  EXPECT_THAT(st.LastResult, StartsWith("install failed: "));
}

// Two installs of one release (the service's own check and an
// administrator's `agent update apply`): the second finds it installed and
// leaves the previous executable alone, so a rollback still has the old one.
TEST_F(UpdaterTest, InstallsIntoTheSlotOneAtATime) {
  const std::string exe = FakeAgent("1.2.0");
  Publish("1.2.0", exe);
  auto first = MakeUpdater(), second = MakeUpdater();
  // Both checks run before either install, so both updaters hold the same release and neither
  // check can notice the other's work. Only the install step is left to detect it.
  auto a = first->check(Context::Background(), Load());
  auto b = second->check(Context::Background(), Load());
  ASSERT_TRUE(a.ok() && *a && b.ok() && *b);
  ASSERT_TRUE(first->install(Context::Background(), **a).ok());
  EXPECT_EQ(second->install(Context::Background(), **b).Message(),
            "update: release 1.2.0 is already installed in " + slot.Dir);
  EXPECT_EQ(ReadAll(slot.Binary()), exe);
  EXPECT_EQ(ReadAll(slot.Previous()), FakeAgent("1.1.0"));
  EXPECT_EQ(Load().trial, (Trial{"1.2.0", "1.1.0", now(), 0}));

  // At the same time: whichever comes second waits for the first.
  Publish("1.3.0", FakeAgent("1.3.0"));
  auto c = first->check(Context::Background(), Load());
  auto d = second->check(Context::Background(), Load());
  ASSERT_TRUE(c.ok() && *c && d.ok() && *d);
  Error ec, ed;
  std::thread t1([&] { ec = first->install(Context::Background(), **c); });
  std::thread t2([&] { ed = second->install(Context::Background(), **d); });
  t1.join();
  t2.join();
  // Exactly one of the two may succeed. The errors are read after both joins, so there is no race
  // on them.
  EXPECT_NE(ec.ok(), ed.ok()) << ec.Message() << " / " << ed.Message();
  EXPECT_EQ(ReadAll(slot.Binary()), FakeAgent("1.3.0"));
  // Had the second install gone through as well, the previous executable would now be 1.3.0 and
  // the way back to 1.2.0 would be lost.
  EXPECT_EQ(ReadAll(slot.Previous()), exe);
}

// Starts each test with 1.2.0 in the slot, 1.1.0 kept as the previous executable and a trial on
// record. It also resets the process-wide startCounted flag and the environment variable, which
// would otherwise carry over into later tests.
class TrialTest : public UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    PutOnTrial();
    startCounted = false;
  }
  // 1.2.0 installed over the slot's executable, on trial.
  void PutOnTrial(int starts = 0) {
    Manifest m = MakeManifest("1.2.0", "https://u.example/a", FakeAgent("1.2.0"), now());
    std::string staged = newTempPath(slot.Dir, ".download-");
    WriteExecutable(staged, FakeAgent("1.2.0"));
    ASSERT_TRUE(slot.Install(staged, Signed(devrelease::EncodeManifest(m), key)).ok());
    // A fresh State replaces the whole record, bad marks included, so a test can put 1.2.0 back on
    // trial right after it was rolled back.
    State st;
    st.trial = Trial{"1.2.0", "1.1.0", now(), starts};
    ASSERT_TRUE(st.Save(slot.stateDir).ok());
  }
  void TearDown() override {
    startCounted = false;
    ::unsetenv("CORVANE_AGENT_INSTALLED");
    UpdaterTest::TearDown();
  }
  void ExpectRolledBack(const std::string& result) {
    EXPECT_EQ(ReadAll(slot.Binary()), FakeAgent("1.1.0"));
    State st = Load();
    EXPECT_FALSE(st.trial);
    EXPECT_EQ(st.LastResult, result);
    // The version is skipped for 24 hours, end excluded: still bad at 24h minus 1ns, free again at
    // exactly 24h. This holds only if the clock has not moved since the rollback.
    EXPECT_TRUE(st.IsBad("1.2.0", now() + 24h - 1ns));
    EXPECT_FALSE(st.IsBad("1.2.0", now() + 24h));
  }
};

// Three starts may pass without a confirmation, each saved as it happens so that a crash cannot
// lose the count. The next one restores 1.1.0 and returns the restart error instead of a trial.
TEST_F(TrialTest, TheFourthStartRollsBack) {
  auto u = MakeUpdater("1.2.0");
  for (int start = 1; start <= 3; ++start) {
    auto t = u->startTrial(Context::Background());
    ASSERT_TRUE(t.ok()) << t.error().Message();
    EXPECT_NE(*t, nullptr);
    EXPECT_EQ(Load().trial->Starts, start);
  }
  auto fourth = u->startTrial(Context::Background());
  EXPECT_TRUE(Is(fourth.error(), kRestart));
  EXPECT_NE(As<restartError>(fourth.error()), nullptr);
  EXPECT_EQ(fourth.error().Message(), "agent: restarting into the updated binary");
  ExpectRolledBack("rolled back 1.2.0");
  EXPECT_THAT(logs.Text(), HasSubstr("updated version keeps failing to start: rolling back"));

  // startUpdates hands the restart on before anything else starts.
  State st;
  // Three starts on record make the coming one the fourth, so startUpdates has to return the
  // restart and leave onConnected unset.
  st.trial = Trial{"1.2.0", "1.1.0", now(), 3};
  ASSERT_TRUE(st.Save(slot.stateDir).ok());
  std::function<void(const std::string&)> onConnected;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Error err = startUpdates(ctx, *u, onConnected, {[] { return true; }, {}, cancel});
  EXPECT_TRUE(Is(err, kRestart));
  EXPECT_FALSE(onConnected);
}

// Either signal alone, the flag or the environment variable, means this start is already on
// record. Counting it again would use up the three allowed starts too early, yet the trial must
// still be returned so that it can be watched.
TEST_F(TrialTest, StartsCountedElsewhereAreNotCountedAgain) {
  auto u = MakeUpdater("1.2.0");
  startCounted = true;
  EXPECT_NE(u->startTrial(Context::Background()).value(), nullptr);
  startCounted = false;
  ::setenv("CORVANE_AGENT_INSTALLED", "1", 1);
  EXPECT_NE(u->startTrial(Context::Background()).value(), nullptr);
  EXPECT_EQ(Load().trial->Starts, 0);
  // Another version's trial is none of this build's business.
  EXPECT_EQ(MakeUpdater("1.1.0")->startTrial(Context::Background()).value(), nullptr);
}

TEST_F(TrialTest, ConnectingInTimeConfirms) {
  auto u = MakeUpdater("1.2.0");
  // The scripted sleep would return at once and use up the trial window before onConnected could
  // be called.
  u->seams.sleep = Seams::Defaults().sleep;  // waits until confirmed
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::function<void(const std::string&)> onConnected;
  bool restarted = false;
  u->settings.UpdateURL = "";  // the trial only
  ASSERT_TRUE(startUpdates(ctx, *u, onConnected, {[] { return true; }, {}, [&](Error) { restarted = true; }}).ok());
  ASSERT_TRUE(onConnected);
  onConnected("device-1");
  // The agent can connect more than once in a run, so a repeated call must be harmless.
  onConnected("device-1");
  // The context is still live here, so it is the confirmation that lets the trial's thread finish.
  // Waiting for it also makes the plain bool restarted sound to read.
  u->wait();
  EXPECT_FALSE(restarted);
  State st = Load();
  EXPECT_FALSE(st.trial);
  EXPECT_EQ(st.LastResult, "confirmed 1.2.0");
  EXPECT_EQ(ReadAll(slot.Binary()), FakeAgent("1.2.0"));
  EXPECT_THAT(logs.Text(), HasSubstr("update confirmed: connected to the edge"));
  cancel();
}

TEST_F(TrialTest, NotConnectingWithinFiveMinutesRollsBack) {
  auto u = MakeUpdater("1.2.0");
  auto t = u->startTrial(Context::Background()).value();
  int restarts = 0;
  // Runs on the test's own thread: the scripted sleep completes immediately and moves the clock by
  // the whole window, with no connection in between.
  t->watch([&] { ++restarts; });
  EXPECT_THAT(sleeps, ElementsAre(kTrialWindow));
  EXPECT_EQ(kTrialWindow, 5min);
  EXPECT_EQ(restarts, 1);
  ExpectRolledBack("rolled back 1.2.0");
  EXPECT_THAT(logs.Text(), HasSubstr("updated version did not connect in time: rolling back"));
  EXPECT_THAT(logs.Text(), HasSubstr("window=5m0s"));
}

// What a kill at each step of a rollback would leave: the version still on
// trial with the old slot, or the restored slot with the version skipped;
// never the restored slot with nothing on record, which would install the
// failing release again at the next check.
TEST_F(TrialTest, ARollbackIsSafeToKillAtAnyStep) {
  std::map<std::string, State> seen;
  std::map<std::string, std::string> running;
  // Called by the rollback after each of its steps. It reads the saved state and the slot from
  // disk, which is exactly what a process started after a kill at that point would find.
  auto record = [&](std::string_view step) {
    seen[std::string(step)] = Load();
    running[std::string(step)] = ReadAll(slot.Binary());
  };
  auto check = [&](const std::string& how) {
    SCOPED_TRACE(how);
    ASSERT_EQ(seen.size(), 2u);
    // The bad mark is saved while the trial is still on record and the slot still holds 1.2.0. A
    // kill here leaves the trial in place, so a later start can roll back again.
    const State& before = seen["bad version recorded"];
    EXPECT_TRUE(before.IsBad("1.2.0", now()));
    EXPECT_TRUE(before.InTrial("1.2.0"));
    EXPECT_EQ(running["bad version recorded"], FakeAgent("1.2.0"));
    // By the time 1.1.0 is back in the slot the mark is already saved, so the next check skips
    // 1.2.0 instead of installing it again.
    const State& after = seen["slot rolled back"];
    EXPECT_TRUE(after.IsBad("1.2.0", now()));
    EXPECT_EQ(running["slot rolled back"], FakeAgent("1.1.0"));
  };

  auto u = MakeUpdater("1.2.0");
  u->seams.step = record;
  auto t = u->startTrial(Context::Background()).value();
  t->watch([] {});
  check("the trial's window ran out");
  ExpectRolledBack("rolled back 1.2.0");

  PutOnTrial(3);
  seen.clear();
  // The second way into a rollback, counting a start from outside an updater, has to pass through
  // the same steps in the same order.
  EXPECT_TRUE(Is(countSlotStart(slot.Binary(), "1.2.0", now(), record), kRestart));
  check("too many starts");
  ExpectRolledBack("rolled back 1.2.0 (too many starts)");
}

TEST_F(TrialTest, TheRunEndingFirstLeavesTheTrial) {
  auto u = MakeUpdater("1.2.0");
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto t = u->startTrial(ctx).value();
  // Cancelled before watch begins, so its sleep reports the context's end. A run that was stopped
  // says nothing about the new version, so neither the trial nor the slot may change.
  cancel();
  t->watch([] { ADD_FAILURE() << "restarted"; });
  EXPECT_TRUE(Load().InTrial("1.2.0"));
  EXPECT_EQ(ReadAll(slot.Binary()), FakeAgent("1.2.0"));
}

TEST_F(TrialTest, ServiceStartsAreCountedBeforeTheRun) {
  // A binary outside the slot is ignored without error, and the flag stays false, so nothing
  // claims that this start was counted.
  EXPECT_TRUE(countSlotStart((dir / "elsewhere" / "agent").string(), "1.2.0", now()).ok());
  EXPECT_FALSE(startCounted);
  EXPECT_TRUE(countSlotStart(slot.Binary(), "1.1.0", now()).ok());  // not on trial
  for (int start = 1; start <= 3; ++start) {
    EXPECT_TRUE(countSlotStart(slot.Binary(), "1.2.0", now()).ok());
    EXPECT_EQ(Load().trial->Starts, start);
  }
  EXPECT_TRUE(startCounted);
  Error err = countSlotStart(slot.Binary(), "1.2.0", now());
  EXPECT_TRUE(Is(err, kRestart));
  EXPECT_EQ(err.Message(), "agent: restarting into the updated binary: version 1.2.0 kept failing to start and was "
                           "rolled back");
  ExpectRolledBack("rolled back 1.2.0 (too many starts)");
}

// With no previous executable the rollback cannot finish. The error still matches kRestart but
// also names the cause, and the bad mark, saved before the slot is touched, remains.
TEST_F(TrialTest, AFailedRollbackIsReported) {
  fs::remove(slot.Previous());
  State st;
  st.trial = Trial{"1.2.0", "1.1.0", now(), 3};
  ASSERT_TRUE(st.Save(slot.stateDir).ok());
  Error err = countSlotStart(slot.Binary(), "1.2.0", now());
  EXPECT_TRUE(Is(err, kRestart));
  EXPECT_EQ(err.Message(), "agent: restarting into the updated binary: rolling back 1.2.0 failed: update: no previous "
                           "binary to restore in " + slot.Dir);
  EXPECT_TRUE(Load().IsBad("1.2.0", now()));
  EXPECT_EQ(ReadAll(slot.Binary()), FakeAgent("1.2.0"));  // the only executable stays
}

TEST(Restart, TheErrorReadsAsTheSentinel) {
  Error err = newRestartError();
  EXPECT_TRUE(Is(err, kRestart));
  EXPECT_EQ(As<restartError>(err)->Restart(), kRestart);
  auto [run, cancel] = WithCancel(Context::Background());
  EXPECT_TRUE(restarting(Context::Background(), run).ok());
  // The cause given to cancel is what separates a restart from an ordinary end of the run.
  cancel(kRestart);
  EXPECT_TRUE(Is(restarting(Context::Background(), run), kRestart));
  auto [outer, stop] = WithCancel(Context::Background());
  stop();
  // The run was already cancelled with kRestart, yet the outer context's end takes precedence, so
  // an agent told to stop does not come back as a restart.
  EXPECT_TRUE(restarting(outer, run).ok());  // a stopped run is a stop
}

// Only check and install outcomes map to a code, and only "installed" carries a version. Trial
// outcomes such as "confirmed 1.2.0" give an empty pair.
TEST(UpdateResult, MapsTheRecordedOutcome) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(updateResult("up to date"), (P{"up_to_date", ""}));
  EXPECT_EQ(updateResult("installed 1.2.0"), (P{"installed", "1.2.0"}));
  EXPECT_EQ(updateResult("check failed: x"), (P{"check_failed", ""}));
  EXPECT_EQ(updateResult("install failed: x"), (P{"install_failed", ""}));
  EXPECT_EQ(updateResult("confirmed 1.2.0"), (P{}));
  EXPECT_EQ(updateResult("rolled back 1.2.0 (too many starts)"), (P{}));
}

TEST(Drain, WaitsForOpenStreamsUpToALimit) {
  std::atomic<int64_t> clock{0};
  Seams seams = Seams::Defaults();
  std::vector<Duration> sleeps;
  seams.now = [&] { return Time::FromUnixNanos(clock.load()); };
  seams.sleep = [&](const Context&, Duration d) {
    sleeps.push_back(d);
    clock += d.count();
    return true;
  };
  LogCapture logs;
  bool paused = false;
  int64_t open = 3;
  Drainable agent{[&](bool p) { paused = p; }, [&] { return open; }};
  drainForRestart(Context::Background(), agent, logs.Logger(), seams);
  EXPECT_TRUE(paused);
  // The stream count never falls, so the drain runs to its limit: 30 s divided by 200 ms is 150
  // waits. It then goes ahead and logs the 3 streams left.
  EXPECT_EQ(sleeps.size(), 150u);  // every 200 ms for 30 s
  EXPECT_EQ(sleeps.front(), 200ms);
  EXPECT_THAT(logs.Text(), HasSubstr("msg=\"restarting with streams still open\" streams=3"));

  sleeps.clear();
  int polls = 0;
  // The first three polls report an open stream and the fourth none, hence three waits. The clock
  // already stands at 30 s from the drain above, so the limit has to be measured from the start of
  // each call.
  Drainable emptying{[](bool) {}, [&] { return ++polls < 4 ? int64_t{1} : int64_t{0}; }};
  drainForRestart(Context::Background(), emptying, logs.Logger(), seams);
  EXPECT_EQ(sleeps.size(), 3u);
}

// Checks the real random sources that the other tests replace. Both ranges include the lower end
// and exclude the upper; many draws make a wrong bound likely to show.
TEST(Seams, DefaultsDrawFromTheirRanges) {
  Seams s = Seams::Defaults();
  for (int i = 0; i < 2000; ++i) {
    Duration first = s.firstCheckDelay();
    EXPECT_GE(first, 60s);
    EXPECT_LT(first, 600s);
    Duration r = s.randomBelow(30s);
    EXPECT_GE(r, 0s);
    EXPECT_LT(r, 30s);
  }
  // An empty range has no value below its end, so zero is answered as a special case.
  EXPECT_EQ(s.randomBelow(0s), 0s);
}

}  // namespace
}  // namespace corvane::update
