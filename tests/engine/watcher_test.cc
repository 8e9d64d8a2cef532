// The control watcher on its own: how pause files from both directories
// combine, when status.json is written and where, what a failed write does,
// the monthly count across a restart, and the status record itself.
#include <absl/time/civil_time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>

#include "agent/watcher.h"
#include "engine_fixture.h"
#include "test_support.h"

namespace corvane::agent::testing {

// Runs the watcher one poll at a time on the engine's clock, which it moves
// on by the time between polls, and sets the session facts that a live
// tunnel would.
struct WatcherProbe {
  WatcherProbe(std::shared_ptr<Agent> a, std::shared_ptr<std::atomic<int64_t>> clock)
      : agent(std::move(a)), clock(std::move(clock)) {}

  // One poll, `at` after the first; the clock moves on by the time since the
  // previous poll, so a test may also set it in between.
  void Poll(Duration at) {
    clock->fetch_add((at - prev).count());
    prev = at;
    agent->watcher().Poll();
  }
  void Connected(bool up) { agent->shared().connected.store(up); }
  void Session(Time since, Time lastPong, int32_t streams) {
    Shared& sh = agent->shared();
    sh.connected.store(true);
    sh.connectedAt.store(since.UnixNano());
    sh.lastPong.store(lastPong.UnixNano());
    sh.active.store(streams);
  }

  std::shared_ptr<Agent> agent;
  std::shared_ptr<std::atomic<int64_t>> clock;
  Duration prev{0};
};

namespace {

constexpr const char* kStateWriteFailed =
    "cannot write the status file; the monthly data count will not survive a restart";
constexpr const char* kLiveWriteFailed = "cannot write the status file for the desktop app";
constexpr const char* kControlUnusable =
    "cannot open the control directory: the desktop app cannot pause or limit sharing; check its group (agent "
    "service install)";
constexpr const char* kPauseUnreadable = "cannot read the pause file: sharing stays paused until it is fixed or removed";

// Engines that never reach an edge, on a clock the test sets, in a fixed
// zone one hour east of UTC; log records are kept.
class Watcher : public EngineFixture {
 protected:
  const absl::TimeZone zone_ = absl::FixedTimeZone(3600);
  // Wednesday 11 March 2026, 10:00 in zone_.
  const Time t0_ = At(2026, 3, 11, 10);

  Time At(int y, int mo, int d, int h, int mi = 0) const {
    return Time::FromAbsl(absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, 0), zone_));
  }

  fs::path State() const { return dir_ / "state"; }
  fs::path Control() const { return dir_ / "control"; }

  Config OfflineConfig() {
    Config c;
    c.DialEdge = [](Context) -> asio::awaitable<Result<std::unique_ptr<tunnel::mux::Conn>>> {
      co_return Error::New("no edge in this test");
    };
    c.StateDir = State().string();
    c.ControlDir = Control().string();
    c.Version = "test";
    c.Limits.Location = zone_;
    c.Now = [clock = clock_] { return Time::FromUnixNanos(clock->load()); };
    c.Logger = obs::Logger(obs::NewJSONHandler(
        [logs = logs_](std::string_view line) {
          std::lock_guard l(logs->mu);
          logs->lines.emplace_back(line);
        },
        obs::kLevelDebug));
    return c;
  }

  std::shared_ptr<Agent> NewAgent(Config c) {
    auto a = Agent::New(std::move(c));
    EXPECT_TRUE(a.ok()) << a.error().Message();
    return a.ok() ? *a : nullptr;
  }

  void SetClock(Time t) { clock_->store(t.UnixNano()); }

  // Records with this message so far.
  int Logged(std::string_view msg) {
    std::string want = "\"msg\":\"" + std::string(msg) + "\"";
    std::lock_guard l(logs_->mu);
    return static_cast<int>(std::count_if(logs_->lines.begin(), logs_->lines.end(),
                                          [&](const std::string& line) { return line.find(want) != std::string::npos; }));
  }

  void WritePause(const fs::path& dir, Time since, Time until) {
    WriteFile(dir / "pause.json", control::EncodeJSON(control::PauseState{since, until}));
  }

