// The install slot on Windows, where a running executable can be renamed
// but neither replaced nor deleted: an update and a rollback around a
// stand-in agent that runs from the slot, the slot's access list read back,
// and Windows paths.
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "core/file.h"
#include "platform/install_slot.h"
#include "update/client.h"
#include "update/slot.h"
#include "windows_test_util.h"

namespace corvane::update {
namespace {

using namespace windows_testing;

// Not a test: the stand-in agent that RunningAgent starts from a copy of
// this program. It marks itself ready and runs until its stop file appears.
TEST(StandInAgent, DISABLED_RunsUntilItsStopFile) {
  const char* ready = std::getenv(kReadyVar);
  const char* stop = std::getenv(kStopVar);
  if (ready == nullptr || stop == nullptr) GTEST_SKIP() << "only run by RunningAgent";
  WriteAll(ready, "ready");
  EXPECT_TRUE(WaitFor([&] { return Exists(stop); }, std::chrono::seconds(600)));
}

class SlotWindows : public ::testing::Test {
 protected:
  TempDir dir;
  Slot slot = Slot::For(dir.str() + "\\state");

  void SetUp() override { ASSERT_FALSE(slot.Prepare()) << slot.Prepare().Message(); }

  // A file in the slot as a download leaves it: content, executable, flushed.
  std::string Staged(const std::string& content) {
    const std::string p = newTempPath(slot.Dir, ".download-");
    auto f = CreateNewFile(p, 0600);
    EXPECT_TRUE(f.ok());
    if (!f.ok()) return p;
    EXPECT_FALSE(f->Write(content));
    EXPECT_FALSE(f->Chmod(0755));
    EXPECT_FALSE(f->Sync());
    EXPECT_FALSE(f->Close());
    return p;
  }
  // A copy of this program, its tail marked so that copies can be told apart
  // (a PE file runs with data appended).
  std::string MarkedCopy(const std::string& mark) {
    const std::string p = dir.str() + "\\copy-" + mark + ".exe";
    WriteAll(p, ReadAll(SelfExecutable()) + mark);
    return p;
  }
  static bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  }
};

TEST_F(SlotWindows, UpdateAndRollbackAroundTheRunningAgent) {
  const std::string self = SelfExecutable();
  ASSERT_FALSE(slot.InstallUnsigned(self));
  EXPECT_TRUE(EndsWith(slot.Binary(), "\\agent.exe")) << slot.Binary();
  RunningAgent running(slot.Binary(), dir.str());
  ASSERT_TRUE(running.Started());

  // The running agent.exe goes aside as agent-previous.exe; the new one
  // takes its name.
  const std::string envelope = R"({"manifest":"x"})";
  Error err = slot.Install(Staged("new agent"), envelope);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadAll(slot.Binary()), "new agent");
  EXPECT_EQ(ReadAll(slot.Previous()), ReadAll(self));
  EXPECT_EQ(ReadAll(JoinPath(slot.Dir, "agent-release.json")), envelope);
  EXPECT_TRUE(running.Running());

  // Back again: the running one is agent.exe once more, the failed one
  // (not running) is gone, and so is the record it came with.
  err = slot.Rollback();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadAll(slot.Binary()), ReadAll(self));
  EXPECT_FALSE(Exists(slot.Previous()));
  EXPECT_FALSE(Exists(JoinPath(slot.Dir, "agent-failed.exe")));
  EXPECT_FALSE(Exists(JoinPath(slot.Dir, "agent-release.json")));
  EXPECT_TRUE(running.Running());
}

TEST_F(SlotWindows, RollbackWhileBothExecutablesRun) {
  ASSERT_FALSE(slot.InstallUnsigned(MarkedCopy("previous")));
  RunningAgent previous(slot.Binary(), dir.str());
  ASSERT_TRUE(previous.Started());
  const std::string failedCopy = newTempPath(slot.Dir, ".download-");
  ASSERT_FALSE(RenameFile(MarkedCopy("failed"), failedCopy));
  ASSERT_FALSE(slot.Install(failedCopy, "{}"));
  RunningAgent failed(slot.Binary(), dir.str());
  ASSERT_TRUE(failed.Started());

  Error err = slot.Rollback();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(EndsWith(ReadAll(slot.Binary()), "previous"));
  EXPECT_FALSE(Exists(slot.Previous()));
  // Windows keeps a running executable; Wine may let it go. Either way the
  // name holds nothing but the failed one.
  const std::string failedPath = JoinPath(slot.Dir, "agent-failed.exe");
  if (Exists(failedPath)) {
    EXPECT_TRUE(EndsWith(ReadAll(failedPath), "failed"));
  }
  EXPECT_TRUE(previous.Running());
  EXPECT_TRUE(failed.Running());
}

TEST_F(SlotWindows, AFailedInstallPutsTheRunningAgentBack) {
  ASSERT_FALSE(slot.InstallUnsigned(SelfExecutable()));
  RunningAgent running(slot.Binary(), dir.str());
  ASSERT_TRUE(running.Started());
  Error err = slot.Install(JoinPath(slot.Dir, ".download-missing.exe"), "{}");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("update: install: ", 0), 0u) << err.Message();
  EXPECT_EQ(ReadAll(slot.Binary()), ReadAll(SelfExecutable()));
  EXPECT_FALSE(Exists(slot.Previous()));
  EXPECT_TRUE(running.Running());
}

// Wine stores access lists but does not enforce them: what is checked is
// the descriptor read back, not who may write.
TEST_F(SlotWindows, ProtectedAccessListReadBackWineDoesNotEnforceIt) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  const std::wstring dir = U8(slot.Dir).wstring();
  ASSERT_EQ(::GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  LPWSTR text = nullptr;
  ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                     &text, nullptr));
  const std::wstring sddl(text);
  ::LocalFree(text);
  ::LocalFree(sd);
  EXPECT_EQ(sddl, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;LS)");
}

TEST(SlotWindowsPaths, SlotAndStateDirectories) {
  EXPECT_EQ(Slot::For("C:\\ProgramData\\Corvane").Dir, "C:\\ProgramData\\Corvane-bin");
  EXPECT_EQ(Slot::For("C:\\ProgramData\\Corvane\\").Dir, "C:\\ProgramData\\Corvane-bin");
  EXPECT_EQ(Slot::For("C:/ProgramData/Corvane").stateDir, "C:\\ProgramData\\Corvane");
  // Non-ASCII names stay UTF-8 throughout.
  EXPECT_EQ(Slot::For("C:\\Dữ liệu\\Corvane").Dir, "C:\\Dữ liệu\\Corvane-bin");
  EXPECT_EQ(SlotStateDir("C:\\ProgramData\\Corvane-BIN\\AGENT.EXE"), "C:\\ProgramData\\Corvane");
  EXPECT_EQ(SlotStateDir("C:\\Dữ liệu\\Corvane-bin\\agent.exe"), "C:\\Dữ liệu\\Corvane");
  EXPECT_EQ(SlotStateDir("C:\\tools\\agent.exe"), std::nullopt);
  EXPECT_EQ(SlotStateDir("C:\\ProgramData\\Corvane-bin\\agent"), std::nullopt);
  EXPECT_TRUE(newTempPath("C:\\x", ".download-").ends_with(".exe"));
}

}  // namespace
}  // namespace corvane::update
