#include "platform/program.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "corvane-program.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Script(const std::string& name, const std::string& body) {
    fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  fs::path dir_;
};

TEST_F(ProgramTest, ReturnsStandardOutputOnly) {
  auto out = RunProgram(Context::Background(), {Script("p", "echo \"$1 $2\"; echo noise >&2"), "a b", "c"}, 10s, 1024);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(*out, "a b c\n");
  auto capped = RunProgram(Context::Background(), {Script("big", "head -c 100000 /dev/zero")}, 10s, 10);
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped->size(), 10u);
}

TEST_F(ProgramTest, FailuresReadAsTheyHappened) {
  EXPECT_EQ(RunProgram(Context::Background(), {Script("exit3", "exit 3")}, 10s, 1024).error().Message(),
            "exit status 3");
  EXPECT_EQ(RunProgram(Context::Background(), {Script("killed", "kill -9 $$")}, 10s, 1024).error().Message(),
            "signal: killed");
  const std::string missing = (dir_ / "missing").string();
  EXPECT_EQ(RunProgram(Context::Background(), {missing}, 10s, 1024).error().Message(),
            "fork/exec " + missing + ": no such file or directory");
  std::ofstream(dir_ / "plain") << "not a program";
  EXPECT_THAT(RunProgram(Context::Background(), {(dir_ / "plain").string()}, 10s, 1024).error().Message(),
              HasSubstr("permission denied"));
}

TEST_F(ProgramTest, TimeLimitAndCancellationKillIt) {
  // Both scripts would run for a minute; the outcome does not depend on how
  // quickly the machine runs them.
  const std::string sleeper = Script("sleeper", "echo started; exec sleep 60");
  EXPECT_EQ(RunProgram(Context::Background(), {sleeper}, 100ms, 1024).error(), kDeadlineExceeded);
  const std::string quiet = Script("quiet", "exec >&-; exec sleep 60");
  EXPECT_EQ(RunProgram(Context::Background(), {quiet}, 100ms, 1024).error(), kDeadlineExceeded);

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(RunProgram(ctx, {sleeper}, 60s, 1024).error(), kCanceled);
}

TEST_F(ProgramTest, StartsWithoutTheCallersBlockedSignals) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  // A blocked SIGTERM would leave the script running until the time limit.
  auto out = RunProgram(Context::Background(), {Script("term", "kill -TERM $$; sleep 60")}, 30s, 1024);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(out.error().Message(), "signal: terminated");
}

TEST(ExecutablePath, NamesThisTestProgram) {
  auto p = ExecutablePath();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(fs::path(*p).filename(), "platform_test");
}

}  // namespace
}  // namespace corvane::platform
