// The control files' cases about fifos and permission bits, which only the
// POSIX systems have.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "control/files.h"
#include "core/file.h"
#include "test_support.h"

namespace corvane::control {
namespace {

namespace fs = std::filesystem;

TEST(PairingFilesLinux, AFifoRequestIsNamedAndDeleted) {
  const test_support::TempDir dir("corvane-control");
  const std::string req = dir / "pair-request.json";
  ASSERT_EQ(::mkfifo(req.c_str(), 0600), 0);
  auto taken = TakePairRequest(dir.string());
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().Message(), req + " is not a regular file");
  EXPECT_FALSE(fs::exists(fs::symlink_status(req)));
}

TEST(StateDirLinux, PrepareMakesAPrivateTree) {
  const test_support::TempDir dir("corvane-control");
  const std::string d = dir / "var/lib/corvane";
  ASSERT_FALSE(PrepareStateDir(d));
  EXPECT_EQ(Stat(d)->Perm(), 0700u);

  // An existing directory is left as it is by EnsureDir, made private again by
  // PrepareStateDir.
  ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  ASSERT_FALSE(EnsureDir(d));
  EXPECT_EQ(Stat(d)->Perm(), 0755u);
  ASSERT_FALSE(PrepareStateDir(d));
  EXPECT_EQ(Stat(d)->Perm(), 0700u);
}

}  // namespace
}  // namespace corvane::control