  // Which directories got a status.json since the last call (the files are
  // removed, so the next call sees only new writes).
  std::string Written() {
    std::string out;
    for (const auto& [name, dir] : {std::pair{"state", State()}, std::pair{"control", Control()}}) {
      std::error_code ec;
      if (fs::remove(dir / "status.json", ec)) out += out.empty() ? name : std::string("+") + name;
    }
    return out.empty() ? "-" : out;
  }

  struct Logs {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Logs> logs_ = std::make_shared<Logs>();
  std::shared_ptr<std::atomic<int64_t>> clock_ = std::make_shared<std::atomic<int64_t>>(t0_.UnixNano());
};

TEST_F(Watcher, PauseFilesOfBothDirectoriesMerge) {
  const Time zero;
  auto hours = [&](int n) { return t0_ + std::chrono::hours(n); };
  auto file = [](Time since, Time until) { return control::EncodeJSON(control::PauseState{since, until}); };
  const struct {
    const char* name;
    std::string control, state;  // pause.json as written, "" for none
    std::optional<control::PauseState> want;  // the pause the engine holds
    pb::SharingState sharing;
    Time changesAt;
    bool pauseError;
  } cases[] = {
      {"open-ended wins, earliest since",
       file(hours(-2), zero),
       file(hours(-1), hours(24)),
       control::PauseState{hours(-2), zero},
       pb::SHARING_STATE_PAUSED,
       zero,
       false},
      {"same with the directories swapped",
       file(hours(-1), hours(24)),
       file(hours(-3), zero),
       control::PauseState{hours(-3), zero},
       pb::SHARING_STATE_PAUSED,
       zero,
       false},
      {"two bounded pauses: the latest end",
       file(hours(-1), hours(1)),
       file(hours(-2), hours(5)),
       control::PauseState{hours(-2), hours(5)},
       pb::SHARING_STATE_PAUSED,
       hours(5),
       false},
      {"an expired pause takes no part",
       file(hours(-5), hours(-1)),
       file(hours(-1), hours(1)),
       control::PauseState{hours(-1), hours(1)},
       pb::SHARING_STATE_PAUSED,
       hours(1),
       false},
      {"only an expired pause: kept but ignored",
       file(hours(-5), hours(-1)),
       "",
       control::PauseState{hours(-5), hours(-1)},
       pb::SHARING_STATE_OFF_SCHEDULE,
       At(2026, 3, 11, 18),
       false},
      {"the state directory alone",
       "",
       file(hours(-1), zero),
       control::PauseState{hours(-1), zero},
       pb::SHARING_STATE_PAUSED,
       zero,
       false},
      {"an unreadable file pauses until further notice",
       R"({"since": )",
       file(hours(-1), hours(1)),
       control::PauseState{zero, zero},
       pb::SHARING_STATE_PAUSED,
       zero,
       true},
  };
  auto sched = control::ParseSchedule({"mon-fri 18:00-23:00"});
  ASSERT_TRUE(sched.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [dir, f] : {std::pair{Control(), c.control}, std::pair{State(), c.state}}) {
      fs::remove(dir / "pause.json");
      if (!f.empty()) WriteFile(dir / "pause.json", f);
    }
    int warned = Logged(kPauseUnreadable);
    Config cfg = OfflineConfig();
    cfg.Limits.Schedule = *sched;
    auto a = NewAgent(cfg);
    ASSERT_TRUE(a);
    WatcherProbe probe(a, clock_);
    // At creation, and the same at every poll after.
    for (int poll = 0; poll < 3; poll++) {
      auto held = a->sharingState().filePause();
      ASSERT_EQ(held != nullptr, c.want.has_value());
      if (held) {
        EXPECT_EQ(FormatRFC3339(held->Since), FormatRFC3339(c.want->Since));
        EXPECT_EQ(FormatRFC3339(held->Until), FormatRFC3339(c.want->Until));
      }
      control::Status st = a->status(t0_);
      EXPECT_EQ(st.Sharing, SharingName(c.sharing));
      EXPECT_EQ(FormatRFC3339(st.SharingChangesAt), FormatRFC3339(c.changesAt));
      if (c.pauseError) {
        EXPECT_EQ(st.PauseError.rfind("agent: pause.json: ", 0), 0u) << st.PauseError;
      } else {
        EXPECT_EQ(st.PauseError, "");
      }
      probe.Poll(std::chrono::seconds(2 * poll));
    }
    // A file that stays broken is reported once.
    EXPECT_EQ(Logged(kPauseUnreadable) - warned, c.pauseError ? 1 : 0);
  }
}

