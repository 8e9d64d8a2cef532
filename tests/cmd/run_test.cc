#include "cmd/agent/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "pairing/api_server.h"

namespace corvane::agentcmd {
namespace {

TEST(RemoveStaleTemporaries, OneLinePerDirectoryWithTheCount) {
  // Anyone who can write the control directory can fill it with names that
  // look like the agent's temporaries.
  testing::ScratchDir dir;
  RunConfig rc;
  rc.StateDir = dir / "state";
  rc.ControlDir = dir / "control";
  std::filesystem::create_directories(rc.StateDir);
  std::filesystem::create_directories(rc.ControlDir);
  for (int i = 0; i < 50; ++i) std::ofstream(rc.ControlDir + "/.status.json.tmp-" + std::to_string(i)) << "x";
  std::ofstream(rc.StateDir + "/.device.json.tmp-7") << "x";
  std::ofstream(rc.StateDir + "/status.json.tmp") << "not ours";

  std::vector<std::string> lines;
  obs::Logger log(obs::NewTextHandler([&](std::string_view l) { lines.emplace_back(l); }, obs::kLevelDebug));
  // Seen from two minutes on, every one of them is stale.
  removeStaleTemporaries(log, rc, Now() + std::chrono::minutes(2));

  auto logged = [&](const std::string& what) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(what) != l.npos; });
  };
  EXPECT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(logged("dir=" + rc.ControlDir + " count=50"), 1);
  EXPECT_EQ(logged("dir=" + rc.StateDir + " count=1"), 1);
  EXPECT_TRUE(std::filesystem::exists(rc.StateDir + "/status.json.tmp"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(rc.ControlDir), {}), 0);
}

}  // namespace
}  // namespace corvane::agentcmd
