#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/file.h"
#include "platform/program.h"
#include "platform/windows/command_line_windows.h"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

fs::path U8Path(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }
std::string U8String(const fs::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

class ProgramWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto self = ExecutablePath();
    ASSERT_TRUE(self.ok()) << self.error().Message();
    child_ = U8String(U8Path(*self).parent_path() / "platform_child.exe");
    ASSERT_TRUE(fs::exists(U8Path(child_))) << child_;
    dir_ = fs::temp_directory_path() /
           ("corvane-program-" + std::to_string(::GetCurrentProcessId()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Result<std::string> Run(std::vector<std::string> args, Duration timeout = 60s, size_t maxOutput = 1 << 20) {
    args.insert(args.begin(), child_);
    return RunProgram(Context::Background(), args, timeout, maxOutput);
  }
  std::string child_;
  fs::path dir_;
};

// What the C runtime splits the command line into is what was given, with
// the program's name in a folder whose name has a blank and non-ASCII
// letters.
TEST_F(ProgramWindowsTest, ArgumentsComeBackAsGiven) {
  const std::vector<std::string> cases = {"plain",
                                          "",
                                          "two words",
                                          "tab\there",
                                          "new\nline",
                                          "say \"hi\"",
                                          "\"",
                                          "back\\slash",
                                          "trailing\\",
                                          "trailing space\\",
                                          "\\\\server\\share\\",
                                          "\\\"",
                                          "a\\\\\"b",
                                          "  ",
                                          "Tiếng Việt ünïcode",
                                          "C:\\Program Files\\x\\"};
  const fs::path folder = dir_ / U8Path("thư mục con");
  fs::create_directories(folder);
  const fs::path copy = folder / "child copy.exe";
  fs::copy_file(U8Path(child_), copy);

  std::vector<std::string> argv = {U8String(copy), "args"};
  argv.insert(argv.end(), cases.begin(), cases.end());
  auto out = RunProgram(Context::Background(), argv, 60s, 1 << 20);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  std::vector<std::string> got;
  for (size_t at = 0; at < out->size();) {
    size_t end = out->find('\0', at);
    ASSERT_NE(end, std::string::npos);
    got.push_back(out->substr(at, end - at));
    at = end + 1;
  }
  EXPECT_EQ(got, cases);
}

TEST_F(ProgramWindowsTest, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::wstring arg, quoted;
  };
  for (const Case& c : {Case{L"plain", L"plain"}, Case{L"", L"\"\""}, Case{L"a b", L"\"a b\""},
                        Case{L"a\\b", L"a\\b"}, Case{L"a\\\"b", L"\"a\\\\\\\"b\""}, Case{L"a b\\", L"\"a b\\\\\""}}) {
    EXPECT_EQ(QuoteArgument(c.arg), c.quoted);
  }
  EXPECT_FALSE(BuildCommandLine({"a\"b.exe"}).ok());
  EXPECT_FALSE(BuildCommandLine({"a.exe", std::string("x\0y", 3)}).ok());
}

TEST_F(ProgramWindowsTest, ReturnsStandardOutputOnlyWithNothingOnInput) {
  auto out = Run({"print", "hello"});
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(*out, "hello");
  EXPECT_EQ(Run({"stdin"}).value(), "0");
  auto capped = Run({"big", "100000"}, 60s, 10);
  ASSERT_TRUE(capped.ok()) << capped.error().Message();
  EXPECT_EQ(*capped, std::string(10, 'x'));
}

TEST_F(ProgramWindowsTest, FailuresReadAsTheyHappened) {
  EXPECT_EQ(Run({"exit", "3"}).error().Message(), "exit status 3");
  const std::string missing = U8String(dir_ / "missing.exe");
  EXPECT_THAT(RunProgram(Context::Background(), {missing}, 60s, 1024).error().Message(),
              StartsWith("fork/exec " + missing + ": "));
  std::ofstream(dir_ / "plain.exe") << "not a program";
  const std::string plain = U8String(dir_ / "plain.exe");
  EXPECT_THAT(RunProgram(Context::Background(), {plain}, 60s, 1024).error().Message(),
              StartsWith("fork/exec " + plain + ": "));
  EXPECT_EQ(RunProgram(Context::Background(), {}, 60s, 1024).error().Message(), "fork/exec: no program");
}

TEST_F(ProgramWindowsTest, TimeLimitAndCancellationEndIt) {
  // Neither would ever end on its own.
  EXPECT_EQ(Run({"sleep"}, 500ms).error(), kDeadlineExceeded);
  EXPECT_EQ(Run({"quiet"}, 500ms).error(), kDeadlineExceeded);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(RunProgram(ctx, {child_, "sleep"}, 60s, 1024).error(), kCanceled);
}

// Waits (up to a minute, for a loaded machine) for pid to end; a process
// that cannot be opened any more has ended.
bool EndsSoon(DWORD pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return true;
  const bool ended = ::WaitForSingleObject(h, 60'000) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return ended;
}

DWORD ReadPid(const fs::path& p) {
  std::ifstream in(p);
  DWORD pid = 0;
  in >> pid;
  return pid;
}

// Waits (up to a minute) for the file a child writes.
bool AppearsSoon(const fs::path& p) {
  for (int i = 0; i < 6000 && !fs::exists(p); i++) std::this_thread::sleep_for(10ms);
  return fs::exists(p);
}

TEST_F(ProgramWindowsTest, WhatItStartedEndsWithIt) {
  // Left running with the output pipe: the program's own answer still comes
  // back, and the process it started goes.
  const fs::path pidFile = dir_ / "leave.pid";
  auto out = Run({"leave", U8String(pidFile)});
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(*out, "done");
  ASSERT_NE(ReadPid(pidFile), 0u);
  EXPECT_TRUE(EndsSoon(ReadPid(pidFile)));

  // Ended by its caller once it has started a process that never ends.
  const fs::path treeFile = dir_ / "tree.pid";
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<std::string> ran = Error::New("not run");
  std::thread runner([&, ctx = ctx] { ran = RunProgram(ctx, {child_, "tree", U8String(treeFile)}, 10min, 1024); });
  const bool started = AppearsSoon(treeFile);
  cancel();
  runner.join();
  ASSERT_TRUE(started);
  EXPECT_EQ(ran.error(), kCanceled);
  EXPECT_TRUE(EndsSoon(ReadPid(treeFile)));

  // Ended by its time limit: what it started too, if it got that far.
  const fs::path timedFile = dir_ / "timed.pid";
  EXPECT_EQ(Run({"tree", U8String(timedFile)}, 5s).error(), kDeadlineExceeded);
  if (fs::exists(timedFile)) {
    EXPECT_TRUE(EndsSoon(ReadPid(timedFile)));
  }
}

TEST_F(ProgramWindowsTest, AnOpenedProgramRunsAsTheFileExamined) {
  const fs::path tool = dir_ / "tool.exe";
  fs::copy_file(U8Path(child_), tool);
  auto held = openControlFile(U8String(tool));
  ASSERT_TRUE(held.ok()) << held.error().Message();
  auto out = RunOpenedProgram(Context::Background(), *held, {"tool", "print", "first"}, 60s, 1024);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(*out, "first");

  std::ofstream(dir_ / "plain.exe") << "not a program";
  auto plain = openControlFile(U8String(dir_ / "plain.exe"));
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_THAT(RunOpenedProgram(Context::Background(), *plain, {"plain"}, 60s, 1024).error().Message(),
              StartsWith("fork/exec plain: "));
}

// Another file put under the name of one held open is not what was
// examined, and does not run in its place. Windows 10 renames over the open
// file; Wine refuses to, so there the name cannot change and the test is
// skipped.
TEST_F(ProgramWindowsTest, AReplacedProgramDoesNotRun_SkippedUnderWineWhichRefusesTheReplace) {
  const fs::path replaced = dir_ / "replaced.exe", other = dir_ / "other.exe";
  fs::copy_file(U8Path(child_), replaced);
  fs::copy_file(U8Path(child_), other);
  auto examined = openControlFile(U8String(replaced));
  ASSERT_TRUE(examined.ok()) << examined.error().Message();
  if (!::MoveFileExW(other.c_str(), replaced.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    GTEST_SKIP() << "this system does not rename over an open file (Wine): error " << ::GetLastError();
  }
  EXPECT_THAT(
      RunOpenedProgram(Context::Background(), *examined, {"replaced", "print", "x"}, 60s, 1024).error().Message(),
      HasSubstr("is no longer the file that was opened"));
}

}  // namespace
}  // namespace corvane::platform