TEST_F(Watcher, PauseEndsAtItsUntilWithoutTheFileChanging) {
  auto sched = control::ParseSchedule({"mon-fri 18:00-23:00"});
  ASSERT_TRUE(sched.ok());
  Config cfg = OfflineConfig();
  cfg.Limits.Schedule = *sched;
  Time until = At(2026, 3, 11, 11);
  WritePause(Control(), At(2026, 3, 11, 9), until);
  auto a = NewAgent(cfg);
  ASSERT_TRUE(a);
  WatcherProbe probe(a, clock_);
  probe.Poll(0s);
  EXPECT_EQ(a->status(t0_).Sharing, "paused");
  // At the end instant itself the pause no longer counts: the schedule rules.
  SetClock(until);
  probe.Poll(2s);
  control::Status st = a->status(until);
  EXPECT_EQ(st.Sharing, "off_schedule");
  EXPECT_EQ(FormatRFC3339(st.SharingChangesAt), FormatRFC3339(At(2026, 3, 11, 18)));
  auto written = control::ReadStatus(Control().string());
  ASSERT_TRUE(written.ok()) << written.error().Message();
  EXPECT_EQ(written->Sharing, "off_schedule");
}

TEST_F(Watcher, FullAndLiveWritesKeepTheirIntervals) {
  // Default intervals: full every 30 s, live every 5 s, polled every 2 s.
  auto a = NewAgent(OfflineConfig());
  ASSERT_TRUE(a);
  ASSERT_EQ(a->config().StatusInterval, 30s);
  ASSERT_EQ(a->config().LiveStatusInterval, 5s);
  WatcherProbe probe(a, clock_);
  const std::string F = "state+control", L = "control", _ = "-";
  const std::map<int, std::function<void()>> events = {
      {38, [&] { ASSERT_FALSE(control::Pause(Control().string(), Now(), Time())); }},
      {70, [&] { ASSERT_TRUE(control::Resume(Control().string()).ok()); }},
      {72, [&] { probe.Connected(true); }},
      {80, [&] { WriteFile(Control() / "limits.json", R"({"max_mbps": 8})"); }},
      // The engine's clock moves into the next monthly period.
      {82, [&] { SetClock(At(2026, 4, 2, 10)); }},
  };
  const std::vector<std::string> want = {
      F, _, _, L, _, _, L, _, _, L, _, _, L, _, _,  // 0-28: first poll full, then live every 6 s
      F, _, _, L,                                   // 30-36: full again 30 s after the first
      F, _, _, L, _, _, L, _, _, L, _, _, L, _, _,  // 38-66: pause file appears; live at 44, not 42
      F,                                            // 68: 30 s after the full write at 38, not 60
      F,                                            // 70: pause file removed
      F, _, _, L,                                   // 72-78: tunnel came up
      F,                                            // 80: limits file changed
      F, _, _,                                      // 82-86: new monthly period
  };
  Written();
  for (size_t i = 0; i < want.size(); i++) {
    int at = static_cast<int>(2 * i);
    SCOPED_TRACE("poll at " + std::to_string(at) + " s");
    if (auto e = events.find(at); e != events.end()) e->second();
    probe.Poll(std::chrono::seconds(at));
    EXPECT_EQ(Written(), want[i]);
  }
}

