/*
 * Checks the install slot, a directory beside the state directory that holds the agent's
 * executable, the one it replaced and their signed records, and then the update.json state that
 * tracks a version on trial. The fixture prepares a slot in a temporary directory and makes a
 * signing key. A test stages a file inside the slot, signs a release for the same content and
 * hands both to Install; Verify then matches executable to record, and Rollback goes back one
 * step. The state tests pass in fixed times, so expiry can be checked to the nanosecond.
 */
#include "update/slot.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/file.h"
#include "update/client.h"
#include "update/state.h"
#include "update_test_util.h"

namespace corvane::update {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using namespace testing;
using namespace std::chrono_literals;

// Most contents are plain text such as "v1", which could not run. That is enough because Install
// and Verify work on the file's bytes; running the candidate is left to Preflight, which callers
// do before Install.
class SlotTest : public ::testing::Test {
 protected:
  // Declared before slot, whose initializer reads it; members are initialized in this order.
  TempDir dir;
  Slot slot = Slot::For((dir / "state").string());
  Key key = Key::New();

  // For only works out paths. Prepare makes the directory, so it has to succeed before a test
  // writes into the slot.
  void SetUp() override { ASSERT_TRUE(slot.Prepare().ok()); }

  // Lists dot files and directories too, so a stray temporary file shows up in a comparison. The
  // iteration order is unspecified, hence the unordered matchers.
  std::vector<std::string> Entries() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(slot.Dir)) out.push_back(e.path().filename().string());
    return out;
  }
  // A new executable in the slot, as a download leaves it.
  std::string Staged(const std::string& content) {
    // Staged inside the slot because Install renames the file into place, and a rename cannot
    // cross file systems.
    std::string p = newTempPath(slot.Dir, ".download-");
    WriteExecutable(p, content);
    return p;
  }
  // The manifest describes this exact content, so a test must pass the same string to Staged for
  // Verify to succeed afterwards.
  std::string Release(const std::string& version, const std::string& content) {
    return Signed(devrelease::EncodeManifest(MakeManifest(version, "https://u.example/a", content, Now())), key);
  }
};

TEST_F(SlotTest, LivesBesideTheStateDirectory) {
  // The trailing slash goes before the suffix is added; otherwise the slot would be "-bin" inside
  // the state directory.
  EXPECT_EQ(Slot::For("/var/lib/corvane/").Dir, "/var/lib/corvane-bin");
  EXPECT_EQ(Slot::For("/var/lib/x/../corvane").stateDir, "/var/lib/corvane");
  // A relative path is fixed against the current directory at once, so the slot does not move if
  // the process changes directory later.
  EXPECT_EQ(Slot::For("rel").Dir, (fs::current_path() / "rel").string() + "-bin");
  EXPECT_EQ(slot.Binary(), slot.Dir + "/agent");
  auto info = Stat(slot.Dir);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Perm(), 0700u);

  // An existing slot gets its bits back; a link in its place is refused.
  fs::permissions(slot.Dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec);
  // The bits set above are 0741; group read and others' search both have to go.
  ASSERT_TRUE(slot.Prepare().ok());
  EXPECT_EQ(Stat(slot.Dir)->Perm(), 0700u);
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "linked-bin");
  // The link sits exactly where the slot for "linked" would be. Only the start of the message is
  // compared, as the system's own error text follows "open ".
  EXPECT_THAT(Slot::For((dir / "linked").string()).Prepare().Message(),
              ::testing::StartsWith("update: restrict " + (dir / "linked-bin").string() + ": open "));
}

TEST_F(SlotTest, PrepareKeepsTheServicesSlotRunnable) {
  // What `agent service install` made: root's, searchable by the unit's user.
  fs::permissions(slot.Dir, static_cast<fs::perms>(0755));
  ASSERT_TRUE(slot.Prepare().ok());
  // Mode 0755 survives only when Prepare runs as root; under another account the slot is closed to
  // 0700. The expected value therefore depends on who runs the test.
  EXPECT_EQ(Stat(slot.Dir)->Perm(), ::geteuid() == 0 ? 0755u : 0700u);
  // Writable by others is never kept.
  fs::permissions(slot.Dir, static_cast<fs::perms>(0775));
  // Group write makes the difference: 0775 falls to 0700 even for root, not back to 0755.
  ASSERT_TRUE(slot.Prepare().ok());
  EXPECT_EQ(Stat(slot.Dir)->Perm(), 0700u);
}

