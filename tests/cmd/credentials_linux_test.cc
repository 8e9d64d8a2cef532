// The token file cases about a fifo and a device, which only the POSIX
// systems have.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "cmd/agent/credentials.h"
#include "test_support.h"

namespace corvane::agentcmd {
namespace {

TEST(ReadTokenLinux, AFifoOrADeviceIsNotRead) {
  const test_support::TempDir dir("corvane-token");
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    auto r = readToken(path);
    EXPECT_EQ(r.ok() ? *r : "error: " + r.error().Message(), "error: read token: open " + path + ": not a regular file");
  }
}

}  // namespace
}  // namespace corvane::agentcmd
