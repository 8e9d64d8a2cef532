/*
 * Runs RestrictDir against real directories, a link, a file and a missing path, and compares
 * DefaultStateDir with a fixed path. The fixture gives each test its own temporary directory, and
 * changed modes and owners are read back with Stat rather than taken from the returned Error
 * alone.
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
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and tmpl holds the real
    // name only after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(RestrictDirTest, MakesTheDirectoryPrivate) {
  const std::string d = dir_ + "/state";
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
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
  // An owner other than root, so uid 0 afterwards shows that RestrictDir changed it.
  ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
  ASSERT_FALSE(RestrictDir(d));
  EXPECT_EQ(Stat(d)->uid, 0u);
}

TEST_F(RestrictDirTest, RefusesLinksAndNonDirectories) {
  const std::string target = dir_ + "/target", link = dir_ + "/link", file = dir_ + "/file";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  fs::create_directory_symlink(target, link);
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before RestrictDir sees it.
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

TEST(DefaultStateDir, IsTheLinuxStateDirectory) {
  auto d = DefaultStateDir();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, "/var/lib/corvane");
}

}  // namespace
}  // namespace corvane::platform