TEST_F(SlotTest, PrepareRemovesWhatAnInstallCutShortLeft) {
  const fs::path d = slot.Dir;
  WriteExecutable(slot.Binary(), "current");
  WriteAll(slot.release(), "{}");
  const std::vector<std::string> leftovers = {".download-0123456789abcdef", ".install-0123456789abcdef",
                                              "agent-release.json.new", ".agent-release.json.new.tmp-42"};
  for (const auto& name : leftovers) WriteAll(d / name, "partial");
  WriteAll(d / ".download-fedcba9876543210", "still downloading");
  // The times are set after the writes, since writing a file would make it young again. Two
  // minutes is old enough to be removed, while the file just written is not.
  const auto old = fs::file_time_type::clock::now() - 2min;
  for (const auto& name : leftovers) fs::last_write_time(d / name, old);
  // Its name and age both match a leftover's, so only being a directory saves it.
  fs::create_directory(d / ".download-dir");
  fs::last_write_time(d / ".download-dir", old);

  ASSERT_TRUE(slot.Prepare().ok());
  // A young one may be an install in progress; a directory is none of ours.
  EXPECT_THAT(Entries(), UnorderedElementsAre("agent", "agent-release.json", ".download-fedcba9876543210",
                                              ".download-dir"));
  EXPECT_EQ(ReadAll(slot.Binary()), "current");
}

// The service's slot once systemd has started it: a link to the service
// account's directory in "private", written by an administrator's command.
TEST(ServiceSlot, AnAdministratorsInstallLeavesEverythingTheServices) {
  if (::geteuid() != 0) GTEST_SKIP() << "the layout is root's; needs root to make it";
  TempDir dir;
  // An arbitrary number: chown takes numeric ids, so no such account needs to exist.
  constexpr uid_t kService = 61234;
  fs::create_directories(dir / "private" / "state-bin");
  fs::permissions(dir / "private", fs::perms::owner_all);
  ASSERT_EQ(::chown((dir / "private" / "state-bin").c_str(), kService, kService), 0);
  // A relative target is resolved from the link's own directory, so this leads to
  // dir/private/state-bin. The link's name is the one Slot::For derives from "state".
  fs::create_directory_symlink("private/state-bin", dir / "state-bin");
  Slot slot = Slot::For((dir / "state").string());

  ASSERT_TRUE(slot.Prepare().ok());
  TempDir src;
  WriteExecutable(src / "agent", FakeAgent("1.1.0"));
  ASSERT_TRUE(slot.InstallUnsigned((src / "agent").string()).ok());
  // The same order as a real update: stage, run the candidate once, then install it with its
  // signed record.
  const std::string staged = newTempPath(slot.Dir, ".download-");
  WriteExecutable(staged, FakeAgent("1.2.0"));
  ASSERT_TRUE(Preflight(Context::Background(), staged, "1.2.0").ok());
  const Key key = Key::New();
  ASSERT_TRUE(slot.Install(staged, Signed(devrelease::EncodeManifest(MakeManifest("1.2.0", "https://u.example/a",
                                                                                  FakeAgent("1.2.0"), Now())),
                                          key))
                  .ok());

  // Looks at the real directory, not through the link, to show that work done as root changed
  // neither its owner nor its mode.
  auto real = Lstat((dir / "private" / "state-bin").string());
  EXPECT_EQ(real->uid, kService);
  EXPECT_EQ(real->Perm(), 0700u);
  // Root created these files, so without a change of owner they would show uid 0 here. The loop
  // covers whatever is left in the slot, not just the executables.
  for (const auto& e : fs::directory_iterator(dir / "private" / "state-bin")) {
    auto info = Lstat(e.path().string());
    EXPECT_EQ(info->uid, kService) << e.path();
    EXPECT_EQ(info->gid, kService) << e.path();
  }
  EXPECT_EQ(ReadAll(slot.Binary()), FakeAgent("1.2.0"));
  EXPECT_EQ(ReadAll(slot.Previous()), FakeAgent("1.1.0"));
}

TEST_F(SlotTest, PreflightRunsOnlyAnExecutableNoOtherAccountMayChange) {
  const std::string staged = Staged(FakeAgent("1.2.0"));
  ASSERT_TRUE(Preflight(Context::Background(), staged, "1.2.0").ok());
  // One added bit is enough to refuse a file that passed a moment ago. It is removed again below
  // so that the next refusal can only come from the owner.
  fs::permissions(staged, fs::perms::group_write, fs::perm_options::add);
  EXPECT_EQ(Preflight(Context::Background(), staged, "1.2.0").Message(),
            "update: new binary does not run: " + staged + " may be changed by another account");
  fs::permissions(staged, fs::perms::group_write, fs::perm_options::remove);
  // Only root can give a file away, so the check on a foreign owner is limited to root.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(staged.c_str(), 61234, 61234), 0);
    EXPECT_EQ(Preflight(Context::Background(), staged, "1.2.0").Message(),
              "update: new binary does not run: " + staged + " may be changed by another account");
  }
  const std::string link = slot.Dir + "/.download-link";
  // The target would pass by itself; it is the link that is refused, since it could be pointed
  // elsewhere after the check.
  fs::create_symlink(Staged(FakeAgent("1.2.0")), link);
  EXPECT_THAT(Preflight(Context::Background(), link, "1.2.0").Message(),
              HasSubstr("is not a regular file"));
}

