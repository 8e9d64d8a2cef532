#include "cmd/agent/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace corvane::agentcmd {
namespace {

namespace fs = std::filesystem;

// The token file is read only when it is a regular file of at most 1 MiB;
// anything else is refused at once, naming the path.
TEST(ReadToken, OnlyABoundedRegularFileIsRead) {
  std::string tmpl = (fs::temp_directory_path() / "corvane-token-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{dir};
  const std::string token = (dir / "token").string(), fifo = (dir / "fifo").string(),
                    large = (dir / "large").string(), limit = (dir / "limit").string();
  std::ofstream(token) << "  secret\n";
  std::ofstream(large) << std::string((1 << 20) + 1, 't');
  std::ofstream(limit) << std::string(1 << 20, 't');
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    std::string want;  // the token, or "error: " and the message
  } cases[] = {
      {token, "secret"},
      {limit, std::string(1 << 20, 't')},
      {large, "error: read token: read " + large + ": larger than 1048576 bytes"},
      {fifo, "error: read token: open " + fifo + ": not a regular file"},
      {dir.string(), "error: read token: open " + dir.string() + ": not a regular file"},
      {"/dev/zero", "error: read token: open /dev/zero: not a regular file"},
  };
  for (const auto& c : cases) {
    auto r = readToken(c.path);
    EXPECT_EQ(r.ok() ? *r : "error: " + r.error().Message(), c.want) << c.path;
  }
}

}  // namespace
}  // namespace corvane::agentcmd
