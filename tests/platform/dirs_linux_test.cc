/*
 * Checks on a real file system how RestrictDir makes a directory private and how ManagedDirTarget
 * tells the service manager's link from other links. The fixtures work in a fresh temporary
 * directory that TearDown removes, and ManagedDirTest builds the private/NAME layout inside it.
 * RestrictDir returns an Error that is true on failure, so ASSERT_FALSE means success, and the
 * outcome is then read back with Stat. Tests that give directories to another account need root
 * and skip themselves otherwise.
 */
#include "platform/dirs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/file.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class RestrictDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "corvane-dirs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(RestrictDirTest, MakesTheDirectoryPrivate) {
  const std::string d = dir_ + "/state";
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  // The umask filters the mode given to mkdir but not the one given to chmod, so chmod is what
  // adds group write and the set-group-ID bit for RestrictDir to deal with.
  ASSERT_EQ(::chmod(d.c_str(), 02775), 0);
  ASSERT_FALSE(RestrictDir(d));
  auto st = Stat(d);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Perm(), 0700u);
  EXPECT_EQ(st->uid, ::geteuid());
}

TEST_F(RestrictDirTest, TakesOwnershipWhenPrivilegedElseFails) {
  const std::string d = dir_ + "/state";
  ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  if (::geteuid() != 0) {
    // Not ours and we cannot take it: an error, the directory unchanged.
    GTEST_SKIP() << "needs root to give the directory to another user";
  }
  ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
  ASSERT_FALSE(RestrictDir(d));
  EXPECT_EQ(Stat(d)->uid, 0u);
}

TEST_F(RestrictDirTest, RefusesLinksAndNonDirectories) {
  const std::string target = dir_ + "/target", link = dir_ + "/link", file = dir_ + "/file";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  fs::create_directory_symlink(target, link);
  std::ofstream(file) << "x";

  Error err = RestrictDir(link);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), link + " is a symbolic link");
  EXPECT_EQ(Stat(target)->Perm(), 0755u);  // the link's target is untouched

  err = RestrictDir(file);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), file + " is not a directory");

  EXPECT_TRUE(IsNotExist(RestrictDir(dir_ + "/missing")));
}

// What systemd leaves once it has started a service with a dynamic user:
// NAME -> private/NAME, the directory owned by the service's account.
class ManagedDirTest : public RestrictDirTest {
 protected:
  void SetUp() override {
    // Skips before the base SetUp, so no temporary directory is made when the layout cannot be
    // built.
    if (::geteuid() != 0) GTEST_SKIP() << "the layout is root's; needs root to make it";
    RestrictDirTest::SetUp();
    priv_ = dir_ + "/private";
    ASSERT_EQ(::mkdir(priv_.c_str(), 0700), 0);
  }
  // private/NAME owned by the service's account, and the link to it.
  std::string Managed(const std::string& name, const std::string& points) {
    const std::string real = priv_ + "/" + name;
    // EXPECT, not ASSERT: the fatal macros return without a value and so do not compile in a
    // function that returns a string.
    EXPECT_EQ(::mkdir(real.c_str(), 0755), 0);
    EXPECT_EQ(::chown(real.c_str(), 61234, 61234), 0);
    fs::create_directory_symlink(points, dir_ + "/" + name);
    return dir_ + "/" + name;
  }
  std::string priv_;
};

TEST_F(ManagedDirTest, OnlyTheServiceManagersLinkIsFollowedAndItsOwnerStays) {
  const std::string state = Managed("corvane", "private/corvane");
  ASSERT_EQ(ManagedDirTarget(state), priv_ + "/corvane");
  // Path lookup follows a final link when a slash comes after it, so this spelling is a case of
  // its own.
  EXPECT_EQ(ManagedDirTarget(state + "/"), priv_ + "/corvane");
  ASSERT_FALSE(RestrictDir(state));
  auto st = Stat(priv_ + "/corvane");
  EXPECT_EQ(st->uid, 61234u);  // still the service's
  EXPECT_EQ(st->Perm(), 0700u);

  struct Case {
    const char* name;
    std::string points;
  };
  // The link's text must be private/NAME, not merely lead to the right place: "absolute" reaches
  // the directory Managed just made but is refused for its full path. "elsewhere" names
  // private/other, which is never made, and "up" climbs out of dir_ first.
  for (const Case& c : {Case{"elsewhere", "private/other"}, Case{"absolute", priv_ + "/absolute"},
                        Case{"up", "../private/up"}}) {
    const std::string link = Managed(c.name, c.points);
    EXPECT_EQ(ManagedDirTarget(link), std::nullopt) << c.name;
    EXPECT_EQ(RestrictDir(link).Message(), link + " is a symbolic link") << c.name;
  }
  EXPECT_EQ(ManagedDirTarget(priv_ + "/corvane"), std::nullopt);  // a plain directory
  EXPECT_EQ(ManagedDirTarget("corvane"), std::nullopt);
}

TEST_F(ManagedDirTest, NotWhenAnotherAccountCouldHaveMadeTheLayout) {
  const std::string state = Managed("corvane", "private/corvane");
  // Each change is undone before the next, so every refusal has one cause; the last check shows
  // that the restored layout is accepted again.
  for (const std::string& dir : {priv_, dir_}) {
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    EXPECT_EQ(ManagedDirTarget(state), std::nullopt) << dir << " writable by all";
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chown(dir.c_str(), 61234, 61234), 0);
    EXPECT_EQ(ManagedDirTarget(state), std::nullopt) << dir << " owned by another account";
    ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
  }
  EXPECT_EQ(ManagedDirTarget(state), priv_ + "/corvane");
}

TEST(DefaultStateDir, IsTheLinuxStateDirectory) {
  auto d = DefaultStateDir();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, "/var/lib/corvane");
}

}  // namespace
}  // namespace corvane::platform
