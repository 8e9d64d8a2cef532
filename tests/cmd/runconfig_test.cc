/*
 * Pins down how the run configuration is put together and checked. Values start from defaults, are
 * replaced by agent.json and then by the flags; loadRunConfig and parseRunFlags refuse what they
 * cannot read, while limits() and checkStreamsFit judge the numbers afterwards. writeRunConfig is
 * checked by loading its output again. The later tests cover the default directories for each
 * system and the exit statuses of the command line. Expected messages are mostly compared in full,
 * so a change of wording in the code has to be made here too.
 */
#include "cmd/agent/runconfig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "cmd/agent/commands.h"
#include "test_support.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace corvane::agentcmd {
namespace {

// Gives each test an empty directory of its own and removes it afterwards, with whatever the test
// wrote there.
class RunConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test_support::MakeTempDir("corvane-runconfig"); }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes or replaces a file and returns its path. The stream is a temporary that closes at the
  // end of its statement, so the text is on disk before the path is handed out.
  std::string Write(const std::string& name, const std::string& text) {
    std::string p = (dir_ / name).string();
    std::ofstream(p) << text;
    return p;
  }

  fs::path dir_;
};

// The place of -config among the flags must not matter: with 10 in the file, -max-streams 50 wins
// whether it stands before or after. With neither, the default of 300 remains.
TEST_F(RunConfigTest, FlagsOverrideTheFileWhichOverridesDefaults) {
  std::string cfg = Write("agent.json", R"({"max_streams": 10, "server": "edge:443"})");
  std::ostringstream out;
  const struct {
    std::vector<std::string> args;
    int want;
  } cases[] = {
      {{"-config", cfg, "-max-streams", "50"}, 50},
      {{"-max-streams", "50", "-config", cfg}, 50},
      {{"-config", cfg}, 10},
      {{}, 300},
  };
  for (const auto& c : cases) {
    auto r = parseRunFlags("run", c.args, out);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->MaxStreams, c.want);
  }
  auto r = parseRunFlags("run", {"-config", cfg}, out);
  EXPECT_EQ(r->Server, "edge:443");
  // The path of the file itself is kept in the result along with its settings.
  EXPECT_EQ(r->ConfigFile, cfg);
}

// A path in the file is taken from the file's directory, so "st" becomes DIR/st wherever the agent
// is started. The same "st" given as a flag stays as typed, and absolute paths are left alone in
// the file.
TEST_F(RunConfigTest, RelativePathsFollowTheFileButNotTheFlags) {
  std::string cfg = Write("agent.json", R"({"state_dir": "st", "ca_file": "/abs/ca.pem", "metrics_file": "m/x.prom",
                                            "pair_api_ca_file": "pair-ca.pem"})");
  auto r = loadRunConfig(cfg);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->StateDir, (dir_ / "st").string());
  EXPECT_EQ(r->CAFile, "/abs/ca.pem");
  EXPECT_EQ(r->MetricsFile, (dir_ / "m/x.prom").string());
  EXPECT_EQ(r->PairAPICAFile, (dir_ / "pair-ca.pem").string());
  std::ostringstream out;
  auto f = parseRunFlags("run", {"-config", cfg, "-state-dir", "st"}, out);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->StateDir, "st");
}