// The reverse of Slot::For: the executable must be named "agent" in a directory ending in "-bin",
// and the state directory is that path without the suffix. Anything else gives nullopt, including
// the previous executable.
TEST(SlotStateDir, KnowsSlotExecutables) {
  EXPECT_EQ(SlotStateDir("/var/lib/corvane-bin/agent"), "/var/lib/corvane");
  // Suffix and file name match in any case, but the part that is returned keeps its own spelling.
  EXPECT_EQ(SlotStateDir("/var/lib/Corvane-BIN/AGENT"), "/var/lib/Corvane");
  EXPECT_EQ(SlotStateDir("/usr/local/bin/agent"), std::nullopt);
  EXPECT_EQ(SlotStateDir("/var/lib/corvane-bin/agent-previous"), std::nullopt);
  EXPECT_EQ(SlotStateDir("agent"), std::nullopt);
  // Removing the suffix from "/-bin" leaves just the root, which must come back as "/" and not as
  // an empty path.
  EXPECT_EQ(SlotStateDir("/-bin/agent"), "/");
}

TEST_F(SlotTest, InstallUnsignedLeavesOnlyTheNewCopy) {
  WriteExecutable(slot.Binary(), "old");
  WriteExecutable(slot.Previous(), "older");
  WriteAll(slot.release(), "{}");
  WriteAll(fs::path(slot.Dir) / ".download-stray", "x");
  // Nested, so clearing the slot has to remove directories with their contents.
  fs::create_directories(fs::path(slot.Dir) / "junk" / "deep");
  TempDir src;
  WriteExecutable(src / "agent", "new copy");

  ASSERT_TRUE(slot.InstallUnsigned((src / "agent").string()).ok());
  // The old record has to go as well: it describes other bytes, and Verify would report a mismatch
  // for the new copy.
  EXPECT_THAT(Entries(), UnorderedElementsAre("agent", ".install.lock"));
  EXPECT_EQ(ReadAll(slot.Binary()), "new copy");
  EXPECT_EQ(fs::status(slot.Binary()).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  // An unsigned copy has no record, and callers can tell that from a bad signature by the
  // not-exist error.
  EXPECT_TRUE(IsNotExist(slot.Verify({key.pub}).error()));
}

TEST_F(SlotTest, InstallKeepsOnlyTheLatestPrevious) {
  WriteExecutable(slot.Binary(), "v1");
  // Both envelopes are kept so the records on disk can be compared byte for byte.
  const std::string r2 = Release("1.2.0", "v2"), r3 = Release("1.3.0", "v3");
  ASSERT_TRUE(slot.Install(Staged("v2"), r2).ok());
  EXPECT_EQ(ReadAll(slot.Binary()), "v2");
  EXPECT_EQ(ReadAll(slot.release()), r2);
  EXPECT_EQ(ReadAll(slot.Previous()), "v1");
  EXPECT_EQ(slot.Verify({key.pub}).value(), "1.2.0");

  ASSERT_TRUE(slot.Install(Staged("v3"), r3).ok());
  EXPECT_EQ(ReadAll(slot.Binary()), "v3");
  EXPECT_EQ(ReadAll(slot.Previous()), "v2");
  // The record moves aside together with its executable, so a rollback to v2 would still verify.
  // v1 is gone, as only one step back is kept.
  EXPECT_EQ(ReadAll(slot.prevRelease()), r2);
  EXPECT_THAT(Entries(), UnorderedElementsAre("agent", "agent-previous", "agent-release.json",
                                              "agent-previous-release.json"));
}

TEST_F(SlotTest, FailedInstallLeavesTheSlotAsItWas) {
  WriteExecutable(slot.Binary(), "v1");
  const std::string r1 = Release("1.1.0", "v1");
  WriteAll(slot.release(), r1);
  // The staged file does not exist, so the rename fails. The current executable must keep its name
  // and record, with no previous copy left behind.
  Error err = slot.Install((fs::path(slot.Dir) / "no-such-download").string(), Release("1.2.0", "v2"));
  EXPECT_THAT(err.Message(), HasSubstr("update: install: rename "));
  EXPECT_EQ(ReadAll(slot.Binary()), "v1");
  EXPECT_EQ(ReadAll(slot.release()), r1);
  EXPECT_THAT(Entries(), UnorderedElementsAre("agent", "agent-release.json"));
}

TEST_F(SlotTest, RollbackRestoresThePreviousExecutableAndRecord) {
  WriteExecutable(slot.Binary(), "v1");
  const std::string r1 = Release("1.1.0", "v1");
  WriteAll(slot.release(), r1);
  ASSERT_TRUE(slot.Install(Staged("v2"), Release("1.2.0", "v2")).ok());
  // Install set v1 and r1 aside as a pair; Rollback brings both back and drops v2 with its record.
  ASSERT_TRUE(slot.Rollback().ok());
  EXPECT_EQ(ReadAll(slot.Binary()), "v1");
  EXPECT_EQ(ReadAll(slot.release()), r1);
  EXPECT_EQ(slot.Verify({key.pub}).value(), "1.1.0");
  // A running executable can go at once here; none is left aside.
  EXPECT_THAT(Entries(), UnorderedElementsAre("agent", "agent-release.json"));

  // Nothing to go back to: the current executable stays.
  Error none = slot.Rollback();
  EXPECT_THAT(none.Message(), HasSubstr("update: no previous binary to restore"));
  EXPECT_EQ(ReadAll(slot.Binary()), "v1");
}

TEST_F(SlotTest, RollbackAfterAnUnsignedPreviousDropsTheRecord) {
  WriteExecutable(slot.Binary(), "v1");
  // v1 was put there without a record, so there is none to set aside. After the rollback, 1.2.0's
  // record must not stay beside v1, which it does not describe.
  ASSERT_TRUE(slot.Install(Staged("v2"), Release("1.2.0", "v2")).ok());
  ASSERT_TRUE(slot.Rollback().ok());
  EXPECT_EQ(ReadAll(slot.Binary()), "v1");
  EXPECT_THAT(Entries(), ElementsAre("agent"));
}

TEST_F(SlotTest, VerifyMatchesTheExecutableToItsRecord) {
  WriteExecutable(slot.Binary(), "v2");
  WriteAll(slot.release(), Release("1.2.0", "v2"));
  EXPECT_EQ(slot.Verify({key.pub}).value(), "1.2.0");
  // Executable and record still agree here, but the record was signed with a key outside the given
  // set.
  EXPECT_EQ(slot.Verify({Key::New().pub}).error(), kBadSignature);

  WriteExecutable(slot.Binary(), "v2 by hand");
  EXPECT_EQ(slot.Verify({key.pub}).error().Message(),
            "update: " + slot.Binary() + " does not match its signed release 1.2.0");

  // Re-signs the manifest with its only entry filed under another platform. The executable still
  // holds the wrong bytes from above, so the message also shows that the platform is looked up
  // before the content is compared.
  Manifest other = MakeManifest("1.2.0", "https://u.example/a", "v2", Now());
  other.Platforms = {{"windows/amd64", other.Platforms.begin()->second}};
  WriteAll(slot.release(), Signed(devrelease::EncodeManifest(other), key));
  EXPECT_EQ(slot.Verify({key.pub}).error().Message(), "update: release 1.2.0 has no " + Platform() + " binary");
}

TEST_F(SlotTest, PreflightRunsTheNewExecutableOnce) {
  struct Case {
    const char* name;
    std::string script;
    std::string err;  // empty: passes
  };
  // A leading "v" is ignored, but a pre-release does not count as its release. Exit status 0 is
  // not enough either: the output must name the agent and the version. The ELF literal is split
  // because "E" is a hex digit and would otherwise join the \x7f escape.
  const std::vector<Case> cases = {
      {"the right version", FakeAgent("1.2.0"), ""},
      {"with a v", FakeAgent("v1.2.0"), ""},
      {"a pre-release of it", FakeAgent("1.2.0-rc.1"),
       "update: new binary reports \"agent 1.2.0-rc.1 (test)\", want version 1.2.0"},
      {"nothing", "#!/bin/sh\nexit 0\n", "update: new binary reports \"\", want version 1.2.0"},
      {"another program", "#!/bin/sh\necho 'tool 1.2.0'\n", "update: new binary reports \"tool 1.2.0\", want version 1.2.0"},
      {"a crash", "#!/bin/sh\nexit 2\n", "update: new binary does not run: exit status 2"},
      {"not a program", "\x7f" "ELF garbage", "update: new binary does not run: fork/exec "},
  };
  for (const auto& c : cases) {
    const std::string exe = Staged(c.script);
    Error err = Preflight(Context::Background(), exe, "1.2.0");
    if (c.err.empty()) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.Message();
    } else {
      EXPECT_THAT(err.Message(), ::testing::StartsWith(c.err)) << c.name;
    }
  }
  // Canceled before the call, so the test does not wait for the sleep. With exec the shell becomes
  // the sleep, leaving no separate child to outlive it.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(Preflight(ctx, Staged("#!/bin/sh\nexec sleep 60\n"), "1.2.0").Message(),
            "update: new binary does not run: context canceled");
}

