/*
 * Runs the logger from records to finished lines, both through handlers built directly and through
 * NewLogger, which takes its level and format as text. The fixture gathers output in one string
 * and gives its loggers a fixed clock, so whole lines can be compared exactly. The other tests
 * cover level names, refused settings, writes from many threads, and the guard that lets a
 * repeated text through once.
 */
#include "obs/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

using namespace std::chrono_literals;

namespace corvane::obs {
namespace {

class LoggerTest : public ::testing::Test {
 protected:
  // The expected lines hold times as UTC text, so the zone is set before each test instead of
  // being taken from the machine.
  void SetUp() override {
    // putenv, which the C runtimes of both systems have; it keeps the string.
    static char tz[] = "TZ=UTC";
    putenv(tz);
  }

  // The writer captures this, so a logger made here must not outlive the fixture. The clock
  // returns the same instant on each call: 1765800000 s plus 5000000 ns, which prints as
  // 12:00:00.005.
  Logger Make(Level min, bool json) {
    Writer w = [this](std::string_view s) { out_ += s; };
    auto h = json ? NewJSONHandler(w, min) : NewTextHandler(w, min);
    return Logger(h, [] { return Time::FromUnix(1'765'800'000, 5'000'000); });
  }

  // Writers append and nothing clears it, but gtest builds a new fixture for each test, so it
  // starts empty. It has no lock and suits single-threaded tests only.
  std::string out_;
};

// An empty value, a space, an equals sign or a quote brings quotes; other values stay bare. The
// big count is the largest uint64_t and would show as -1 if it passed through a signed type.
TEST_F(LoggerTest, TextRecordQuotesOnlyWhatNeedsIt) {
  Logger log = Make(kLevelDebug, false);
  log.Info("agent starting", {{"device_id", "dev-1"},
                              {"retry_in", 90s},
                              {"empty", ""},
                              {"spaced", "a b"},
                              {"eq", "a=b"},
                              {"quote", "say \"x\""},
                              {"count", 3},
                              {"big", uint64_t{18446744073709551615u}},
                              {"ok", true},
                              {"mbps", 12.5},
                              {"err", Error::New("dial edge: connection refused")},
                              {"at", Time::FromUnix(0)}});
  EXPECT_EQ(out_,
            "time=2025-12-15T12:00:00.005Z level=INFO msg=\"agent starting\" device_id=dev-1 retry_in=1m30s "
            "empty=\"\" spaced=\"a b\" eq=\"a=b\" quote=\"say \\\"x\\\"\" count=3 big=18446744073709551615 ok=true "
            "mbps=12.5 err=\"dial edge: connection refused\" at=1970-01-01T00:00:00.000Z\n");
}

// Attributes given to With come before those of the call. A duration is a number of nanoseconds
// here, so 1500ms becomes 1500000000, while the text form writes units.
TEST_F(LoggerTest, JsonRecordHasFixedKeysThenAttributes) {
  Logger log = Make(kLevelDebug, true).With({{"session", 2}});
  log.Log(kLevelInfo + 2, "limits changed", {{"retry_in", 1500ms}, {"ratio", 0.5}, {"name", "x\ny"}});
  EXPECT_EQ(out_,
            "{\"time\":\"2025-12-15T12:00:00.005Z\",\"level\":\"INFO+2\",\"msg\":\"limits changed\","
            "\"session\":2,\"retry_in\":1500000000,\"ratio\":0.5,\"name\":\"x\\ny\"}\n");
}

// A level prints as the nearest name at or below it plus the distance: -1 is three above DEBUG
// (-4), so DEBUG+3. Below DEBUG the distance turns negative, so -6 is DEBUG-2.
TEST_F(LoggerTest, LevelNamesAndOffsets) {
  const struct {
    Level l;
    const char* name;
  } cases[] = {{-4, "DEBUG"}, {-6, "DEBUG-2"}, {-1, "DEBUG+3"}, {0, "INFO"}, {2, "INFO+2"},
               {4, "WARN"},   {7, "WARN+3"},  {8, "ERROR"},   {12, "ERROR+4"}};
  for (const auto& c : cases) EXPECT_EQ(LevelString(c.l), c.name);
  // Parsing ignores the case of the name and adds the signed offset, which may cross other names:
  // error-10 is 8 - 10 = -2.
  const struct {
    const char* in;
    Level want;
  } parse[] = {{"debug", -4}, {"INFO", 0}, {"Warn", 4}, {"error", 8}, {"warn-4", 0}, {"info+2", 2}, {"error-10", -2}};
  for (const auto& c : parse) {
    auto l = ParseLevel(c.in);
    ASSERT_TRUE(l.ok()) << c.in;
    EXPECT_EQ(*l, c.want) << c.in;
  }
}

TEST_F(LoggerTest, NewLoggerChecksLevelAndFormat) {
  Writer w = [this](std::string_view s) { out_ += s; };
  // warn-4 is 4 - 4 = 0, the level of INFO, so the Info record passes and the Debug one, at -4, is
  // dropped.
  auto shifted = NewLogger(w, "warn-4", "text");
  ASSERT_TRUE(shifted.ok());
  shifted->Info("visible");
  shifted->Debug("hidden");
  EXPECT_NE(out_.find("msg=visible"), std::string::npos);
  EXPECT_EQ(out_.find("hidden"), std::string::npos);

  // Empty settings are errors, not defaults. The format must match exactly, so JSON is refused
  // although level names may be in either case.
  const struct {
    const char* level;
    const char* format;
    const char* want;
  } bad[] = {
      {"loud", "text", "log level: level string \"loud\": unknown name"},
      {"", "text", "log level: level string \"\": unknown name"},
      {"info+x", "text", "log level: level string \"info+x\": parsing \"+x\": invalid syntax"},
      {"info", "JSON", "unknown log format \"JSON\" (want text or json)"},
      {"info", "", "unknown log format \"\" (want text or json)"},
  };
  for (const auto& c : bad) {
    auto l = NewLogger(w, c.level, c.format);
    ASSERT_FALSE(l.ok()) << c.level << " " << c.format;
    EXPECT_EQ(l.error().Message(), c.want);
  }
}

TEST_F(LoggerTest, EachRecordIsOneWriteFromManyThreads) {
  std::mutex mu;
  std::vector<std::string> writes;
  auto log = NewLogger(
      [&](std::string_view s) {
        // The vector is shared by all eight threads, so the push needs a lock of its own if writer
        // calls overlap.
        std::lock_guard l(mu);
        writes.emplace_back(s);
      },
      "info", "text");
  ASSERT_TRUE(log.ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) log->Info("tick", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(writes.size(), 1600u);
  for (const auto& w : writes) {
    // The first newline must be the last character, so two records joined in one write fail. An
    // empty write would pass here, as size() - 1 wraps to npos, but fails the next check.
    EXPECT_EQ(w.find('\n'), w.size() - 1);
    EXPECT_EQ(w.rfind("time=", 0), 0u);
  }
}

// Clear forgets what was seen, so a failure that comes back after it is let through again.
TEST(RepeatGuard, OncePerDistinctTextAgainAfterClear) {
  RepeatGuard g;
  EXPECT_TRUE(g.First("agent: pause.json: permission denied"));
  EXPECT_FALSE(g.First("agent: pause.json: permission denied"));
  EXPECT_TRUE(g.First("agent: pause.json: not a regular file"));
  EXPECT_FALSE(g.First("agent: pause.json: not a regular file"));
  g.Clear();
  EXPECT_TRUE(g.First("agent: pause.json: not a regular file"));
}

}  // namespace
}  // namespace corvane::obs