// A misspelt key is an error and not ignored, so "sever" cannot silently leave the server unset.
// The keys insecure and config get the same answer: they are not settings a file may hold.
TEST_F(RunConfigTest, FileRefusals) {
  const struct {
    const char* text;
    const char* want;  // after "config PATH: "
  } cases[] = {
      {R"({"insecure": true})", "json: unknown field \"insecure\""},
      {R"({"config": "x"})", "json: unknown field \"config\""},
      {R"({"sever": "x"})", "json: unknown field \"sever\""},
      {R"({"dial_timeout": 10})", "duration must be a string such as \"30s\""},
      {R"({"dial_timeout": "10"})", "time: missing unit in duration \"10\""},
      {R"({"max_streams": "10"})", "json: cannot unmarshal string into field \"max_streams\" of type int"},
      {R"({"server": "x"} junk)", "unexpected data after the JSON object"},
      {R"({"server": )", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    std::string p = Write("bad.json", c.text);
    auto r = loadRunConfig(p);
    ASSERT_FALSE(r.ok()) << c.text;
    // The path comes first in the message, so the reader knows which file to correct.
    EXPECT_EQ(r.error().Message(), "config " + p + ": " + c.want);
  }
  // A closing bracket after the object is tolerated, as is white space.
  for (const char* ok : {"{\"server\": \"x\"}}", "{\"server\": \"x\"}\n\n", "{\"dial_timeout\": \"1m30s\"}]"}) {
    auto r = loadRunConfig(Write("ok.json", ok));
    ASSERT_TRUE(r.ok()) << ok << ": " << r.error().Message();
  }
  // One minute and thirty seconds, 90 seconds in all, read from a string with units; the bare
  // number 10 and the string "10" were both refused above.
  EXPECT_EQ(loadRunConfig(Write("d.json", R"({"dial_timeout": "1m30s"})"))->DialTimeout, 90s);
  auto missing = loadRunConfig((dir_ / "nope.json").string());
  ASSERT_FALSE(missing.ok());
  // Only the beginning is compared; the reason that follows is left open.
  EXPECT_EQ(missing.error().Message().rfind("read config: open ", 0), 0u);
}

// A zero written for the stream limit, the idle timeout or the metrics interval comes back as the
// default: 300, 5 minutes and 1 minute. Zero is a value in its own right for the update interval,
// so it has to survive the round trip.
TEST_F(RunConfigTest, WrittenBackZeroesFallBackToDefaultsExceptUpdateInterval) {
  RunConfig c;
  c.Server = "edge:443";
  c.MaxStreams = 0;
  c.IdleTimeout = 0s;
  c.MetricsInterval = 0s;
  c.UpdateInterval = 0s;
  c.Insecure = true;
  c.Schedule = {"mon-fri 18:00-23:00"};
  std::string p = (dir_ / "agent.json").string();
  ASSERT_FALSE(writeRunConfig(p, c));
  // The temporary name must be gone once the write has succeeded.
  EXPECT_FALSE(fs::exists(p + ".tmp"));
  if (test_support::kHasPermissionBits) {
    EXPECT_EQ((fs::status(p).permissions() & fs::perms::all), fs::perms(0644));
  }
  std::string text = encodeRunConfig(c);
  // Insecure is set above but must not be written: the loader refuses that key, so a file holding
  // it could not be read back.
  EXPECT_EQ(text.find("insecure"), std::string::npos);
  // Written out explicitly, because leaving the key out would bring back the default on the next
  // load.
  EXPECT_NE(text.find("\"update_interval\": \"0s\""), std::string::npos);
  auto r = loadRunConfig(p);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->MaxStreams, 300);
  EXPECT_EQ(r->IdleTimeout, 5min);
  EXPECT_EQ(r->MetricsInterval, 1min);
  EXPECT_EQ(r->UpdateInterval, 0s);
  EXPECT_FALSE(r->Insecure);
  EXPECT_EQ(r->Schedule, c.Schedule);
}

TEST_F(RunConfigTest, WriteFollowsNoLinkPlantedBesideTheFile) {
  if (!test_support::CanMakeSymlinks()) GTEST_SKIP() << test_support::kNoSymlinks;
  // Whoever can write the directory can plant a link where a temporary
  // would go; an administrator's write must not go through it.
  const std::string victim = (dir_ / "victim").string();
  { std::ofstream(victim) << "keep"; }
  // A mode other than the 0644 of a written config, so that a change of permissions made through
  // the link would show as well as a change of contents.
  fs::permissions(victim, fs::perms(0600));
  const std::string p = (dir_ / "agent.json").string();
  // The link sits at the temporary name a plain write-and-rename would use, and points at the
  // victim.
  test_support::MakeSymlink(victim, p + ".tmp");
  RunConfig c;
  c.Server = "edge.example:443";
  ASSERT_FALSE(writeRunConfig(p, c));
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
  if (test_support::kHasPermissionBits) {
    EXPECT_EQ((fs::status(victim).permissions() & fs::perms::all), fs::perms(0600));
  }
  auto r = loadRunConfig(p);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Server, "edge.example:443");
  // The config must be a file of its own; renaming the planted link into place would have left a
  // link here.
  EXPECT_FALSE(fs::is_symlink(p));
}

