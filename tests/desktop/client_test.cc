/*
 * Drives a Client against real files in a state directory and a control directory, with the clock
 * stopped at kNow so that ages and pause ends are exact. Most tests put JSON files down, call one
 * Client method, and check the returned value or what is left on disk. Reads may fall back from
 * the control directory to the state directory, while writes go to the control directory whenever
 * there is one. Permission tests repeat the calls through AsOtherUser after closing a directory.
 * Pairing tests run a thread that plays the agent, exchanging request and result files with Pair
 * through the control directory.
 */
#include "desktop/client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "control/files.h"
#include "desktop/test_dirs.h"

namespace corvane::desktop::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The parse result is dereferenced without a check, so text must be a valid RFC 3339 time.
Time At(std::string_view text) { return *ParseRFC3339(text); }
// At namespace scope, so lambdas such as the one Make installs as the clock can use it without a
// capture.
const Time kNow = At("2026-03-10T12:00:00Z");

// A running agent's status, written age before kNow.
control::Status RunningStatus(Duration age) {
  // Phase stays empty here. Tests that need an unpaired or revoked agent set Phase and Sharing
  // together afterwards.
  control::Status s;
  s.UpdatedAt = kNow - age;
  s.Version = "0.1.0-beta";
  s.Connected = true;
  s.Sharing = "active";
  // A limits source marks an agent held to the shorter freshness limit: with it a 45 s old status
  // is already not_running, without it (and without a phase) the same age still counts as running.
  s.Local.Source = "config";
  return s;
}

class ClientTest : public testing::AgentDirs {
 protected:
  // Without control the second path is the empty string, which Client takes as "no control
  // directory", so that reads and writes both go to the state directory. Now always returns kNow,
  // so a status written 1 s old stays 1 s old however long the test takes.
  Client Make(bool withControl = true) const {
    Client c;
    c.Dirs = {state(), withControl ? control() : ""};
    c.Now = [] { return kNow; };
    return c;
  }
  static void PutStatus(const std::string& dir, const control::Status& s) {
    Put(dir, control::kStatusFile, control::EncodeJSON(s));
  }
};

// ---------------------------------------------------------------------------
// Locating the directories.

TEST_F(ClientTest, LocateByVariablesThenByWhatExists) {
  // State and defaultState are the same path under root, so the cases tell the outcomes apart by
  // the Control half: empty means an agent without a control directory.
  const platform::AgentDirs layout{JoinPath(root(), "Corvane"), JoinPath(root(), "Corvane-control")};
  const std::string defaultState = JoinPath(root(), "Corvane");
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> make;  // folders under root to create
    Dirs want;
  };
  // Once either variable is set, the disk is not consulted: with only the control variable, State
  // comes back empty even though the Corvane folder exists. With no variables an existing control
  // folder decides, then an existing state folder, and if there is neither the full layout is
  // returned.
  const Case cases[] = {
      {"both variables", {{"CORVANE_AGENT_STATE_DIR", "/s"}, {"CORVANE_AGENT_CONTROL_DIR", "/c"}}, {}, {"/s", "/c"}},
      {"only the state variable: no control directory", {{"CORVANE_AGENT_STATE_DIR", "/s"}}, {}, {"/s", ""}},
      {"only the control variable", {{"CORVANE_AGENT_CONTROL_DIR", "/c"}}, {"Corvane"}, {"", "/c"}},
      {"the control directory exists", {}, {"Corvane-control"}, {layout.State, layout.Control}},
      {"only the state directory exists", {}, {"Corvane"}, {defaultState, ""}},
      {"neither exists", {}, {}, {layout.State, layout.Control}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& d : c.make) fs::create_directories(JoinPath(root(), d));
    // An unset variable reads as an empty string, the same convention AppEnvironment's lookup
    // follows.
    auto env = [&c](std::string_view name) {
      auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::string() : it->second;
    };
    auto got = LocateIn(env, layout, defaultState);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
    // Each case looks at what exists under root, so its folders must go before the next one. The
    // checks after the loop also depend on starting with neither folder present.
    for (const auto& d : c.make) fs::remove_all(JoinPath(root(), d));
  }

  // Only an unknown default state directory fails, and only when it is asked.
  auto env = [](std::string_view) { return std::string(); };
  // Nothing exists yet, so the search gets as far as the default state directory and returns its
  // error. Once the control folder is created the search ends there, and the same error argument
  // does no harm.
  EXPECT_FALSE(LocateIn(env, layout, Error::New("no state directory")).ok());
  fs::create_directories(layout.Control);
  EXPECT_TRUE(LocateIn(env, layout, Error::New("no state directory")).ok());
}