TEST_F(Watcher, WritesGoWhereTheDirectoriesAre) {
  const struct {
    const char* name;
    bool control, state;
    bool same;  // the control directory is the state directory
    std::string full, live;
  } cases[] = {
      {"both", true, true, false, "state+control", "control"},
      {"state only", false, true, false, "state", "state"},
      {"control only", true, false, false, "control", "control"},
      {"one directory for both", true, true, true, "state", "state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = OfflineConfig();
    if (!c.control) cfg.ControlDir.clear();
    if (!c.state) cfg.StateDir.clear();
    if (c.same) cfg.ControlDir = cfg.StateDir;
    auto a = NewAgent(cfg);
    ASSERT_TRUE(a);
    WatcherProbe probe(a, clock_);
    Written();
    probe.Poll(0s);
    EXPECT_EQ(Written(), c.full);
    probe.Poll(6s);
    EXPECT_EQ(Written(), c.live);
  }
}

TEST_F(Watcher, FailedStatusWriteIsLoggedOnceAndRetried) {
  const struct {
    const char* name;
    fs::path faulty;  // the directory whose status.json cannot be written
    const char* msg;
    std::function<void()> breakIt, fixIt;
  } cases[] = {
      {"status.json in the state directory is a directory", State(), kStateWriteFailed,
       [&] {
         fs::remove(State() / "status.json");
         fs::create_directory(State() / "status.json");
       },
       [&] { fs::remove(State() / "status.json"); }},
      {"status.json in the control directory is a directory", Control(), kLiveWriteFailed,
       [&] {
         fs::remove(Control() / "status.json");
         fs::create_directory(Control() / "status.json");
       },
       [&] { fs::remove(Control() / "status.json"); }},
      // A control directory that is not a directory, or is a link (which
      // could point the writes anywhere), is never written through.
      {"the control directory is a file", Control(), kControlUnusable,
       [&] {
         fs::remove_all(Control());
         WriteFile(Control(), "not a directory");
       },
       [&] {
         fs::remove(Control());
         fs::create_directory(Control());
       }},
      {"the control directory is a link", Control(), kControlUnusable,
       [&] {
         fs::remove_all(Control());
         fs::create_directories(dir_ / "elsewhere");
         test_support::MakeSymlink(dir_ / "elsewhere", Control(), true);
       },
       [&] {
         fs::remove(Control());
         fs::create_directory(Control());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name) == "the control directory is a link" && !test_support::CanMakeSymlinks()) {
      std::cout << "not run: " << c.name << ": " << test_support::kNoSymlinks << "\n";
      continue;
    }
    auto a = NewAgent(OfflineConfig());
    ASSERT_TRUE(a);
    WatcherProbe probe(a, clock_);
    int before = Logged(c.msg);
    const fs::path healthy = c.faulty == State() ? Control() : State();
    c.breakIt();
    // Every poll is a full write, so every poll tries both files.
    int at = 0;
    for (int i = 0; i < 3; i++, at += 30) {
      probe.Poll(std::chrono::seconds(at));
      EXPECT_TRUE(fs::remove(healthy / "status.json")) << "the other file is still written";
    }
    EXPECT_EQ(Logged(c.msg) - before, 1);
    if (c.msg != kControlUnusable) {
      EXPECT_EQ(Logged(kControlUnusable), 0);
    }
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "status.json")) << "written through a link";
    if (fs::is_directory(c.faulty)) {
      for (const auto& e : fs::directory_iterator(c.faulty)) {
        EXPECT_EQ(e.path().filename().string().rfind(".status.json.tmp-", 0), std::string::npos)
            << "temporary file left behind: " << e.path();
      }
    }
    // Retried at the next write, which succeeds once the fault is gone.
    c.fixIt();
    probe.Poll(std::chrono::seconds(at));
    at += 30;
    auto st = control::ReadStatus(c.faulty.string());
    EXPECT_TRUE(st.ok()) << st.error().Message();
    EXPECT_EQ(Logged(c.msg) - before, 1);
    // Fixed, then broken again: a new episode is reported again.
    c.breakIt();
    probe.Poll(std::chrono::seconds(at));
    EXPECT_EQ(Logged(c.msg) - before, 2);
    c.fixIt();
  }
}