TEST_F(RunConfigTest, LimitsChecksAndConversions) {
  const struct {
    double mbps, gb;
    int day;
    std::vector<std::string> schedule;
    const char* want;
  } bad[] = {
      {-1, 0, 0, {}, "max_mbps must not be negative"},
      {0, -1, 0, {}, "monthly_gb must not be negative"},
      {0, 0, 29, {}, "monthly_reset_day must be between 1 and 28"},
      {0, 0, -1, {}, "monthly_reset_day must be between 1 and 28"},
  };
  for (const auto& c : bad) {
    RunConfig rc;
    rc.MaxMbps = c.mbps;
    rc.MonthlyGB = c.gb;
    rc.MonthlyResetDay = c.day;
    auto l = rc.limits();
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().Message(), c.want);
  }
  RunConfig rc;
  // A gigabyte here is 10^9 bytes, not 2^30, so 1.5 gives 1,500,000,000.
  rc.MonthlyGB = 1.5;
  rc.MonthlyResetDay = 0;
  auto l = rc.limits();
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->MonthlyBytes, 1'500'000'000);
  EXPECT_EQ(l->resetDay(), 1);
  // The schedule is checked by limits() too, so a bad entry set directly in the struct is still
  // caught.
  rc.Schedule = {"someday 25:00-26:00"};
  EXPECT_FALSE(rc.limits().ok());
}

