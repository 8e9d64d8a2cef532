/*
 * Tests how a control group and its shared directory are named, created and filled, from the flags
 * down to real files. The setUpControl tests pass in a function that records command lines, so no
 * account on the machine is changed, and compare the record with the expected list. The RunCommand
 * test starts a real shell, and the fixture at the end works on real directories, which needs
 * root. One test changes SUDO_USER and another the umask; both belong to the whole process, so
 * later tests would see what is left in them.
 */
#include "service/control_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/file.h"
#include "platform/command.h"
#include "platform/control_dir.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace corvane::service {
namespace {

TEST(ValidGroupName, PerSystemRules) {
  struct Case {
    const char* os;
    std::string name;
    bool ok;
  };
  // The length rows sit on each side of a limit: 64 characters pass and 65 fail on Windows, 32
  // pass and 33 fail on Linux. A space is fine on Windows but not on Linux, which also refuses a
  // leading digit or hyphen and bytes outside ASCII.
  const Case cases[] = {
      {"windows", std::string(64, 'G'), true},
      {"windows", std::string(65, 'G'), false},
      {"windows", "Corvane Users", true},
      {"windows", "corvane@home", false},
      {"windows", "c:users", false},
      {"windows", "a*b", false},
      {"windows", "a\nb", false},
      {"windows", "", false},
      {"linux", "corvane-users", true},
      {"linux", "_corvane.users2", true},
      {"linux", "1users", false},
      {"linux", "-users", false},
      {"linux", std::string(32, 'g'), true},
      {"linux", std::string(33, 'g'), false},
      {"linux", "corvane users", false},
      {"linux", "gr\xc3\xbcppe", false},
      {"linux", "", false},
      {"darwin", "corvane", true},
  };
  for (const auto& c : cases) EXPECT_EQ(validGroupName(c.os, c.name), c.ok) << c.os << " " << c.name;
}

TEST(ControlUsers, SplitsTrimsAndFallsBackToTheSudoUser) {
  ::unsetenv("SUDO_USER");
  // Splitting at the commas gives " alice", " ", "bob " and an empty end; trimming leaves two
  // names and the blank pieces are dropped.
  EXPECT_THAT(controlUsers(" alice, ,bob ,", "linux"), ElementsAre("alice", "bob"));
  EXPECT_TRUE(controlUsers("", "linux").empty());
  ::setenv("SUDO_USER", "carol", 1);
  // The list is empty, so the user who called sudo stands in for it; the next line shows that a
  // given name replaces this fallback rather than joining it.
  EXPECT_THAT(controlUsers("", "linux"), ElementsAre("carol"));
  EXPECT_THAT(controlUsers("dave", "linux"), ElementsAre("dave"));
  // SUDO_USER is still carol here, so the empty result shows that Windows does not consult it.
  EXPECT_TRUE(controlUsers("", "windows").empty());
  ::setenv("SUDO_USER", "root", 1);
  // A list of nothing but blanks counts as empty and reaches the fallback, which passes over root.
  EXPECT_TRUE(controlUsers(" , ", "linux").empty());
  ::unsetenv("SUDO_USER");
}

TEST(ControlFlags, DefaultsPerSystemAndWhatWasGiven) {
  // The first element spells out std::pair so that the element type can be deduced; the bare
  // braces after it convert to that type.
  for (auto [os, group] : {std::pair{"linux", "corvane-users"}, {"windows", "CorvaneUsers"}, {"darwin", "corvane"}}) {
    std::ostringstream out;
    FlagSet fs("install", &out);
    ControlFlags f;
    std::string dir;
    bindControlFlags(fs, os, &f);
    // This flag is registered outside bindControlFlags, so flagsGiven is seen to report on the
    // whole set.
    fs.String(&dir, "control-dir", "");
    ASSERT_FALSE(fs.Parse({"-control-users", "alice,bob", "-control-dir", "/x"}));
    // The command line has no group flag, so this is the default that bindControlFlags stored for
    // the system. The same flag is missing from flagsGiven below, which tells a default from a
    // given value.
    EXPECT_EQ(f.group, group);
    EXPECT_EQ(f.users, "alice,bob");
    EXPECT_EQ(flagsGiven(fs), (std::set<std::string>{"control-users", "control-dir"}));
  }
}

// The tools setUpControl would run, in order, with the answers a test picks.
struct Recorder {
  // One entry per call, the arguments joined by single spaces; a call that fails is in here too.
  std::vector<std::string> lines;
  std::string failOn;  // a command line starting with this fails
  // The returned function holds a pointer to this Recorder, which must outlive it and not be moved
  // meanwhile.
  RunFunc Func() {
    return [this](const std::vector<std::string>& argv) -> Error {
      std::string line;
      for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
      lines.push_back(line);
      // rfind with position 0 can match at the start alone, which makes it a prefix test. An empty
      // failOn would be a prefix of every line, so it is ruled out first.
      if (!failOn.empty() && line.rfind(failOn, 0) == 0) return Error::New("exit status 9");
      return {};
    };
  }
};

TEST(SetUpControl, RunsTheSystemToolsInOrderAndStopsAtTheFirstFailure) {
  // The process id keeps parallel runs apart. Nothing creates this path beforehand, and the last
  // check of the test relies on that.
  const std::string dir = (fs::temp_directory_path() / ("ctl-none-" + std::to_string(::getpid()))).string();
  auto missing = [](const std::string&) { return false; };
  auto present = [](const std::string&) { return true; };
  struct Case {
    const char* os;
    std::vector<std::string> accounts;
    std::string service;
    std::vector<std::string> want;
  };
  // The service account joins the group after the listed accounts. The Windows row names corvane
  // both as an account and as the service, yet expects it to be added once. The darwin row has
  // nobody to add, so creating the group is its one command.
  const Case cases[] = {
      {"linux",
       {"alice"},
       "corvane",
       {"groupadd --system G", "usermod -a -G G alice", "usermod -a -G G corvane"}},
      {"windows",
       {"MACHINE\\alice", "corvane"},
       "corvane",
       {"net localgroup G /add /comment:Corvane users (may pause and limit sharing)",
        "net localgroup G MACHINE\\alice /add", "net localgroup G corvane /add"}},
      {"darwin",
       {},
       "",
       {"dseditgroup -o create -r Corvane users (may pause and limit sharing) G"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os);
    Recorder rec;
    // No expected command starts with this word, so every tool succeeds.
    rec.failOn = "never";
    // The directory step fails (no group G here), after every tool ran.
    Error err = setUpControl(missing, c.os, dir, "G", c.accounts, c.service, rec.Func());
    EXPECT_EQ(rec.lines, c.want);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr("control group: "));
  }

  Recorder existing;
  (void)setUpControl(present, "linux", dir, "G", {"alice"}, "", existing.Func());
  // The group is reported as present, so the create command is left out and the members are still
  // added.
  EXPECT_EQ(existing.lines, std::vector<std::string>{"usermod -a -G G alice"});

  Recorder createFails;
  createFails.failOn = "groupadd";
  Error err = setUpControl(missing, "linux", dir, "G", {"alice"}, "", createFails.Func());
  EXPECT_EQ(err.Message(), "create group G: exit status 9");
  // The failed groupadd is the one line: alice is not added to a group that could not be made.
  EXPECT_EQ(createFails.lines.size(), 1u);

  Recorder addFails;
  addFails.failOn = "usermod -a -G G alice";
  err = setUpControl(missing, "linux", dir, "G", {"alice", "bob"}, "", addFails.Func());
  EXPECT_EQ(err.Message(), "add alice to group G: exit status 9");
  // The two lines are groupadd and the failing usermod for alice; bob is not reached.
  EXPECT_EQ(addFails.lines.size(), 2u);
  EXPECT_FALSE(fs::exists(dir));
}

TEST(SetUpControl, RefusesBadNamesBeforeRunningAnything) {
  struct Case {
    const char* os;
    std::string group;
    std::vector<std::string> accounts;
    std::string service;
    std::string want;
  };
  // One bad name anywhere stops the whole setup: in the second row alice is valid, but nothing
  // runs for her either. A name such as "-o" would be read by the tool as an option. Windows
  // accepts one backslash between machine and account, as the test above shows, but not two. The
  // messages quote the name with escapes, so one backslash appears doubled.
  const Case cases[] = {
      {"linux", "1users", {}, "", "invalid group name \"1users\""},
      {"linux", "corvane-users", {"alice", "-o"}, "", "invalid user name \"-o\""},
      {"linux", "corvane-users", {"alice"}, "bad name", "invalid user name \"bad name\""},
      {"linux", "corvane-users", {"HOST\\alice"}, "", "invalid user name \"HOST\\\\alice\""},
      {"windows", "CorvaneUsers", {"MACHINE\\al*ce"}, "", "invalid user name \"MACHINE\\\\al*ce\""},
      {"windows", "CorvaneUsers", {"a\\b\\c"}, "", "invalid user name \"a\\\\b\\\\c\""},
      {"windows", "CorvaneUsers", {"who?"}, "", "invalid user name \"who?\""},
  };
  for (const auto& c : cases) {
    Recorder rec;
    Error err = setUpControl([](const std::string&) { return false; }, c.os, "/nonexistent/ctl", c.group,
                             c.accounts, c.service, rec.Func());
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_TRUE(rec.lines.empty()) << c.want;
  }
}

TEST(RunCommand, ReportsTheCommandLineTheCauseAndTheOutput) {
  EXPECT_FALSE(platform::RunCommand({"true"}));
  // The arguments are joined without quoting, and standard output and standard error both land in
  // the message, with the final newline cut off.
  EXPECT_EQ(platform::RunCommand({"sh", "-c", "echo out; echo oops >&2; exit 3"}).Message(),
            "sh -c echo out; echo oops >&2; exit 3: exit status 3: out\noops");
  // $$ is the shell's own process id, so the shell ends itself by a signal. It printed nothing,
  // which leaves the message ending in a colon and a space.
  EXPECT_EQ(platform::RunCommand({"sh", "-c", "kill -TERM $$"}).Message(), "sh -c kill -TERM $$: signal: Terminated: ");
  EXPECT_THAT(platform::RunCommand({"/nonexistent/tool", "x"}).Message(),
              HasSubstr("/nonexistent/tool x: exec: no such file or directory"));
  // Far more output than kept must not block the tool.
  EXPECT_FALSE(platform::RunCommand({"sh", "-c", "head -c 1000000 /dev/zero"}));
}

// The control directory itself needs root (ownership changes); as another
// user these checks are skipped.
class ControlDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // Process id and test name together give each test its own directory; the removal below clears
    // what an earlier process with the same id may have left.
    base_ = fs::temp_directory_path() / ("ctldir-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_);
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when base_ is still empty and there is nothing to
    // remove.
    if (!base_.empty()) fs::remove_all(base_);
  }
  fs::path base_;
};

