// The metrics text checked by promtool, which runs on Linux only.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "metrics_test_util.h"

using namespace std::chrono_literals;

namespace corvane::obs {
namespace {

using metricstest::Fixture;
using metricstest::OddCollector;

// promtool is the reference parser and linter of the format.
TEST(WriteText, PassesPromtoolCheck) {
  // A non-zero status means the shell found no promtool, and the test is skipped rather than
  // failed.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus); the format check did not run";
  }
  Fixture f;
  // Neither closer is called before the text is written, so the output shows an open session with
  // 90 s of uptime and an open stream.
  Closer s = f.m->SessionStarted();
  f.now = f.now + 90s;
  Closer st = f.m->StreamOpened();
  f.m->StreamFailed("timeout");
  f.m->ObserveDial(12ms, {});
  f.m->BytesUp.Increment(1234567);
  ASSERT_FALSE(f.reg->Register(std::make_shared<OddCollector>("corvane_test_odd_seconds")));

  auto dir = std::filesystem::temp_directory_path();
  auto file = dir / ("metrics-" + std::to_string(::getpid()) + ".prom");
  auto report = dir / ("metrics-" + std::to_string(::getpid()) + ".out");
  {
    // The inner block closes the stream, which flushes the file before promtool reads it.
    std::ofstream out(file);
    ASSERT_FALSE(WriteText(out, *f.reg));
  }
  std::string cmd = "promtool check metrics < '" + file.string() + "' > '" + report.string() + "' 2>&1";
  int status = std::system(cmd.c_str());
  std::ifstream in(report);
  std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ifstream written(file);
  std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  // Both files are already in strings, so they can go before the checks, whose failure messages
  // still show them.
  std::filesystem::remove(file);
  std::filesystem::remove(report);
  // The exit status means something only after a normal exit, so WIFEXITED is tested first.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said << "\n--- text ---\n" << text;
  // Output from promtool fails the test even when it exits with zero.
  EXPECT_EQ(said, "") << text;
}

}  // namespace
}  // namespace corvane::obs