// NaN would pass every bound and mean no cap; infinity and huge values have
// no byte count. From the flags or the file, each is refused by limits(),
// which runs before anything starts.
TEST_F(RunConfigTest, CapsWithoutAByteCountAreRefused) {
  // Both numbers are valid JSON and load without error; it is limits() that has to refuse them.
  std::string huge = Write("huge.json", R"({"max_mbps": 1e300})");
  std::string hugeGB = Write("huge-gb.json", R"({"monthly_gb": 1e19})");
  // 9.3e9 GB would be 9.3e18 bytes, more than a signed 64-bit count can hold (about 9.22e18); the
  // bound of 1e9 stays well below. In the last two rows the flag replaces the file's value before
  // the check, so NaN is refused as NaN and 100 makes the huge value harmless.
  const struct {
    std::vector<std::string> args;
    const char* want;  // empty: accepted
  } cases[] = {
      {{"-max-mbps", "NaN"}, "max_mbps must be a number"},
      {{"-max-mbps", "nan"}, "max_mbps must be a number"},
      {{"-max-mbps", "Inf"}, "max_mbps must be at most 1000000000"},
      {{"-max-mbps", "+Infinity"}, "max_mbps must be at most 1000000000"},
      {{"-max-mbps", "-Inf"}, "max_mbps must not be negative"},
      {{"-max-mbps", "1e10"}, "max_mbps must be at most 1000000000"},
      {{"-max-mbps", "1e9"}, ""},
      {{"-monthly-gb", "NaN"}, "monthly_gb must be a number"},
      {{"-monthly-gb", "inf"}, "monthly_gb must be at most 1000000000"},
      {{"-monthly-gb", "9.3e9"}, "monthly_gb must be at most 1000000000"},
      {{"-monthly-gb", "1e9"}, ""},
      {{"-config", huge}, "max_mbps must be at most 1000000000"},
      {{"-config", hugeGB}, "monthly_gb must be at most 1000000000"},
      {{"-config", huge, "-max-mbps", "NaN"}, "max_mbps must be a number"},
      {{"-config", huge, "-max-mbps", "100"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream out;
    auto r = parseRunFlags("run", c.args, out);
    // Parsing accepts even NaN and infinity, so a caller that skips limits() would run with them.
    ASSERT_TRUE(r.ok()) << r.error().Message();
    auto l = r->limits();
    EXPECT_EQ(l.ok() ? "" : l.error().Message(), c.want);
  }
  RunConfig rc;
  rc.MaxMbps = kMaxRunMbps;
  // 10^9 megabits are 10^15 bits; divided by 8 that is 125,000,000,000,000 bytes per second.
  EXPECT_EQ(rc.maxBytesPerSec(), 125'000'000'000'000);
  rc.MonthlyGB = kMaxRunMonthlyGB;
  auto l = rc.limits();
  ASSERT_TRUE(l.ok()) << l.error().Message();
  // 10^9 GB times 10^9 bytes is 10^18, which still fits a signed 64-bit integer.
  EXPECT_EQ(l->MonthlyBytes, 1'000'000'000'000'000'000);
}

// A stream limit fits when it and the reserve fit the open-files limit; 0
// stands for the default of 300.
TEST(StreamsFit, StreamsAndTheReserveMustFitTheOpenFilesLimit) {
  // The reserve is 64 files: 300 streams need 364, and one file fewer is refused. The largest int
  // needs 2147483711, which is beyond an int, so the sum has to be made in a wider type or it
  // would wrap and seem to fit.
  const struct {
    int streams;
    uint64_t openFiles;
    const char* want;  // empty: fits
  } cases[] = {
      {300, 364, ""},
      {300, 363, "max_streams 300 needs 364 open files but this process may open only 363; lower max_streams or "
                 "raise the open-files limit"},
      {0, 363, "max_streams 300 needs 364 open files but this process may open only 363; lower max_streams or "
               "raise the open-files limit"},
      {-5, 364, ""},
      {1, 65, ""},
      {1, 64, "max_streams 1 needs 65 open files but this process may open only 64; lower max_streams or raise "
              "the open-files limit"},
      {2147483647, 1048576,
       "max_streams 2147483647 needs 2147483711 open files but this process may open only 1048576; lower "
       "max_streams or raise the open-files limit"},
      {2147483647, UINT64_MAX, ""},
  };
  for (const auto& c : cases) {
    Error err = checkStreamsFit(c.streams, c.openFiles);
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.streams << " streams, " << c.openFiles << " files";
  }
}

// agent.json is read only when it is a regular file of at most 1 MiB: a
// directory is refused at once, naming the path (a device and a named pipe
// too: runconfig_linux_test.cc).
TEST_F(RunConfigTest, ConfigFileMustBeABoundedRegularFile) {
  // The object is followed by a full 1 MiB of spaces, so the file is too large by the length of
  // the object. White space after the object is otherwise accepted, which leaves the size as the
  // only reason to refuse.
  std::string large = Write("large.json", "{\"server\": \"edge:443\"}" + std::string(kMaxConfigFileSize, ' '));
  // Two braces and the limit less two spaces make exactly 1048576 bytes: the limit itself is
  // allowed.
  std::string limit = Write("limit.json", "{}" + std::string(kMaxConfigFileSize - 2, ' '));
  const struct {
    std::string path;
    std::string want;  // empty: read
  } cases[] = {
      {dir_.string(), "read config: open " + dir_.string() + ": not a regular file"},
      {large, "read config: read " + large + ": larger than 1048576 bytes"},
      {limit, ""},
  };
  for (const auto& c : cases) {
    auto r = loadRunConfig(c.path);
    EXPECT_EQ(r.ok() ? "" : r.error().Message(), c.want) << c.path;
  }
}

// Blanks around an entry are dropped, and a bad entry is refused while the flags are parsed,
// before limits() is asked.
TEST_F(RunConfigTest, ScheduleFlagSplitsAtSemicolonsAndIsChecked) {
  std::ostringstream out;
  auto r = parseRunFlags("run", {"-schedule", " mon-fri 18:00-23:00 ;sat,sun 08:00-24:00"}, out);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Schedule, (std::vector<std::string>{"mon-fri 18:00-23:00", "sat,sun 08:00-24:00"}));
  auto bad = parseRunFlags("run", {"-schedule", "mon 9-5"}, out);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("invalid value \"mon 9-5\" for flag -schedule: ", 0), 0u);
}