TEST_F(ControlDirTest, CreatesOrReappliesRootGroupSetGid) {
  const fs::path dir = base_ / "control";
  ASSERT_FALSE(platform::SetupControlDir(dir.string(), "root"));
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  // 02770 is full access for owner and group, none for others, plus the set-group-ID bit, which on
  // Linux makes new files inherit the directory's group.
  EXPECT_EQ(st.st_mode & 07777, 02770u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(platform::DirGroupName(dir.string()), "root");

  // Installing again keeps the directory and what is in it, and re-applies
  // the mode.
  std::ofstream(dir / "pause.json") << "{}";
  // This clears the set-group-ID bit and opens the directory to others, so the second setup has
  // something to restore.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_FALSE(platform::SetupControlDir(dir.string(), "root"));
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02770u);
  EXPECT_TRUE(fs::exists(dir / "pause.json"));

  // Files written into it are the group's, whatever the umask.
  mode_t old = ::umask(077);
  Error err = writeControlFile(dir.string(), "status.json", "{}\n", false);
  ::umask(old);
  // Checked after the umask is put back, because a failed ASSERT leaves the test at once and would
  // leave 077 in force for later tests.
  ASSERT_FALSE(err);
  ASSERT_EQ(::lstat((dir / "status.json").c_str(), &st), 0);
  // With the umask of 077, a file merely created with mode 0660 would end up as 0600.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
}