TEST_F(Watcher, LimitsFileThatDoesNotDecodePausesSharing) {
  // An empty file is a broken file, not a missing one: the desktop calls it
  // invalid too.
  const struct {
    const char* name;
    const char* text;
  } cases[] = {
      {"empty", ""},
      {"white space only", "  \n"},
      {"not an object", "[]"},
      {"out of range", R"({"max_mbps": -5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Control() / "limits.json");
    auto a = NewAgent(OfflineConfig());
    ASSERT_TRUE(a);
    WatcherProbe probe(a, clock_);
    probe.Poll(0s);
    ASSERT_EQ(a->status(Now()).Sharing, "active");
    WriteFile(Control() / "limits.json", c.text);
    probe.Poll(2s);
    control::Status st = a->status(Now());
    EXPECT_EQ(st.Sharing, "paused");
    EXPECT_EQ(st.LimitsError.rfind("agent: limits.json: ", 0), 0u) << st.LimitsError;
    fs::remove(Control() / "limits.json");
    probe.Poll(4s);
    st = a->status(Now());
    EXPECT_EQ(st.Sharing, "active");
    EXPECT_EQ(st.LimitsError, "");
  }
}

TEST_F(Watcher, MonthlyCountSurvivesARestart) {
  StartEdge(EdgeOptions());
  // A fixed clock: a run across midnight or a reset day would start a new
  // period between the two engines.
  auto config = [this] {
    Config c = AgentConfig();
    c.Now = [t = t0_] { return t; };
    return c;
  };
  StartAgent(config());
  ASSERT_TRUE(Eventually([&] { return edge_->Connected(); }));
  auto o = Open("127.0.0.1", echo_port_);
  ASSERT_EQ(o.result.status(), pb::STREAM_STATUS_OK) << o.result.message();
  std::string data(64 * 1024, 'm');
  ASSERT_EQ(EchoThrough(o.stream, data), data);
  o.stream.Close();
  ASSERT_TRUE(Eventually([&] { return agent_->Stats().Active == 0; }));
  const int64_t moved = agent_->sharingState().monthCount();
  ASSERT_EQ(moved, static_cast<int64_t>(2 * data.size()));
  // Stopping writes the count into the state directory's status.json.
  StopAgent();
  // The desktop's copy plays no part in restoring the count.
  WriteFile(Control() / "status.json", "{\"monthly\": {\"used_bytes\": 1}}");

  auto again = Agent::New(config());
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ((*again)->sharingState().monthCount(), moved);
  EXPECT_EQ((*again)->sharingState().todayUsed(), moved);
  EXPECT_EQ((*again)->status(t0_).Monthly.UsedBytes, moved);
}

TEST_F(Watcher, StatusFieldByField) {
  Config cfg = OfflineConfig();
  cfg.DeviceID = "dev-7f3a";
  cfg.MaxStreams = 100;
  cfg.MaxBytesPerSec = 2'500'000;              // 20 Mbps
  cfg.Limits.MonthlyBytes = 200'000'000'000;  // 200 GB
  cfg.Limits.ResetDay = 1;
  cfg.Update = [t = At(2026, 3, 11, 9, 30)] {
    control::UpdateInfo u;
    u.Auto = true;
    u.LastCheck = t;
    u.Result = "up_to_date";
    return std::optional(u);
  };
  // The owner's file lowers the bandwidth to 10 Mbps, moves the reset day
  // and sets a schedule; the cap stays the configured one.
  WriteFile(Control() / "limits.json",
            R"({"max_mbps": 10, "monthly_reset_day": 5, "schedule": ["mon-fri 08:00-18:00"]})");
  WritePause(Control(), At(2026, 3, 11, 9), At(2026, 3, 11, 12));
  auto a = NewAgent(cfg);
  ASSERT_TRUE(a);
  pb::Settings s;
  s.set_max_bytes_per_sec(2'000'000);  // 16 Mbps, looser than the owner's
  s.set_max_streams(50);
  s.set_monthly_cap_bytes(100'000'000'000);
  s.set_monthly_reset_day(15);
  s.add_schedule("daily 09:00-17:00");
  s.mutable_peer()->set_public_ip("203.0.113.7");
  s.mutable_peer()->set_country("DE");
  s.mutable_peer()->set_city("Berlin");
  s.mutable_peer()->set_isp("Example Net");
  s.mutable_peer()->set_asn(64500);
  a->applySettingsAt(&s, t0_);
  a->sharingState().countBytes(3'000'000);
  a->sharingState().setRate(12'345);
  WatcherProbe probe(a, clock_);
  probe.Session(At(2026, 3, 11, 7), t0_ - 10s, 2);

  control::Status st = a->status(t0_);
  std::string want = R"({
  "updated_at": "2026-03-11T09:00:00Z",
  "pid": )" + std::to_string(::getpid()) +
                     R"(,
  "version": "test",
  "connected": true,
  "device_id": "dev-7f3a",
  "sharing": "paused",
  "sharing_changes_at": "2026-03-11T11:00:00Z",
  "active_streams": 2,
  "max_streams": 50,
  "max_bytes_per_sec": 1250000,
  "schedule": "mon-fri 09:00-17:00",
  "monthly": {
    "period_start": "2026-02-14T23:00:00Z",
    "period_end": "2026-03-14T23:00:00Z",
    "used_bytes": 3000000,
    "cap_bytes": 100000000000
  },
  "connected_since": "2026-03-11T06:00:00Z",
  "last_pong_at": "2026-03-11T08:59:50Z",
  "rate_bytes_per_sec": 12345,
  "today": {
    "start": "2026-03-10T23:00:00Z",
    "used_bytes": 3000000
  },
  "local_limits": {
    "source": "file",
    "max_mbps": 10,
    "monthly_gb": 200,
    "monthly_reset_day": 5,
    "schedule": [
      "mon-fri 08:00-18:00"
    ]
  },
  "portal_limits": {
    "max_mbps": 16,
    "max_streams": 50,
    "monthly_gb": 100,
    "monthly_reset_day": 15,
    "schedule": [
      "daily 09:00-17:00"
    ],
    "paused": false,
    "updated_at": "2026-03-11T09:00:00Z"
  },
  "limit_sources": {
    "bandwidth": "local",
    "streams": "portal",
    "monthly": "portal",
    "schedule": "both"
  },
  "peer": {
    "public_ip": "203.0.113.7",
    "country": "DE",
    "city": "Berlin",
    "isp": "Example Net",
    "asn": 64500,
    "updated_at": "2026-03-11T09:00:00Z"
  },
  "update": {
    "auto": true,
    "last_check": "2026-03-11T08:30:00Z",
    "result": "up_to_date"
  }
}
)";
  EXPECT_EQ(control::EncodeJSON(st), want);
  // The session's start is shown only while the tunnel is up.
  probe.Connected(false);
  EXPECT_TRUE(a->status(t0_).ConnectedSince.IsZero());
}

