// The identity cases that need a forked child or the Linux layout.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "device/identity.h"
#include "state_dir_fixture.h"

namespace corvane::device {
namespace {

namespace fs = std::filesystem;

using SaveIdentityTest = StateDirTest;

// A crash between any two steps of SaveIdentity leaves a loadable identity
// (the old or the new one, each with its own key) or a clearly unpaired
// directory; never a device.json whose key is lost.
TEST_F(SaveIdentityTest, CrashAtAnyStepLeavesALoadableOrUnpairedState) {
  std::vector<std::string> steps;
  {
    Identity probe = NewIdentity("0f8fad5b-d9cb-469f-a165-70867728950e");
    WriteKey(kPendingKeyFile, probe.Key);
    ASSERT_FALSE(SaveIdentity(dir_, probe, [&](std::string_view s) { steps.emplace_back(s); }));
  }
  for (bool repair : {false, true}) {
    for (const std::string& stop : steps) {
      SCOPED_TRACE(std::string(repair ? "re-pairing, " : "first pairing, ") + "stop after " + stop);
      fs::remove_all(dir_);
      fs::create_directory(dir_);
      Identity old_id = NewIdentity("11111111-2222-4333-8444-555555555555");
      if (repair) {
        WriteJSON(old_id);
        WriteKey(kKeyFile, old_id.Key);
      }
      Identity new_id = NewIdentity("0f8fad5b-d9cb-469f-a165-70867728950e");
      WriteKey(kPendingKeyFile, new_id.Key);

      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        SaveIdentity(dir_, new_id, [&stop](std::string_view s) {
          if (s == stop) ::_exit(0);
        });
        ::_exit(1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

      auto got = LoadIdentity(dir_);
      if (!got.ok()) {
        EXPECT_FALSE(repair) << got.error().Message();
        EXPECT_TRUE(Is(got.error(), kNotPaired)) << got.error().Message();
        EXPECT_FALSE(IsPaired(dir_));
        EXPECT_TRUE(Exists(kPendingKeyFile));  // the registered key is still on disk
        continue;
      }
      EXPECT_TRUE(*got == new_id || (repair && *got == old_id)) << got->DeviceID;
      auto sig = got->Signer()->Sign(std::string(16, 'n'));
      ASSERT_TRUE(sig.ok());
      EXPECT_TRUE(devauth::Verify(*devauth::ParsePublicKey(got->PublicKey), std::string(16, 'n'), *sig));
      // Once device.json names the new device, its key is found from now on.
      if (*got == new_id) {
        EXPECT_TRUE(LoadIdentity(dir_).ok());
      }
    }
  }
}

TEST(DefaultStateDirTest, IsThePlatformsDirectory) {
  auto d = DefaultStateDir();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, "/var/lib/corvane");
}

}  // namespace
}  // namespace corvane::device