TEST_F(ControlDirTest, NeverAdoptsALinkAFileOrAnOrdinaryUsersDirectory) {
  fs::create_directories(base_ / "elsewhere");
  fs::create_directory_symlink(base_ / "elsewhere", base_ / "link");
  std::ofstream(base_ / "file") << "x";
  fs::create_directories(base_ / "theirs");
  // chown takes any number, so no account with this id has to exist.
  ASSERT_EQ(::chown((base_ / "theirs").c_str(), 4321, 4321), 0);
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"link", (base_ / "link").string() + " is a link, junction or file; remove it and install again"},
      {"file", (base_ / "file").string() + " is a link, junction or file; remove it and install again"},
      {"theirs", (base_ / "theirs").string() +
                     " already exists and belongs to 4321, not to the system or Administrators; remove it and "
                     "install again"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::SetupControlDir((base_ / c.name).string(), "root").Message(), c.want);
  }
  struct stat st {};
  ASSERT_EQ(::lstat((base_ / "elsewhere").c_str(), &st), 0);
  // 0755 is what create_directories yields under the usual umask of 022, so the check depends on
  // the test being started with that umask.
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "the link's target is untouched";
  ASSERT_EQ(::lstat((base_ / "theirs").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);

  EXPECT_EQ(platform::SetupControlDir((base_ / "new").string(), "no-such-group-xq").Message(),
            "control group: unknown group \"no-such-group-xq\"");
  // An unknown group is refused without leaving a new directory behind.
  EXPECT_FALSE(fs::exists(base_ / "new"));
}

}  // namespace
}  // namespace corvane::service
