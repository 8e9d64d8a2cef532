/*
 * Runs small shell scripts, written to a fresh temporary folder for each test, through RunProgram
 * and RunOpenedProgram. The tests check the captured output, the error text for each way of
 * failing, and that time limits and cancellation end a run. Where a script leaves a child behind,
 * it writes the child's process id to a file, and the test then watches /proc until that process
 * has ended.
 */
#include "platform/program.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so it needs a writable string that lives until dir_
    // is set.
    std::string tmpl = (fs::temp_directory_path() / "corvane-program.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Script(const std::string& name, const std::string& body) {
    fs::path p = dir_ / name;
    // The unnamed stream closes at the end of this statement. The script is then completely
    // written and no longer open for writing, which Linux would otherwise refuse to execute.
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
  // Output past the limit is dropped without failing the run: 100000 bytes are written, 10 come
  // back.
  auto capped = RunProgram(Context::Background(), {Script("big", "head -c 100000 /dev/zero")}, 10s, 10);
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped->size(), 10u);
}

TEST_F(ProgramTest, FailuresReadAsTheyHappened) {
  EXPECT_EQ(RunProgram(Context::Background(), {Script("exit3", "exit 3")}, 10s, 1024).error().Message(),
            "exit status 3");
  // $$ is the shell's own process id, so the program itself dies by the signal instead of
  // returning a status.
  EXPECT_EQ(RunProgram(Context::Background(), {Script("killed", "kill -9 $$")}, 10s, 1024).error().Message(),
            "signal: killed");
  const std::string missing = (dir_ / "missing").string();
  EXPECT_EQ(RunProgram(Context::Background(), {missing}, 10s, 1024).error().Message(),
            "fork/exec " + missing + ": no such file or directory");
  // The stream creates the file without execute permission, so the start is refused before its
  // contents matter.
  std::ofstream(dir_ / "plain") << "not a program";
  EXPECT_THAT(RunProgram(Context::Background(), {(dir_ / "plain").string()}, 10s, 1024).error().Message(),
              HasSubstr("permission denied"));
}

TEST_F(ProgramTest, TimeLimitAndCancellationKillIt) {
  // Both scripts would run for a minute; the outcome does not depend on how
  // quickly the machine runs them.
  const std::string sleeper = Script("sleeper", "echo started; exec sleep 60");
  EXPECT_EQ(RunProgram(Context::Background(), {sleeper}, 100ms, 1024).error(), kDeadlineExceeded);
  // This script closes its output at once but keeps running, so the limit must also cover the wait
  // for its exit, not just the reading.
  const std::string quiet = Script("quiet", "exec >&-; exec sleep 60");
  EXPECT_EQ(RunProgram(Context::Background(), {quiet}, 100ms, 1024).error(), kDeadlineExceeded);

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(RunProgram(ctx, {sleeper}, 60s, 1024).error(), kCanceled);
}

// Whether pid has ended: gone, or a zombie nobody reaped yet.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The name may itself contain ")", so the state letter is found from the last one: in "12 (sh) Z
  // 1" that is index 6, and the state is at 8.
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

// Waits (up to a minute, for a loaded machine) until pid has ended.
bool EndsSoon(pid_t pid) {
  for (int i = 0; i < 6000; ++i) {
    if (Ended(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Gives 0 if the file is missing or still empty; the shell creates it before echo fills it, and
// the time limit case below checks for that.
pid_t ReadPid(const fs::path& p) {
  std::ifstream in(p);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

TEST_F(ProgramTest, WhatItStartedEndsWithIt) {
  // Left running with the output pipe: the program's own answer still comes
  // back at once, and the child goes.
  const fs::path pidFile = dir_ / "child.pid";
  // The background sleep inherits the output pipe, so the pipe does not reach its end when the
  // script exits. Waiting for that end would use up the whole minute.
  auto out = RunProgram(Context::Background(),
                        {Script("leaves", "sleep 60 & echo $! >" + pidFile.string() + "; echo done")}, 60s, 1024);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(*out, "done\n");
  EXPECT_TRUE(EndsSoon(ReadPid(pidFile)));

  // Killed for its time limit: its children too.
  fs::remove(pidFile);
  auto timed = RunProgram(Context::Background(),
                          {Script("hangs", "sleep 60 & echo $! >" + pidFile.string() + "; exec sleep 60")}, 300ms, 1024);
  EXPECT_EQ(timed.error(), kDeadlineExceeded);
  // The script may not have got as far as writing the file in 300 ms.
  if (fs::exists(pidFile) && ReadPid(pidFile) > 0) {
    EXPECT_TRUE(EndsSoon(ReadPid(pidFile)));
  }
}

TEST_F(ProgramTest, AnOpenedProgramRunsWhateverHappensToItsName) {
  const std::string path = Script("tool", "echo first");
  // Must be opened before the rename: it keeps referring to the first file while the name moves on
  // to the second.
  auto held = openControlFile(path);
  ASSERT_TRUE(held.ok());
  const std::string other = Script("other", "echo second");
  fs::rename(other, path);
  auto out = RunOpenedProgram(Context::Background(), *held, {path, "x"}, 10s, 1024);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(*out, "first\n");
  EXPECT_EQ(RunProgram(Context::Background(), {path}, 10s, 1024).value(), "second\n");

  std::ofstream(dir_ / "plain") << "not a program";
  auto plain = openControlFile((dir_ / "plain").string());
  // The message carries the name given as the first argument, not the path that was opened.
  EXPECT_THAT(RunOpenedProgram(Context::Background(), *plain, {"plain"}, 10s, 1024).error().Message(),
              HasSubstr("fork/exec plain: "));
}

TEST_F(ProgramTest, StartsWithoutTheCallersBlockedSignals) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  // A signal mask is inherited through fork and exec, so the script would start with SIGTERM
  // blocked unless the mask is reset for it.
  pthread_sigmask(SIG_BLOCK, &set, &old);
  // A blocked SIGTERM would leave the script running until the time limit.
  auto out = RunProgram(Context::Background(), {Script("term", "kill -TERM $$; sleep 60")}, 30s, 1024);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(out.error().Message(), "signal: terminated");
}

}  // namespace
}  // namespace corvane::platform