// update.json

TEST(State, RoundTripsInItsFileForm) {
  TempDir dir;
  // A missing update.json is a normal first start: it gives an empty state, not an error.
  EXPECT_EQ(LoadState(dir.str()).value(), State{});
  State st;
  // 1800000000 is 2027-01-15T08:00:00Z. The bad entry adds 86400 seconds, one day, and the last
  // check adds 100 seconds, giving 08:01:40.
  st.trial = Trial{"1.2.0", "1.1.0", Time::FromUnix(1800000000), 2};
  st.Bad["1.1.5"] = Time::FromUnix(1800086400);
  st.LastCheck = Time::FromUnix(1800000100);
  st.LastResult = "installed 1.2.0";
  ASSERT_TRUE(st.Save(dir.str()).ok());
  EXPECT_EQ(ReadAll(dir / "update.json"), R"({
  "trial": {
    "version": "1.2.0",
    "from": "1.1.0",
    "installed_at": "2027-01-15T08:00:00Z",
    "starts": 2
  },
  "bad": {
    "1.1.5": "2027-01-16T08:00:00Z"
  },
  "last_check": "2027-01-15T08:01:40Z",
  "last_result": "installed 1.2.0"
}
)");
  EXPECT_EQ(Stat((dir / "update.json").string())->Perm(), 0600u);
  EXPECT_EQ(LoadState(dir.str()).value(), st);

  // Empty fields are left out, so saving a default state also wipes what the file held before.
  ASSERT_TRUE(State{}.Save(dir.str()).ok());
  EXPECT_EQ(ReadAll(dir / "update.json"), "{}\n");

  // Valid JSON of the wrong shape is an error that names the key; it is not taken for an empty
  // state.
  WriteAll(dir / "update.json", R"({"trial": 5})");
  EXPECT_EQ(LoadState(dir.str()).error().Message(),
            "update: update.json: \"trial\": want an object, got number");
}