// The days as the state and the control directory's usage-history.json hold
// them, or "none"/the error when a copy is missing or unreadable; the two
// copies must agree.
std::string HistoryIn(const fs::path& state, const fs::path& control) {
  auto text = [](const fs::path& dir) -> std::string {
    auto h = control::ReadUsageHistory(dir.string());
    if (!h.ok()) return IsNotExist(h.error()) ? "none" : h.error().Message();
    std::string out;
    for (const auto& [day, bytes] : h->Days) out += (out.empty() ? "" : " ") + day + "=" + std::to_string(bytes);
    return out;
  };
  std::string s = text(state), c = text(control);
  return s == c ? s : "state: " + s + ", control: " + c;
}

// The watcher's end when the engine stops: its last writes.
void StopWatcher(Agent& a) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  a.watcher().Run(ctx);
}

TEST_F(Watcher, UsageHistoryIsWrittenOnceAMinuteAtTheDayChangeAndAtStop) {
  auto a = NewAgent(OfflineConfig());
  ASSERT_TRUE(a);
  Sharing& share = a->sharingState();
  auto poll = [&](Time t, int64_t bytes) {
    share.countBytes(bytes);
    SetClock(t);
    a->watcher().Poll();
    return HistoryIn(State(), Control());
  };
  EXPECT_EQ(poll(At(2026, 3, 11, 10), 0), "none");  // nothing moved yet
  EXPECT_EQ(poll(At(2026, 3, 11, 10, 0) + 30s, 1000), "none");
  EXPECT_EQ(poll(At(2026, 3, 11, 10, 1), 0), "2026-03-11=1000");
  EXPECT_EQ(poll(At(2026, 3, 11, 10, 1) + 58s, 1), "2026-03-11=1000");
  EXPECT_EQ(poll(At(2026, 3, 11, 23, 59) + 58s, 500), "2026-03-11=1501");
  // The first poll of the new day writes at once; what moved before it
  // belongs to the day that ended, as the daily counter has it.
  EXPECT_EQ(poll(At(2026, 3, 12, 0) + 2s, 20), "2026-03-11=1521 2026-03-12=0");
  EXPECT_EQ(poll(At(2026, 3, 12, 0) + 4s, 5), "2026-03-11=1521 2026-03-12=0");
  // Stopping writes what the minute held back.
  StopWatcher(*a);
  EXPECT_EQ(HistoryIn(State(), Control()), "2026-03-11=1521 2026-03-12=5");
  if (test_support::kHasPermissionBits) {
    EXPECT_EQ(Stat((State() / "usage-history.json").string())->Perm(), 0600u);
  }
}

