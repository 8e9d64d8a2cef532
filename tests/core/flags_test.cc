/*
 * Feeds argument lists to a FlagSet and checks the variables it fills, the arguments it leaves
 * over and the text it prints. The tests share no state: each FlagSet gets its own Vars through
 * Bind, which must run before Parse so that the names are known. Output goes to a string stream,
 * so a test can compare the help and error text as well as the returned error.
 */
#include "core/flags.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace std::chrono_literals;

namespace corvane {
namespace {

// The initial values double as the flags' defaults: the 300 and 10s here are what the help prints.
struct Vars {
  bool insecure = false;
  std::string server;
  int streams = 300;
  double mbps = 0;
  Duration dial = 10s;
};

// Registers pointers into v, so Parse writes straight into it and v has to outlive the parsing.
void Bind(FlagSet& fs, Vars& v) {
  fs.Bool(&v.insecure, "insecure", "skip edge certificate checks (development only)");
  fs.String(&v.server, "server", "edge address, host:port (required)");
  fs.Int(&v.streams, "max-streams", "maximum concurrent connections");
  fs.Float64(&v.mbps, "max-mbps", "bandwidth cap in megabits per second, 0 = unlimited");
  fs.DurationVar(&v.dial, "dial-timeout", "timeout for connecting to a destination");
}

TEST(Flags, AcceptedForms) {
  std::ostringstream out;
  FlagSet fs("run", &out);
  Vars v;
  Bind(fs, v);
  // "rest" is the first word that is neither a flag nor a value, and parsing stops there. That is
  // why "-not-a-flag" after it is left as an argument and not refused as undefined.
  ASSERT_FALSE(fs.Parse({"-server", "edge:443", "--max-streams=5", "-insecure", "-max-mbps", "12.5",
                         "-dial-timeout=2.5s", "rest", "-not-a-flag"}));
  EXPECT_EQ(v.server, "edge:443");
  EXPECT_EQ(v.streams, 5);
  EXPECT_TRUE(v.insecure);
  EXPECT_EQ(v.mbps, 12.5);
  EXPECT_EQ(v.dial, 2500ms);
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"rest", "-not-a-flag"}));
  EXPECT_TRUE(fs.Changed("server"));
  // Bind registers no "config"; asking about such a name yields false.
  EXPECT_FALSE(fs.Changed("config"));
  EXPECT_EQ(out.str(), "");

  // A boolean takes its value only with "="; "--" ends the flags.
  FlagSet fs2("run", &out);
  Vars v2;
  Bind(fs2, v2);
  ASSERT_FALSE(fs2.Parse({"-insecure=false", "--", "-server", "x"}));
  EXPECT_FALSE(v2.insecure);
  EXPECT_EQ(fs2.Args(), (std::vector<std::string>{"-server", "x"}));
}

TEST(Flags, ErrorsAreReturnedWithTheHelp) {
  // "many" is no number, while 99999999999 is one but exceeds a 32-bit int, so their errors
  // differ. "30" fails as a duration because it has no unit.
  const struct {
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-server"}, "flag needs an argument: -server"},
      {{"-max-streams", "many"}, "invalid value \"many\" for flag -max-streams: parse error"},
      {{"-max-streams", "99999999999"}, "invalid value \"99999999999\" for flag -max-streams: value out of range"},
      {{"-dial-timeout", "30"}, "invalid value \"30\" for flag -dial-timeout: parse error"},
      {{"-insecure=maybe"}, "invalid boolean value \"maybe\" for -insecure: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    FlagSet fs("run", &out);
    Vars v;
    Bind(fs, v);
    Error err = fs.Parse(c.args);
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.Message(), c.want);
    // rfind with position 0 matches only at the start, so the error has to come first, with the
    // usage directly below it.
    EXPECT_EQ(out.str().rfind(std::string(c.want) + "\nUsage of run:\n", 0), 0u) << out.str();
  }
}

TEST(Flags, HelpListsFlagsSortedWithNonZeroDefaults) {
  std::ostringstream out;
  FlagSet fs("run", &out);
  Vars v;
  // Set before Bind so that the help has a non-zero default to show for a string, which it puts in
  // quotes.
  v.server = "edge:443";
  Bind(fs, v);
  Error err = fs.Parse({"-h"});
  EXPECT_TRUE(Is(err, kHelp));
  EXPECT_EQ(out.str(),
            "Usage of run:\n"
            "  -dial-timeout duration\n"
            "    \ttimeout for connecting to a destination (default 10s)\n"
            "  -insecure\n"
            "    \tskip edge certificate checks (development only)\n"
            "  -max-mbps float\n"
            "    \tbandwidth cap in megabits per second, 0 = unlimited\n"
            "  -max-streams int\n"
            "    \tmaximum concurrent connections (default 300)\n"
            "  -server string\n"
            "    \tedge address, host:port (required) (default \"edge:443\")\n");
}

}  // namespace
}  // namespace corvane
