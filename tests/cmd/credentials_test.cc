#include "cmd/agent/credentials.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "test_support.h"

namespace corvane::agentcmd {
namespace {

namespace fs = std::filesystem;

// The token file is read only when it is a regular file of at most 1 MiB;
// anything else is refused at once, naming the path.
TEST(ReadToken, OnlyABoundedRegularFileIsRead) {
  const test_support::TempDir tmp("corvane-token");
  const fs::path& dir = tmp.path();
  const std::string token = (dir / "token").string(), large = (dir / "large").string(),
                    limit = (dir / "limit").string();
  std::ofstream(token) << "  secret\n";
  std::ofstream(large) << std::string((1 << 20) + 1, 't');
  std::ofstream(limit) << std::string(1 << 20, 't');
  const struct {
    std::string path;
    std::string want;  // the token, or "error: " and the message
  } cases[] = {
      {token, "secret"},
      {limit, std::string(1 << 20, 't')},
      {large, "error: read token: read " + large + ": larger than 1048576 bytes"},
      {dir.string(), "error: read token: open " + dir.string() + ": not a regular file"},
  };
  for (const auto& c : cases) {
    auto r = readToken(c.path);
    EXPECT_EQ(r.ok() ? *r : "error: " + r.error().Message(), c.want) << c.path;
  }
}

}  // namespace
}  // namespace corvane::agentcmd