TEST_F(ClientTest, TheAppsEnvironmentHidesTheAgentsVariables) {
  ::setenv("CORVANE_AGENT_CONTROL_DIR", "/elsewhere", 1);
  ::setenv("CORVANE_DESKTOP_TEST_OTHER", "x", 1);
  // Both CORVANE_ names are really set in the process at this point, so the empty answers come
  // from the lookup hiding them, while PATH passes through unchanged.
  platform::EnvLookup env = AppEnvironment();
  EXPECT_EQ(env("CORVANE_AGENT_CONTROL_DIR"), "");
  EXPECT_EQ(env("CORVANE_DESKTOP_TEST_OTHER"), "");
  EXPECT_EQ(env("PATH"), std::getenv("PATH"));
  ::unsetenv("CORVANE_AGENT_CONTROL_DIR");
  ::unsetenv("CORVANE_DESKTOP_TEST_OTHER");
}

// ---------------------------------------------------------------------------
// Classifying the agent.

TEST_F(ClientTest, SnapshotClassifiesTheStatusFile) {
  // Clears the limits source so that the phase alone marks the agent as one with the shorter
  // freshness limit.
  auto withPhase = [](Duration age, std::string phase) {
    control::Status s = RunningStatus(age);
    s.Local.Source.clear();
    s.Phase = s.Sharing = std::move(phase);
    return control::EncodeJSON(s);
  };
  auto older = [](Duration age) {  // an agent that writes neither phase nor limits source
    control::Status s = RunningStatus(age);
    s.Local.Source.clear();
    return control::EncodeJSON(s);
  };
  const std::string fresh = control::EncodeJSON(RunningStatus(5s));
  struct Case {
    const char* name;
    std::string controlStatus;  // "" = no file
    std::string stateStatus;
    std::string agent;
    std::string errorPrefix;
  };
  // The ages bracket two limits: with a phase or limits source 30 s is running and 45 s is not;
  // with neither 45 s is running and 61 s is not. A time ahead of the clock, here 12:10 against
  // 12:00, counts as fresh. A bad file in one directory is reported only when the other gives no
  // usable status. The oversized case is 65537 bytes, one more than the limit.
  const Case cases[] = {
      {"fresh", fresh, "", "running", ""},
      {"only in the state directory", "", fresh, "running", ""},
      {"45 s old with a limits source", control::EncodeJSON(RunningStatus(45s)), "", "not_running", ""},
      {"30 s old with a limits source", control::EncodeJSON(RunningStatus(30s)), "", "running", ""},
      {"45 s old with a phase", withPhase(45s, "unpaired"), "", "not_running", ""},
      {"45 s old with neither", older(45s), "", "running", ""},
      {"61 s old with neither", older(61s), "", "not_running", ""},
      {"stopped long ago", control::EncodeJSON(RunningStatus(24h * 90)), "", "not_running", ""},
      {"clock ahead of ours", control::EncodeJSON(RunningStatus(-10min)), "", "running", ""},
      {"revoked", withPhase(10s, "revoked"), "", "revoked", ""},
      {"unpaired", withPhase(10s, "unpaired"), "", "unpaired", ""},
      {"a newer agent's unknown keys", "{\"updated_at\": \"2026-03-10T11:59:58Z\", \"sharing\": \"active\", "
                                       "\"future\": {\"x\": [1, 2]}, \"local_limits\": {\"source\": \"file\"}}",
       "", "running", ""},
      {"not JSON", "{ nope", "", "not_running", "agent: status.json: invalid JSON"},
      {"truncated", fresh.substr(0, fresh.size() / 2), "", "not_running", "agent: status.json: invalid JSON"},
      {"a wrong type", "{\"updated_at\": 5}", "", "not_running", "agent: status.json: \"updated_at\""},
      {"oversized", std::string(65537, ' '), "", "not_running", "agent: status.json is larger than 65536 bytes"},
      {"a bad one in the control directory, a good one in the state directory", "{ nope", fresh, "running", ""},
      {"none in the control directory, a bad one in the state directory", "", "[]", "not_running",
       "agent: status.json: want a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files go first, or a case with an empty string would read what the previous case wrote.
    fs::remove(JoinPath(control(), "status.json"));
    fs::remove(JoinPath(state(), "status.json"));
    if (!c.controlStatus.empty()) Put(control(), "status.json", c.controlStatus);
    if (!c.stateStatus.empty()) Put(state(), "status.json", c.stateStatus);
    client::Snapshot s = Make().Snapshot();
    EXPECT_EQ(s.Agent, c.agent);
    EXPECT_THAT(s.Error, StartsWith(c.errorPrefix));
    // StartsWith matches everything when the prefix is empty, so the cases without an error need
    // this exact check.
    if (c.errorPrefix.empty()) {
      EXPECT_EQ(s.Error, "");
    }
    // A status that could not be read or parsed is left unset, never half filled. A stale one is
    // still present.
    EXPECT_EQ(s.Status.has_value(), c.errorPrefix.empty());
  }
}

TEST_F(ClientTest, SnapshotKeepsAStaleStatusAndItsAge) {
  PutStatus(control(), RunningStatus(10min));
  // Ten minutes is past both freshness limits, yet the content is kept, so a caller can still show
  // the last known version and how old it is.
  client::Snapshot s = Make().Snapshot();
  EXPECT_EQ(s.Agent, "not_running");
  ASSERT_TRUE(s.Status.has_value());
  EXPECT_EQ(s.Status->Version, "0.1.0-beta");
  EXPECT_EQ(s.Age, 10min);
}

TEST_F(ClientTest, SnapshotWithoutAStatus) {
  // The control directory exists: installed, never ran (or its status went).
  client::Snapshot s = Make().Snapshot();
  EXPECT_EQ(s.Agent, "not_running");
  EXPECT_EQ(s.Age, 0s);
  EXPECT_FALSE(s.Status.has_value());
  EXPECT_TRUE(s.CanControl);

  // Neither default folder: not installed, and nothing to write into.
  Client c = Make();
  // These two paths under root are never created in this test, so there is neither a status nor a
  // control directory to suggest an installation.
  c.Dirs = {JoinPath(root(), "Corvane"), JoinPath(root(), "Corvane-control")};
  s = c.Snapshot();
  EXPECT_EQ(s.Agent, "not_installed");
  EXPECT_FALSE(s.CanControl);
  EXPECT_EQ(s.Error, "");

  // No control directory: the state directory is read.
  s = Make(false).Snapshot();
  // The state directory alone is no sign of an installed agent. Only a status inside it changes
  // the answer, as the next lines show.
  EXPECT_EQ(s.Agent, "not_installed");
  PutStatus(state(), RunningStatus(1s));
  EXPECT_EQ(Make(false).Snapshot().Agent, "running");
}

TEST_F(ClientTest, SnapshotRefusesALinkedOrSpecialStatusFile) {
  // The link's target is a valid status one second old, so following the link would give
  // "running". The refusal can only come from the link itself.
  PutStatus(root(), RunningStatus(1s));
  fs::create_symlink(JoinPath(root(), "status.json"), JoinPath(control(), "status.json"));
  client::Snapshot s = Make().Snapshot();
  EXPECT_EQ(s.Agent, "not_running");
  EXPECT_THAT(s.Error, HasSubstr("is not a regular file"));

  // Removes the link, not its target, which frees the name for a directory, the other kind of
  // entry that must be refused.
  fs::remove(JoinPath(control(), "status.json"));
  fs::create_directory(JoinPath(control(), "status.json"));
  s = Make().Snapshot();
  EXPECT_EQ(s.Agent, "not_running");
  EXPECT_THAT(s.Error, HasSubstr("is not a regular file"));
}

TEST_F(ClientTest, ThePauseInForce) {
  const std::string open = R"({"since": "2026-03-10T09:00:00Z"})";
  auto until = [](const char* since, const char* t) {
    return std::string("{\"since\": \"") + since + "\", \"until\": \"" + t + "\"}";
  };
  struct Case {
    const char* name;
    std::string inControl, inState;
    std::optional<control::PauseState> want;
  };
  // Ends that are not after now are dropped first, so 12:00 at 12:00 is already over. Among the
  // rest an open end beats any time, and otherwise the later end wins whole, with its own since.
  // Ties differ: equal ends take the control directory's pause, two open ones the state
  // directory's. An unreadable pause becomes PauseState{}, with neither since nor until, and beats
  // a valid end at 13:00, so damage never lets sharing resume by itself.
  const Case cases[] = {
      {"none", "", "", std::nullopt},
      {"open-ended beats an end", until("2026-03-10T10:00:00Z", "2026-03-10T15:00:00Z"), open,
       control::PauseState{At("2026-03-10T09:00:00Z"), Time()}},
      {"the later end wins", until("2026-03-10T10:00:00Z", "2026-03-10T15:00:00Z"),
       until("2026-03-10T11:00:00Z", "2026-03-10T16:00:00Z"),
       control::PauseState{At("2026-03-10T11:00:00Z"), At("2026-03-10T16:00:00Z")}},
      {"equal ends: the control directory's", until("2026-03-10T10:00:00Z", "2026-03-10T15:00:00Z"),
       until("2026-03-10T11:00:00Z", "2026-03-10T15:00:00Z"),
       control::PauseState{At("2026-03-10T10:00:00Z"), At("2026-03-10T15:00:00Z")}},
      {"two open-ended: the state directory's", R"({"since": "2026-03-10T08:00:00Z"})", open,
       control::PauseState{At("2026-03-10T09:00:00Z"), Time()}},
      {"an end in the past is ignored", until("2026-03-10T10:00:00Z", "2026-03-10T11:00:00Z"), "", std::nullopt},
      {"an end exactly now is over", until("2026-03-10T10:00:00Z", "2026-03-10T12:00:00Z"), "", std::nullopt},
      {"a past end beside a running one", until("2026-03-10T10:00:00Z", "2026-03-10T11:00:00Z"),
       until("2026-03-10T10:30:00Z", "2026-03-10T13:00:00Z"),
       control::PauseState{At("2026-03-10T10:30:00Z"), At("2026-03-10T13:00:00Z")}},
      {"a damaged file pauses until resumed", "{ not json", until("2026-03-10T10:00:00Z", "2026-03-10T13:00:00Z"),
       control::PauseState{}},
      {"an oversized file pauses until resumed", std::string(70000, 'x'), "", control::PauseState{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(JoinPath(control(), "pause.json"));
    fs::remove(JoinPath(state(), "pause.json"));
    if (!c.inControl.empty()) Put(control(), "pause.json", c.inControl);
    if (!c.inState.empty()) Put(state(), "pause.json", c.inState);
    EXPECT_EQ(Make().Snapshot().Pause, c.want);
  }
}

TEST_F(ClientTest, TheOwnersLimitsFile) {
  // The unknown key is ignored rather than refused, and an empty schedule is kept as a value of
  // its own.
  Put(control(), "limits.json", R"({"max_mbps": 5, "schedule": [], "future_key": true})");
  client::Snapshot s = Make().Snapshot();
  ASSERT_TRUE(s.Limits.has_value());
  EXPECT_EQ(s.Limits->MaxMbps, 5);
  EXPECT_EQ(s.Limits->Schedule, std::vector<std::string>{});
  EXPECT_EQ(s.Error, "");

  // Out of bounds: shown as the snapshot's error, never as limits.
  Put(control(), "limits.json", R"({"max_mbps": 200000})");
  s = Make().Snapshot();
  EXPECT_FALSE(s.Limits.has_value());
  EXPECT_EQ(s.Error, "agent: limits.json: max_mbps must be between 0 and 100000");
  EXPECT_TRUE(s.LimitsInvalid);
  EXPECT_FALSE(s.LimitsUnreadable);
  // The group whose members may control the agent is the control
  // directory's own.
  struct stat st {};
  // Group is compared with the name the system gives for the directory's group id, so the test
  // holds whichever group the directory was created with. getgrgid returns null for an id without
  // an entry, hence the ASSERT before g is used.
  ASSERT_EQ(::stat(control().c_str(), &st), 0);
  const group* g = ::getgrgid(st.st_gid);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(s.Group, g->gr_name);

  // The status file's error comes first.
  Put(control(), "status.json", "garbage");
  // limits.json is still out of bounds here, so two errors compete for the snapshot's single Error
  // field.
  EXPECT_THAT(Make().Snapshot().Error, StartsWith("agent: status.json: "));

  // Only the write directory's file counts.
  fs::remove(JoinPath(control(), "limits.json"));
  Put(state(), "limits.json", R"({"max_mbps": 5})");
  // Unlike status.json, limits have no fallback: with a control directory the state directory's
  // file is ignored, and the same file counts once Make(false) turns the state directory into the
  // one written to.
  EXPECT_FALSE(Make().Snapshot().Limits.has_value());
  EXPECT_TRUE(Make(false).Snapshot().Limits.has_value());
}

TEST_F(ClientTest, TheWriteProbeLeavesNothingBehind) {
  EXPECT_TRUE(writable(control()));
  // The directory must list as empty even after a successful probe, since the agent reads files
  // from it.
  EXPECT_THAT(List(control()), IsEmpty());
  EXPECT_FALSE(writable(JoinPath(root(), "missing")));
  EXPECT_FALSE(writable(""));
  Put(root(), "file", "x");
  EXPECT_FALSE(writable(JoinPath(root(), "file")));
}

// ---------------------------------------------------------------------------
// Users outside the control group.

TEST_F(ClientTest, NoAccessWhenTheControlDirectoryIsClosed) {
  PutStatus(control(), RunningStatus(1s));
  Deny(control());
  // AsOtherUser hands back a string, so the lambda packs what it checks into one. The flag prints
  // as 0 or 1, and empty brackets mean that Error stayed empty: the refusal shows in Agent alone.
  std::string got = AsOtherUser([this] {
    client::Snapshot s = Make().Snapshot();
    return s.Agent + " " + std::to_string(s.CanControl) + " [" + s.Error + "]";
  });
  EXPECT_EQ(got, "no_access 0 []");
}

TEST_F(ClientTest, AClosedStateDirectoryIsSkippedWhenAControlDirectoryExists) {
  // An open-ended pause that would be in force if it could be read, so paused=0 further down shows
  // that the closed directory was skipped. The file is written before Deny closes the directory.
  Put(state(), "pause.json", R"({"since": "2026-03-10T09:00:00Z"})");
  ASSERT_EQ(::chmod(control().c_str(), 0777), 0);
  Deny(state());
  // No status anywhere it may look: the state directory's refusal counts as
  // "not found", and the control directory shows an installed agent.
  EXPECT_EQ(AsOtherUser([this] { return Make().Snapshot().Agent; }), "not_running");

  PutStatus(control(), RunningStatus(1s));
  std::string got = AsOtherUser([this] {
    Client c = Make();
    client::Snapshot s = c.Snapshot();
    // Resume looks in both directories, but a state directory that refuses access counts as
    // holding no pause, so it returns no error.
    Error err = c.Resume();
    return s.Agent + " paused=" + std::to_string(s.Pause.has_value()) + " [" + s.Error + "] resume=[" +
           err.Message() + "]";
  });
  EXPECT_EQ(got, "running paused=0 [] resume=[]");
}

TEST_F(ClientTest, ActionsWithoutPermissionSaySo) {
  Deny(control());
  std::string got = AsOtherUser([this] {
    Client c = Make();
    std::string out;
    control::LocalLimits l;
    l.MaxMbps = 5;
    // The braces run all four actions in order before the loop looks at the first error.
    for (Error err : {c.Pause(Time()), c.Resume(), c.SaveLimits(l), c.ResetLimits()}) {
      // Each error must match both kNoPermission and the general permission check, which gives the
      // "11" at the start of every line. The wrapped cause must survive for the second check to
      // hold.
      out += std::to_string(Is(err, kNoPermission)) + std::to_string(IsPermission(err)) + " " + err.Message() + "\n";
    }
    return out;
  });
  std::vector<std::string> lines;
  std::istringstream in(got);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // One line per action. The assertion comes first so that a missing or extra line prints the
  // whole text.
  ASSERT_EQ(lines.size(), 4u) << got;
  for (const std::string& line : lines) {
    EXPECT_THAT(line, StartsWith("11 client: no permission to control the agent: ")) << line;
    EXPECT_THAT(line, HasSubstr(control())) << line;
  }
  // Access has to be restored before the directory can be listed to show that none of the four
  // actions left a file behind.
  fs::permissions(control(), fs::perms::owner_all);
  EXPECT_THAT(List(control()), IsEmpty());
}

TEST_F(ClientTest, OtherFailuresAreNotAboutPermission) {
  Client c = Make();
  // A plain file stands where the directory should be, so the write fails for a reason other than
  // access. Telling the user they lack permission would then be misleading.
  c.Dirs.Control = JoinPath(root(), "file");
  Put(root(), "file", "x");
  Error err = c.Pause(Time());
  ASSERT_TRUE(err);
  EXPECT_FALSE(Is(err, kNoPermission));
}

// ---------------------------------------------------------------------------
// Actions.

TEST_F(ClientTest, PauseAndResumeUseTheRightDirectories) {
  Client c = Make();
  // An Error tests true when it holds a failure, so ASSERT_FALSE means that the action succeeded.
  ASSERT_FALSE(c.Pause(kNow + 1h));
  EXPECT_EQ(Get(control(), "pause.json"),
            "{\n  \"since\": \"2026-03-10T12:00:00Z\",\n  \"until\": \"2026-03-10T13:00:00Z\"\n}\n");
  EXPECT_THAT(List(state()), IsEmpty());  // nothing outside the control directory

  // An end equal to now is refused, which agrees with Snapshot treating a pause that ends exactly
  // now as over.
  Error past = c.Pause(kNow);
  ASSERT_TRUE(past);
  EXPECT_EQ(past.Message(), "agent: pause end is in the past");

  // A pause the agent's own command left in the state directory goes too.
  Put(state(), "pause.json", R"({"since": "2026-03-10T09:00:00Z"})");
  ASSERT_FALSE(c.Resume());
  EXPECT_FALSE(Exists(control(), "pause.json"));
  EXPECT_FALSE(Exists(state(), "pause.json"));
  EXPECT_FALSE(c.Resume());  // nothing to remove is no failure

  // Without a control directory the state directory is written.
  Client direct = Make(false);
  ASSERT_FALSE(direct.Pause(Time()));
  // An open-ended pause leaves the until key out instead of writing an empty or zero time.
  EXPECT_EQ(Get(state(), "pause.json"), "{\n  \"since\": \"2026-03-10T12:00:00Z\"\n}\n");
  EXPECT_FALSE(Exists(control(), "pause.json"));
}

TEST_F(ClientTest, SaveAndResetLimits) {
  Client c = Make();
  // 12:00:00.900 local time, seven hours east of UTC.
  c.Now = [] { return At("2026-03-10T12:00:00.9+07:00"); };
  control::LocalLimits l;
  l.MaxMbps = 20;
  // Zero and the empty list are limits the owner chose, so both are written out and not dropped as
  // unset.
  l.MonthlyGB = 0;
  l.MonthlyResetDay = 3;
  l.Schedule = std::vector<std::string>{};
  l.UpdatedAt = At("2020-01-01T00:00:00Z");  // replaced
  ASSERT_FALSE(c.SaveLimits(l));
  EXPECT_EQ(Get(control(), "limits.json"),
            "{\n  \"max_mbps\": 20,\n  \"monthly_gb\": 0,\n  \"monthly_reset_day\": 3,\n  \"schedule\": [],\n"
            "  \"updated_at\": \"2026-03-10T05:00:00Z\"\n}\n");
  EXPECT_EQ(Make().Snapshot().Limits->MaxMbps, 20);

  // Bounds are checked before anything is written, and the text comes back
  // unchanged.
  l.MaxMbps = 200000;
  Error err = c.SaveLimits(l);
  ASSERT_TRUE(err);
  // The text has no "agent: limits.json:" prefix, unlike the error Snapshot gives for the same
  // value read from disk.
  EXPECT_EQ(err.Message(), "max_mbps must be between 0 and 100000");
  EXPECT_THAT(Get(control(), "limits.json"), HasSubstr("\"max_mbps\": 20,"));

  ASSERT_FALSE(c.ResetLimits());
  EXPECT_FALSE(Exists(control(), "limits.json"));
  // Resetting when there is no file succeeds, just as resuming without a pause does.
  EXPECT_FALSE(c.ResetLimits());
  EXPECT_THAT(List(state()), IsEmpty());
}

// ---------------------------------------------------------------------------
// Pairing.

constexpr std::string_view kCode = "abcd-2345";

TEST_F(ClientTest, PairAnswersWithoutAskingTheAgent) {
  auto unpaired = [](bool pairingAPI) {
    control::Status s = RunningStatus(1s);
    s.Phase = s.Sharing = "unpaired";
    s.PairingAPI = pairingAPI;
    return s;
  };
  struct Case {
    const char* name;
    std::optional<control::Status> status;
    std::string code, consent;
    std::string want;
  };
  // The first failed check decides. A bad code is refused even with no status at all, and missing
  // consent is refused although the agent is ready to pair. Only a fresh status counts: the one an
  // hour old describes a paired agent, yet gives no_agent and not already_paired.
  const Case cases[] = {
      {"a code that does not normalise", std::nullopt, "ABC-123", "agent-v1", "invalid_code"},
      {"a code with a letter outside A-Z", std::nullopt, "ABCD234É", "agent-v1", "invalid_code"},
      {"no consent", unpaired(true), std::string(kCode), "", "consent_required"},
      {"another consent version", unpaired(true), std::string(kCode), "agent-v2", "consent_required"},
      {"a paired agent runs", RunningStatus(1s), std::string(kCode), "agent-v1", "already_paired"},
      {"a waiting agent that cannot pair here", unpaired(false), std::string(kCode), "agent-v1", "unavailable"},
      {"no agent, and a control directory", std::nullopt, std::string(kCode), "agent-v1", "no_agent"},
      {"a stopped agent", RunningStatus(1h), std::string(kCode), "agent-v1", "no_agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(JoinPath(control(), "status.json"));
    if (c.status) PutStatus(control(), *c.status);
    // An answer left over from an earlier pairing must survive a refusal, so the listing is taken
    // after it is written and compared after Pair returns.
    Put(control(), "pair-result.json", "{\"id\": \"old\"}");
    const auto before = List(control());
    PairResult r = Make().Pair(Context::Background(), c.code, c.consent, "en", "https://pair.invalid");
    EXPECT_EQ(r.Error, c.want);
    EXPECT_FALSE(r.OK);
    // Exactly two keys: these refusals carry no detail and no retry time.
    EXPECT_EQ(EncodeJSON(r), "{\"ok\":false,\"error\":\"" + c.want + "\"}");
    EXPECT_EQ(List(control()), before);  // no file touched
  }
}

TEST_F(ClientTest, PairWithoutPermission) {
  control::Status s = RunningStatus(1s);
  s.Phase = s.Sharing = "revoked";
  s.PairingAPI = true;
  PutStatus(control(), s);
  // The other user can still read that a waiting agent offers pairing, and only fails at writing
  // the request. After Deny below not even the status can be read, and the answer must be the
  // same.
  ASSERT_EQ(::chmod(control().c_str(), 0555), 0);  // readable, not writable
  std::string got = AsOtherUser([this] {
    return Make().Pair(Context::Background(), kCode, "agent-v1", "en", "https://pair.invalid").Error;
  });
  EXPECT_EQ(got, "no_access");

  Deny(control());
  got = AsOtherUser([this] {
    return Make().Pair(Context::Background(), kCode, "agent-v1", "en", "https://pair.invalid").Error;
  });
  EXPECT_EQ(got, "no_access");
}

// The waiting agent's side of a pairing: takes the request and answers it
// with answer (given the request) after first writing an answer to another
// request.
class WaitingAgent {
 public:
  // Polls every 5 ms until it takes one request, answers it and ends, so each object serves a
  // single pairing. answer runs on this thread, and a result with an empty ID means that no
  // matching answer is written.
  WaitingAgent(std::string dir, std::function<control::PairingResult(const control::PairingRequest&)> answer)
      : thread_([this, dir = std::move(dir), answer = std::move(answer)] {
          while (!stop_) {
            auto req = control::TakePairRequest(dir);
            if (req.ok() && *req) {
              taken_ = **req;
              control::PairingResult other;
              // It has the same shape as a real request ID, 16 hex digits, and reports success, so
              // a client that did not compare IDs would accept it as its own.
              other.ID = "0123456789abcdef";
              other.OK = true;
              other.DeviceID = "not yours";
              (void)control::WritePairResult(dir, other);
              if (auto res = answer(**req); !res.ID.empty()) (void)control::WritePairResult(dir, res);
              return;
            }
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  ~WaitingAgent() {
    // Set before the join, or the thread would poll forever when no request was ever written.
    stop_ = true;
    thread_.join();
  }
  // The join waits until the thread has written taken_, so reading it needs no lock. Call it only
  // when a request is certain to arrive, because stop_ is not set here. The empty replacement
  // thread keeps thread_ joinable, since joining a finished std::thread a second time throws, and
  // the destructor joins again.
  control::PairingRequest taken() {
    thread_.join();
    thread_ = std::thread([] {});
    return taken_;
  }

 private:
  std::atomic<bool> stop_{false};
  control::PairingRequest taken_;
  // Must stay the last member: members are initialised in declaration order, and the thread uses
  // stop_ and taken_ as soon as it starts.
  std::thread thread_;
};

class PairThroughTheAgent : public ClientTest {
 protected:
  // Leaves a fresh status from an unpaired agent that offers pairing, which gets Pair past its
  // early answers to the point of writing a request.
  void SetUp() override {
    ClientTest::SetUp();
    control::Status s = RunningStatus(1s);
    s.Phase = s.Sharing = "unpaired";
    s.PairingAPI = true;
    PutStatus(control(), s);
  }
};

// What the agent answers, and what Pair gives for it.
control::PairingResult Answer(bool ok, std::string device, std::string error, std::string message, int64_t retry) {
  // ID stays empty. Whoever sends the answer must copy it from the request, or WaitingAgent will
  // not write it.
  control::PairingResult r;
  r.OK = ok;
  r.DeviceID = std::move(device);
  r.Error = std::move(error);
  r.Message = std::move(message);
  r.RetryAfterSec = retry;
  return r;
}
// The agent's Message reaches the caller as Detail; the other values keep their names.
PairResult Want(bool ok, std::string device, std::string error, std::string detail, int64_t retry) {
  PairResult r;
  r.OK = ok;
  r.DeviceID = std::move(device);
  r.Error = std::move(error);
  r.Detail = std::move(detail);
  r.RetryAfterSec = retry;
  return r;
}

TEST_F(PairThroughTheAgent, TheMatchingAnswerIsTheResult) {
  struct Case {
    const char* name;
    control::PairingResult answer;
    PairResult want;
  };
  const std::string device = "6f1c1a3e-2b7d-4c55-9a0e-3f1d2c4b5a69";
  const std::string wait = "too many pairing attempts; try again in 1m30s";
  const Case cases[] = {
      {"paired", Answer(true, device, "", "", 0), Want(true, device, "", "", 0)},
      {"rate limited", Answer(false, "", "rate_limited", wait, 90), Want(false, "", "rate_limited", wait, 90)},
      {"stale", Answer(false, "", "stale_request", "", 0), Want(false, "", "stale_request", "", 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl = Make();
    // Started before Pair, which blocks until an answer comes. It is destroyed at the end of each
    // round, so the captured reference to c stays valid while the thread runs.
    WaitingAgent agent(control(), [&c](const control::PairingRequest& req) {
      control::PairingResult r = c.answer;
      r.ID = req.ID;
      return r;
    });
    PairResult got = cl.Pair(Context::Background(), kCode, "agent-v1", "vi", "https://pair.invalid");
    EXPECT_EQ(got, c.want);
    control::PairingRequest req = agent.taken();
    EXPECT_THAT(req.ID, ::testing::MatchesRegex("[0-9a-f]{16}"));
    // The agent receives the normalised code: "abcd-2345" loses its dash and is put in upper case.
    EXPECT_EQ(req.Code, "ABCD2345");
    EXPECT_EQ(req.ConsentVersion, "agent-v1");
    EXPECT_EQ(req.Lang, "vi");
    EXPECT_EQ(req.RequestedAt, kNow);
  }
}

TEST_F(PairThroughTheAgent, AnAnswerToAnotherRequestIsNotTaken) {
  // The caller gives up a while after the other answer is there, not at a
  // fixed time: a late agent would find the request gone and wait forever.
  Client c = Make();
  // An hour is far longer than the test may run, so only the cancel can end the wait.
  c.PairWait = 1h;
  c.PairPoll = 10ms;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The init-capture gives the lambda its own copy of cancel, since C++17 does not allow capturing
  // a structured binding directly.
  WaitingAgent agent(control(), [cancel = cancel](const control::PairingRequest&) {
    // With a poll every 10 ms this leaves room for roughly 30 looks at the foreign answer before
    // the cancel.
    std::this_thread::sleep_for(300ms);  // the client reads the other answer meanwhile
    cancel();
    return control::PairingResult{};
  });
  PairResult got = c.Pair(ctx, kCode, "agent-v1", "en", "https://pair.invalid");
  EXPECT_EQ(got.Error, "timeout");
  EXPECT_FALSE(got.OK);
  (void)agent.taken();
  EXPECT_FALSE(Exists(control(), "pair-request.json"));
}

TEST_F(PairThroughTheAgent, NobodyAnswersOrTheCallerGivesUp) {
  // No agent takes the request: at the end it is removed, so the agent does
  // not act on a request nobody waits for.
  Client c = Make();
  // Now stands still in these tests, so the wait has to be measured by a clock other than c.Now
  // for this to end at all.
  c.PairWait = 50ms;
  c.PairPoll = 10ms;
  EXPECT_EQ(c.Pair(Context::Background(), kCode, "agent-v1", "en", "").Error, "timeout");
  EXPECT_FALSE(Exists(control(), "pair-request.json"));

  // The caller's context ends the wait the same way, however long the wait.
  c.PairWait = 1h;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancels only once the request file exists, so the cancel reaches a wait in progress and not a
  // call that has yet to start.
  std::thread canceller([&, cancel = cancel] {
    while (!Exists(control(), "pair-request.json")) std::this_thread::sleep_for(1ms);
    cancel();
  });
  EXPECT_EQ(c.Pair(ctx, kCode, "agent-v1", "en", "").Error, "timeout");
  canceller.join();
  EXPECT_FALSE(Exists(control(), "pair-request.json"));
}

TEST_F(PairThroughTheAgent, ARequestThatCannotBeWrittenFails) {
  // A directory under the request's name blocks the write although the control directory itself is
  // writable, so the answer is the general "failed" and not no_access.
  fs::create_directory(JoinPath(control(), "pair-request.json"));
  PairResult got = Make().Pair(Context::Background(), kCode, "agent-v1", "en", "");
  EXPECT_EQ(got.Error, "failed");
  EXPECT_THAT(got.Detail, HasSubstr("pair-request.json"));
}

TEST(PairResultJSON, LeavesOutEmptyValues) {
  // ok is written even when false; empty strings and a zero retry time are left out.
  EXPECT_EQ(EncodeJSON(PairResult{}), R"({"ok":false})");
  EXPECT_EQ(EncodeJSON(Want(false, "", "rate_limited", "wait", 90)),
            R"({"ok":false,"error":"rate_limited","detail":"wait","retryAfterSec":90})");
  EXPECT_EQ(EncodeJSON(Want(true, "d", "", "", 0)), R"({"ok":true,"deviceId":"d"})");
}

}  // namespace
}  // namespace corvane::desktop::client