TEST(State, BadVersionsAreSkippedForADay) {
  const Time noon = *ParseRFC3339("2027-03-01T12:00:00Z");
  State st;
  // The stored time is when the skip ends, not when the version failed.
  st.Bad["0.9.0"] = noon - 1h;  // ran out
  st.Bad["1.1.0"] = noon + 1h;
  st.trial = Trial{"1.2.0", "1.1.0", noon, 1};
  // Does three things at once: ends the trial of 1.2.0, drops entries that have run out, and skips
  // 1.2.0 until noon the next day.
  st.MarkBad("1.2.0", noon);
  EXPECT_FALSE(st.trial);
  EXPECT_EQ(st.Bad.count("0.9.0"), 0u);
  EXPECT_EQ(st.Bad.count("1.1.0"), 1u);
  EXPECT_TRUE(st.IsBad("v1.2.0", noon));
  // The end is exclusive: one nanosecond before the 24 hours are up the version is still skipped,
  // and at 24 hours it may be tried again.
  EXPECT_TRUE(st.IsBad("1.2.0", noon + 24h - 1ns));
  EXPECT_FALSE(st.IsBad("1.2.0", noon + 24h));
  EXPECT_FALSE(st.IsBad("1.2.1", noon));
}

TEST(State, CountsStartsOfTheTrial) {
  State st;
  st.trial = Trial{"1.2.0", "1.1.0", Time(), 0};
  EXPECT_TRUE(st.InTrial("v1.2.0"));
  EXPECT_FALSE(st.InTrial("1.1.0"));
  // The count goes up before it is judged: starts 1, 2 and 3 return false and the fourth returns
  // true, leaving Starts at 4.
  EXPECT_FALSE(st.CountStart());
  EXPECT_FALSE(st.CountStart());
  EXPECT_FALSE(st.CountStart());
  EXPECT_TRUE(st.CountStart());
  EXPECT_EQ(st.trial->Starts, 4);
}

}  // namespace
}  // namespace corvane::update
