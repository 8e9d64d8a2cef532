// The agent.json cases about a fifo and a device, which only the POSIX
// systems have.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "cmd/agent/runconfig.h"
#include "test_support.h"

namespace corvane::agentcmd {
namespace {

TEST(RunConfigLinux, AFifoOrADeviceIsNotRead) {
  const test_support::TempDir dir("corvane-runconfig");
  const std::string fifo = dir / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    auto r = loadRunConfig(path);
    EXPECT_EQ(r.ok() ? "" : r.error().Message(), "read config: open " + path + ": not a regular file");
  }
}

}  // namespace
}  // namespace corvane::agentcmd
