#include "control/usage_history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/file.h"
#include "test_support.h"

namespace corvane::control {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(UsageHistoryFile, WritesDaysInDateOrderAndReadsThemBack) {
  UsageHistory h{.Version = 1, .Days = {{"2026-12-18", 310000}, {"2025-12-31", 0}, {"2026-01-02", 1250000000}}};
  const std::string text = EncodeJSON(h);
  EXPECT_EQ(text,
            "{\n  \"version\": 1,\n  \"days\": {\n    \"2025-12-31\": 0,\n    \"2026-01-02\": 1250000000,\n"
            "    \"2026-12-18\": 310000\n  }\n}\n");
  auto back = ParseUsageHistory(text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, h);
}

TEST(UsageHistoryFile, RefusesWhatIsNotAHistory) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  } cases[] = {
      {"not JSON", "{\"version\": 1, \"days\": {", "invalid JSON"},
      {"no version", "{\"days\": {}}", "version 0 is not 1"},
      {"a later version", "{\"version\": 2, \"days\": {}}", "version 2 is not 1"},
      {"days not an object", "{\"version\": 1, \"days\": []}", "\"days\": want an object"},
      {"a count that is text", "{\"version\": 1, \"days\": {\"2026-12-18\": \"5\"}}", "\"days.2026-12-18\": want an integer"},
      {"a negative count", "{\"version\": 1, \"days\": {\"2026-12-18\": -5}}", "negative count -5"},
      {"a day that does not exist", "{\"version\": 1, \"days\": {\"2026-02-30\": 5}}", "day \"2026-02-30\" is not a date"},
      {"a day with a control character", "{\"version\": 1, \"days\": {\"2026-12-1\\u0007\": 5}}",
       "day \"2026-12-1\\a\" is not a date"},
      {"a day with a time", "{\"version\": 1, \"days\": {\"2026-12-18T00:00\": 5}}", "is not a date"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = ParseUsageHistory(c.text);
    ASSERT_FALSE(h.ok());
    EXPECT_THAT(h.error().Message(), HasSubstr("agent: usage-history.json: "));
    EXPECT_THAT(h.error().Message(), HasSubstr(c.want));
  }
}

TEST(UsageHistoryFile, DayKeys) {
  EXPECT_EQ(DayKey(absl::CivilDay(2026, 3, 9)), "2026-03-09");
  EXPECT_EQ(ParseDayKey("2024-02-29"), absl::CivilDay(2024, 2, 29));
  for (const char* bad : {"2026-02-29", "2026-13-01", "2026-1-01", "20261201", "2026-12-01 ", "+026-12-01", ""}) {
    EXPECT_EQ(ParseDayKey(bad), std::nullopt) << bad;
  }
}

TEST(UsageHistoryFile, ReadRefusesLinksAndOversizedFiles) {
  const std::string dir = test_support::MakeTempDir("corvane-history").string();
  const UsageHistory h{.Version = 1, .Days = {{"2026-12-18", 5}}};
  ASSERT_FALSE(WriteUsageHistory(dir, h, false));
  if (test_support::kHasPermissionBits) {
    EXPECT_EQ(Stat(JoinPath(dir, kUsageHistoryFile))->Perm(), 0600u);
  }
  EXPECT_EQ(*ReadUsageHistory(dir), h);

  if (!test_support::CanMakeSymlinks()) GTEST_SKIP() << test_support::kNoSymlinks;
  fs::rename(fs::path(dir) / kUsageHistoryFile, fs::path(dir) / "elsewhere.json");
  test_support::MakeSymlink("elsewhere.json", fs::path(dir) / kUsageHistoryFile);
  auto linked = ReadUsageHistory(dir);
  ASSERT_FALSE(linked.ok());
  EXPECT_THAT(linked.error().Message(), HasSubstr("usage-history.json is not a regular file"));

  fs::remove(fs::path(dir) / kUsageHistoryFile);
  std::ofstream(fs::path(dir) / kUsageHistoryFile) << std::string(kMaxControlFileSize + 1, ' ');
  auto big = ReadUsageHistory(dir);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "agent: usage-history.json is larger than 65536 bytes");

  fs::remove_all(dir);
  EXPECT_TRUE(IsNotExist(ReadUsageHistory(dir).error()));
}

// The largest file the agent writes stays well inside the size every
// control file is held to.
TEST(UsageHistoryFile, AFullHistoryFitsTheControlFileLimit) {
  UsageHistory h;
  absl::CivilDay d(2026, 12, 18);
  for (int i = 0; i < kUsageHistoryDays; ++i) h.Days[DayKey(d - i)] = std::numeric_limits<int64_t>::max();
  EXPECT_LT(EncodeJSON(h).size(), kMaxControlFileSize / 2);
}

}  // namespace
}  // namespace corvane::control