TEST(Paths, PerSystemDefaultsAndJoin) {
  Paths l = pathsFor("linux");
  EXPECT_EQ(l.State, "/var/lib/corvane");
  EXPECT_EQ(l.Config, "/etc/corvane");
  EXPECT_EQ(l.Control, "/var/lib/corvane-control");
  // An empty or relative ProgramData is no place for the service's state.
  const char* old = std::getenv("ProgramData");
  // Copied into a string, because the pointer from getenv may no longer be valid after the
  // variable is changed.
  const std::optional<std::string> saved = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
  // Unset in effect, relative, without a drive, and relative to the current directory of drive C:
  // none names a fixed place, so each falls back to C:\ProgramData.
  for (const char* bad : {"", "ProgramData", "\\ProgramData", "C:ProgramData"}) {
    test_support::SetEnv("ProgramData", bad);
    Paths w = pathsFor("windows");
    EXPECT_EQ(w.State, "C:\\ProgramData\\Corvane") << bad;
    EXPECT_EQ(w.Config, "C:\\ProgramData\\Corvane") << bad;
    EXPECT_EQ(w.Control, "C:\\ProgramData\\Corvane-control") << bad;
  }
  // A path with a drive and a root is taken, and so is a network share.
  for (const char* good : {"D:\\Data", "\\\\server\\share"}) {
    test_support::SetEnv("ProgramData", good);
    EXPECT_EQ(pathsFor("windows").State, std::string(good) + "\\Corvane");
  }
  // The environment belongs to the whole process, so the former value is put back, or the variable
  // removed if there was none.
  if (saved) {
    test_support::SetEnv("ProgramData", saved->c_str());
  } else {
    test_support::UnsetEnv("ProgramData");
  }
  // The separator follows the directory given, not the system the test runs on, so both forms can
  // be checked on one machine.
  EXPECT_EQ(joinOS("/etc/corvane", "agent.json"), "/etc/corvane/agent.json");
  EXPECT_EQ(joinOS("C:\\ProgramData\\Corvane", "agent.json"), "C:\\ProgramData\\Corvane\\agent.json");
}

// Usage goes to the error stream even when it was asked for, and standard output stays empty. Only
// the status tells the two apart: 0 for help, 2 for a missing or unknown command.
TEST(Commands, ExitStatusesAndUsage) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* err_prefix;
  } cases[] = {
      {{}, 2, "usage:\n"},
      {{"bogus"}, 2, "agent: unknown command \"bogus\"\nusage:\n"},
      {{"help"}, 0, "usage:\n"},
      {{"-h"}, 0, "usage:\n"},
      {{"--help"}, 0, "usage:\n"},
  };
  for (const auto& c : cases) {
    std::istringstream in;
    std::ostringstream out, err;
    EXPECT_EQ(Main(c.args, {in, out, err}), c.status);
    EXPECT_EQ(err.str().rfind(c.err_prefix, 0), 0u) << err.str();
    EXPECT_EQ(out.str(), "");
  }
  std::istringstream in;
  std::ostringstream out, err;
  EXPECT_EQ(Main({"version"}, {in, out, err}), 0);
  // The text after the opening bracket is left open; only the name and version are fixed.
  EXPECT_EQ(out.str().rfind("agent 0.1.0-beta (", 0), 0u);
}

}  // namespace
}  // namespace corvane::agentcmd