TEST_F(Watcher, UsageHistorySurvivesAKillAndARestart) {
  auto a = NewAgent(OfflineConfig());
  ASSERT_TRUE(a);
  a->sharingState().countBytes(1000);
  WatcherProbe probe(a, clock_);
  probe.Poll(0s);
  a->sharingState().countBytes(300);
  probe.Poll(40s);  // a full status write, with today's 1300 bytes
  ASSERT_EQ(HistoryIn(State(), Control()), "2026-03-11=1000");
  // A next run on the same directories: it counts n bytes and polls once.
  auto nextRun = [&](int64_t n) {
    auto next = NewAgent(OfflineConfig());
    if (next) {
      next->sharingState().countBytes(n);
      WatcherProbe(next, clock_).Poll(0s);
    }
    return next;
  };
  // Killed: no last write. The next run takes the fresher daily count of
  // status.json, so the history loses no more than the counters do.
  a.reset();
  auto b = nextRun(7);
  ASSERT_TRUE(b);
  EXPECT_EQ(HistoryIn(State(), Control()), "2026-03-11=1307");
  // Stopped: everything is written, and the next run goes on from it.
  b->sharingState().countBytes(3);
  StopWatcher(*b);
  b.reset();
  ASSERT_TRUE(nextRun(1));
  EXPECT_EQ(HistoryIn(State(), Control()), "2026-03-11=1311");
}

TEST_F(Watcher, UnusableUsageHistoryIsLoggedAndAFreshOneStarts) {
  if (!test_support::CanMakeSymlinks()) GTEST_SKIP() << test_support::kNoSymlinks;
  const char* kRefused = "cannot use the usage history, starting a fresh one";
  const std::string good = "{\"version\": 1, \"days\": {\"2026-03-10\": 99}}\n";
  const fs::path file = State() / "usage-history.json";
  const struct {
    const char* name;
    std::function<void()> put;
  } cases[] = {
      {"corrupt", [&] { WriteFile(file, "{\"version\": 1, \"days\": {\"2026-03-10\": 9"); }},
      {"oversized", [&] { WriteFile(file, good + std::string(70000, ' ')); }},
      {"linked", [&] { test_support::MakeSymlink(State() / "elsewhere.json", file); }},
      {"another version", [&] { WriteFile(file, "{\"version\": 2, \"days\": {}}"); }},
  };
  WriteFile(State() / "elsewhere.json", good);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing of the previous case: no history, and no daily count.
    for (const fs::path& f : {file, Control() / "usage-history.json", State() / "status.json", Control() / "status.json"})
      fs::remove(f);
    c.put();
    const int before = Logged(kRefused);
    auto a = NewAgent(OfflineConfig());
    ASSERT_TRUE(a);
    EXPECT_EQ(Logged(kRefused), before + 1);
    {
      // The warning names the file it refused.
      std::lock_guard l(logs_->mu);
      const std::string named = "\"file\":\"" + file.string() + "\"";
      EXPECT_TRUE(std::any_of(logs_->lines.begin(), logs_->lines.end(), [&](const std::string& line) {
        return line.find(kRefused) != std::string::npos && line.find(named) != std::string::npos;
      }));
    }
    a->sharingState().countBytes(42);
    WatcherProbe(a, clock_).Poll(0s);
    EXPECT_EQ(HistoryIn(State(), Control()), "2026-03-11=42");
    EXPECT_FALSE(fs::is_symlink(file));
  }
  // The link was replaced, never followed.
  std::ifstream target(State() / "elsewhere.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), good);
}

}  // namespace
}  // namespace corvane::agent::testing
