/*
 * Checks the model behind the window. A status and the local files, gathered in a
 * client::Snapshot, go through BuildView into a View, which EncodeJSON writes for the page. The
 * other way, DecodeLimitsInput reads the page's form and LocalLimits checks it and makes the
 * content of the limits file. The remaining tests cover the texts for states and times, the pause
 * choices, the settings file and the choice of language. Most cases start from one healthy status
 * and change only the fields they are about.
 */
#include "desktop/model/view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/test_dirs.h"

namespace corvane::desktop::appcore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The result is used unchecked, so a malformed time in a table is a mistake in the test, not a
// case it can express.
Time At(std::string_view text) { return *ParseRFC3339(text); }

// Needs the system's time zone data. EXPECT is used because ASSERT cannot appear in a function
// that returns a value. The zone is seven hours ahead of UTC, so 07:05Z is expected as 14:05.
absl::TimeZone Saigon() {
  absl::TimeZone z;
  EXPECT_TRUE(absl::LoadTimeZone("Asia/Ho_Chi_Minh", &z));
  return z;
}

// Loaded once, on the first call, and shared by the tests that need texts.
const i18n::Catalog& Cat() {
  static const i18n::Catalog cat = *i18n::LoadBuiltin();
  return cat;
}

// A connected, sharing agent without errors. It is returned by value, so a test can change its own
// copy without affecting another.
control::Status Running() {
  control::Status s;
  s.UpdatedAt = At("2026-03-10T05:00:00Z");
  s.Version = "0.1.0-beta";
  s.Connected = true;
  s.DeviceID = "6f1c1a3e-2b7d-4c55-9a0e-3f1d2c4b5a69";
  s.Sharing = "active";
  s.ActiveStreams = 3;
  // 2,500,000 bytes per second are 20 megabits, exactly the agent's own limit set below, so by
  // default the edge does not count as tighter.
  s.MaxBytesPerSec = 2'500'000;
  s.RateBytesPerSec = 1000;
  s.Today.UsedBytes = 123;
  s.Monthly = {At("2026-03-01T00:00:00+07:00"), At("2026-04-01T00:00:00+07:00"), 5'000'000'000, 100'000'000'000};
  // The half second is there to be dropped: the JSON expected below has 11:00:00+07:00.
  s.ConnectedSince = At("2026-03-10T04:00:00.5Z");
  s.LastPongAt = At("2026-03-10T04:59:58Z");
  s.Local = {"config", 20, 100, 1, std::vector<std::string>{}};
  // The country is in lower case here and comes out as "VN". The address and the network number do
  // not reach the location in the JSON.
  s.Peer = control::PeerView{"203.0.113.9", "vn", "Hanoi", "Example ISP", 64500, Time()};
  return s;
}

// Access is granted by default, and an absent status stands for an agent that has left nothing to
// read.
client::Snapshot Snap(std::string agent, std::optional<control::Status> st) {
  client::Snapshot s;
  s.Agent = std::move(agent);
  s.Status = std::move(st);
  s.CanControl = true;
  return s;
}

// ---------------------------------------------------------------------------
// Building the view.

TEST(BuildView, PillByAgentAndSharingState) {
  // Each call edits a fresh status, so no case sees the changes of another.
  auto with = [](auto edit) {
    control::Status s = Running();
    edit(s);
    return s;
  };
  struct Case {
    const char* name;
    client::Snapshot snap;
    std::string pill, until;
  };
  const Case cases[] = {
      {"sharing", Snap("running", Running()), "sharing", ""},
      {"paused with an end",
       Snap("running", with([](auto& s) {
              // The end is moved into the view's zone and loses its fraction: 07:05:00.25Z becomes
              // 14:05:00+07:00.
              s.Sharing = "paused";
              s.SharingChangesAt = At("2026-03-10T07:05:00.25Z");
            })),
       "paused", "2026-03-10T14:05:00+07:00"},
      {"off schedule without an end", Snap("running", with([](auto& s) { s.Sharing = "off_schedule"; })),
       "off_schedule", ""},
      {"data cap", Snap("running", with([](auto& s) {
                          s.Sharing = "data_cap";
                          s.SharingChangesAt = At("2026-04-01T00:00:00+07:00");
                        })),
       "data_cap", "2026-04-01T00:00:00+07:00"},
      {"a limits error beats a pause", Snap("running", with([](auto& s) {
                                              // No change time is set here, so the end stays empty
                                              // along with the replaced pill.
                                              s.Sharing = "paused";
                                              s.LimitsError = "agent: limits.json: bad";
                                            })),
       "limits_error", ""},
      {"disconnected", Snap("running", with([](auto& s) { s.Connected = false; })), "disconnected", ""},
      {"not running", Snap("not_running", Running()), "not_running", ""},
      {"not installed", Snap("not_installed", std::nullopt), "not_installed", ""},
      {"no access", Snap("no_access", std::nullopt), "no_access", ""},
      {"revoked", Snap("revoked", std::nullopt), "revoked", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    View v = BuildView(c.snap, Saigon());
    EXPECT_EQ(v.Agent, c.snap.Agent);
    EXPECT_EQ(v.Pill, c.pill);
    EXPECT_EQ(v.Until, c.until);
  }
}

// Compares the whole text, so a renamed, added or reordered key fails here. Times of the view are
// written in its zone, while the update's last check stays in UTC and its empty members are left
// out.
TEST(BuildView, RunningAgentFieldsAndTheirJSON) {
  control::Status s = Running();
  s.Update = control::UpdateInfo{true, "", At("2026-03-10T03:00:00Z"), "up_to_date", ""};
  client::Snapshot snap = Snap("running", s);
  // The pause comes from the snapshot and the pill from the status. With the status still active,
  // the JSON has "paused":true beside the pill "sharing".
  snap.Pause = control::PauseState{At("2026-03-10T04:00:00Z"), Time()};
  View v = BuildView(snap, Saigon());
  EXPECT_EQ(EncodeJSON(v),
            R"({"agent":"running","pill":"sharing","until":"","paused":true,"canControl":true,)"
            R"("deviceId":"6f1c1a3e-2b7d-4c55-9a0e-3f1d2c4b5a69","lastKnown":false,)"
            R"("location":{"city":"Hanoi","country":"VN","isp":"Example ISP"},"connected":true,)"
            R"("connectedSince":"2026-03-10T11:00:00+07:00","lastPongAt":"2026-03-10T11:59:58+07:00",)"
            R"("activeStreams":3,"todayBytes":123,"rateBytesPerSec":1000,"maxBytesPerSec":2500000,)"
            R"("edgeTighter":false,"monthly":{"usedBytes":5000000000,"capBytes":100000000000,)"
            R"("periodStart":"2026-03-01T00:00:00+07:00","periodEnd":"2026-04-01T00:00:00+07:00","resetDay":1},)"
            R"("limits":{"source":"config","maxMbps":20,"monthlyGB":100,"resetDay":1,"grid":[)"
            R"([true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true],)"
            R"([true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true],)"
            R"([true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true],)"
            R"([true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true],)"
            R"([true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true],)"
            R"([true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true],)"
            R"([true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true]],)"
            R"("exact":true},"version":"0.1.0-beta",)"
            R"("update":{"auto":true,"last_check":"2026-03-10T03:00:00Z","result":"up_to_date"},"error":"",)"
            R"("limitsError":"","group":""})");
}

// The status still holds a device, a location, monthly use and three streams, so the empty values
// below show that they are held back for an unpaired agent. Version, update and error do pass
// through.
TEST(BuildView, AnAgentThatIsNotRunningShowsOnlyItsVersion) {
  control::Status s = Running();
  s.Phase = s.Sharing = "unpaired";
  s.Update = control::UpdateInfo{false, "needs_service", Time(), "", ""};
  client::Snapshot snap = Snap("unpaired", s);
  snap.Error = "agent: limits.json: bad";
  View v = BuildView(snap, absl::UTCTimeZone());
  EXPECT_EQ(v.Pill, "unpaired");
  EXPECT_EQ(v.Version, "0.1.0-beta");
  ASSERT_TRUE(v.Update.has_value());
  EXPECT_EQ(v.Update->Off, "needs_service");
  EXPECT_EQ(v.Error, "agent: limits.json: bad");
  EXPECT_EQ(v.DeviceID, "");
  EXPECT_FALSE(v.Location.has_value());
  EXPECT_EQ(v.Monthly, Monthly{});
  EXPECT_FALSE(v.Connected);
  EXPECT_EQ(v.ActiveStreams, 0);
  // Without a status: null update, every key still written.
  std::string json = EncodeJSON(BuildView(Snap("not_installed", std::nullopt), absl::UTCTimeZone()));
  EXPECT_THAT(json, HasSubstr(R"("location":null,)"));
  EXPECT_THAT(json, HasSubstr(R"("version":"","update":null,"error":"",)"));
}

// Unlike an unpaired agent, a stopped one keeps its device and last ping in the view. LastKnown
// marks them as old; it is false for a running agent and when there is no status.
TEST(BuildView, WhatAStoppedAgentLastSaidAndAnUnusableLimitsFile) {
  control::Status broken = Running();
  broken.LimitsError = "limits.json: max_mbps must be between 0 and 100000";
  client::Snapshot stopped = Snap("not_running", broken);
  stopped.Group = "corvane-users";
  View v = BuildView(stopped, Saigon());
  // The stopped agent's device and last ping, marked as last known.
  EXPECT_EQ(v.DeviceID, "6f1c1a3e-2b7d-4c55-9a0e-3f1d2c4b5a69");
  EXPECT_EQ(v.LastPongAt, "2026-03-10T11:59:58+07:00");
  EXPECT_TRUE(v.LastKnown);
  EXPECT_EQ(v.LimitsError, "limits.json: max_mbps must be between 0 and 100000");
  EXPECT_EQ(v.Group, "corvane-users");
  EXPECT_FALSE(BuildView(Snap("running", Running()), Saigon()).LastKnown);
  EXPECT_FALSE(BuildView(Snap("not_installed", std::nullopt), Saigon()).LastKnown);

  struct Case {
    const char* name;
    bool invalid, unreadable, valid;
    std::string statusError;
    std::string source, limitsError;
  };
  // The source tells where the limits come from: "file" for a valid file, "invalid" for a refused
  // one, "unknown" for one that cannot be read, and "config" without a file.
  const Case cases[] = {
      {"no file", false, false, false, "", "config", ""},
      {"a valid file", false, false, true, "", "file", ""},
      {"a file the agent refuses", true, false, false, "limits.json: bad", "invalid", "limits.json: bad"},
      {"a file only this app has read", true, false, false, "", "invalid", "agent: limits.json: not JSON"},
      {"a file that cannot be read", false, true, false, "", "unknown", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control::Status st = Running();
    st.LimitsError = c.statusError;
    client::Snapshot snap = Snap("running", st);
    snap.LimitsInvalid = c.invalid;
    snap.LimitsUnreadable = c.unreadable;
    // Set for both invalid cases, which shows the order: the agent's own message wins, and this
    // error is used only when the agent has reported none.
    if (c.invalid) snap.Error = "agent: limits.json: not JSON";
    // The file holds no values, yet its presence alone makes the source "file".
    if (c.valid) snap.Limits = control::LocalLimits{};
    View lv = BuildView(snap, Saigon());
    EXPECT_EQ(lv.Limits.Source, c.source);
    EXPECT_EQ(lv.LimitsError, c.limitsError);
  }
}

TEST(BuildView, EdgeTighterAndLocation) {
  struct Case {
    int64_t inForce;
    double own;
    bool want;
  };
  // 1,250,000 bytes per second are 10 megabits: tighter than an own limit of 20, but not than one
  // of 10, since equal does not count. An own limit of 0 means none, so any positive rate is
  // tighter. A rate in force of 0 or below is no limit and never tighter.
  for (const Case& c : {Case{1'250'000, 20, true}, Case{1'250'000, 10, false}, Case{1'250'000, 0, true},
                        Case{0, 20, false}, Case{-1, 0, false}, Case{2'500'000, 10, false}}) {
    control::Status s = Running();
    s.MaxBytesPerSec = c.inForce;
    s.Local.MaxMbps = c.own;
    EXPECT_EQ(BuildView(Snap("running", s), absl::UTCTimeZone()).EdgeTighter, c.want)
        << c.inForce << " under an own limit of " << c.own;
  }

  // An address alone makes no location, and neither does a missing peer. A country is enough, even
  // without a city or an address.
  control::Status s = Running();
  s.Peer = control::PeerView{"203.0.113.9", "", "", "", 0, Time()};
  EXPECT_FALSE(BuildView(Snap("running", s), absl::UTCTimeZone()).Location.has_value());
  s.Peer.reset();
  EXPECT_FALSE(BuildView(Snap("running", s), absl::UTCTimeZone()).Location.has_value());
  s.Peer = control::PeerView{"", "gb", "", "", 0, Time()};
  EXPECT_EQ(BuildView(Snap("running", s), absl::UTCTimeZone()).Location, (Location{"", "GB", ""}));
}

// Each value is taken from the file if it holds one, else from the status, else from the defaults:
// no speed or monthly limit, day 1 and every hour on.
TEST(BuildView, TheLimitsShown) {
  using Grid = schedulegrid::Grid;
  Grid evenings{};
  for (int d = 0; d < 5; d++) {
    for (int h = 18; h < 23; h++) evenings[d][h] = true;
  }
  // An absent value leaves that limit to the status. That differs from 0 or an empty list, which
  // are values of their own and override it.
  auto limitsFile = [](std::optional<double> mbps, std::optional<std::vector<std::string>> sched) {
    control::LocalLimits l;
    l.MaxMbps = mbps;
    l.Schedule = std::move(sched);
    return l;
  };
  control::Status withSchedule = Running();
  withSchedule.Local.Schedule = std::vector<std::string>{"mon-fri 18:00-23:00"};
  withSchedule.Local.MonthlyResetDay = 15;
  control::Status inexact = Running();
  inexact.Local.Schedule = std::vector<std::string>{"mon-fri 18:30-23:00"};
  control::Status badSchedule = Running();
  // This text does not parse, and the view then shows every hour as on and exact.
  badSchedule.Local.Schedule = std::vector<std::string>{"never"};
  control::Status noSource = Running();
  // Without a source the other local values are ignored as well: the case expects 0 and 0, not the
  // 20 and 100 in the status.
  noSource.Local.Source = "";

  struct Case {
    const char* name;
    std::optional<control::Status> status;
    std::optional<control::LocalLimits> file;
    Limits want;
  };
  // A start at 18:30 leaves the cell for 18 off, so only 19 to 22 remain, and the limits are
  // marked as inexact.
  Grid inexactGrid = evenings;
  for (int d = 0; d < 5; d++) inexactGrid[d][18] = false;
  const Case cases[] = {
      {"nothing known", std::nullopt, std::nullopt, Limits{"config", 0, 0, 1, schedulegrid::FullGrid(), true}},
      {"an old agent without a source", noSource, std::nullopt,
       Limits{"config", 0, 0, 1, schedulegrid::FullGrid(), true}},
      {"the agent's own", withSchedule, std::nullopt, Limits{"config", 20, 100, 15, evenings, true}},
      {"minutes are inexact", inexact, std::nullopt, Limits{"config", 20, 100, 1, inexactGrid, false}},
      {"an unreadable schedule shows every hour", badSchedule, std::nullopt,
       Limits{"config", 20, 100, 1, schedulegrid::FullGrid(), true}},
      {"the file overrides what it holds", withSchedule, limitsFile(5, std::nullopt),
       Limits{"file", 5, 100, 15, evenings, true}},
      {"an empty schedule in the file is no schedule", withSchedule, limitsFile(std::nullopt, std::vector<std::string>{}),
       Limits{"file", 20, 100, 15, schedulegrid::FullGrid(), true}},
      {"a file without a status", std::nullopt, limitsFile(0, std::vector<std::string>{"mon-fri 18:00-23:00"}),
       Limits{"file", 0, 0, 1, evenings, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limits must not depend on whether the agent is running, so each case is built for both
    // states.
    for (const char* agent : {"running", "not_running"}) {
      client::Snapshot snap = Snap(agent, c.status);
      snap.Limits = c.file;
      EXPECT_EQ(BuildView(snap, absl::UTCTimeZone()).Limits, c.want) << agent;
    }
  }
}

// ---------------------------------------------------------------------------
// Texts.

TEST(PillText, WithAndWithoutAnEnd) {
  const absl::TimeZone z = Saigon();
  const Time now = At("2026-03-10T09:00:00+07:00");
  View v;
  v.Pill = "paused";
  struct Case {
    std::string lang, until, want;
  };
  const Case cases[] = {
      {"en", "2026-03-10T07:05:00Z", "Paused until 14:05"},
      {"en", "", "Paused until you resume"},
      {"en", "not a time", "Paused until you resume"},
      {"en", "2026-03-11T01:00:00Z", "Paused until Mar 11, 08:00"},
      {"vi", "2026-03-10T07:05:00Z", "Tạm dừng đến 14:05"},
      {"vi", "2026-03-11T01:00:00Z", "Tạm dừng đến 08:00 11/03"},
  };
  for (const Case& c : cases) {
    v.Until = c.until;
    EXPECT_EQ(PillText(Cat(), c.lang, now, z, v), c.want) << c.lang << " " << c.until;
  }
  // The same view is reused from here on, so the end set for the cap is still there when the pill
  // changes to "sharing", which ignores it.
  v.Pill = "data_cap";
  v.Until = "2026-04-01T00:00:00+07:00";
  EXPECT_EQ(PillText(Cat(), "en", now, z, v), "Monthly cap reached until Apr 1, 00:00");
  v.Pill = "sharing";  // no "_until" form
  EXPECT_EQ(PillText(Cat(), "en", now, z, v), "Sharing");
  v.Pill = "no_access";
  v.Until = "";
  EXPECT_EQ(PillText(Cat(), "en", now, z, v), "No permission to control the agent");
}

// What counts is the calendar day, not the distance: 00:05 is only 35 minutes after now but falls
// on the next day and gets its date. The zero time gives an empty text.
TEST(FormatTime, SameDayOrWithTheDate) {
  const absl::TimeZone z = Saigon();
  const Time now = At("2026-03-09T23:30:00+07:00");
  EXPECT_EQ(formatTime(Cat(), "en", At("2026-03-09T14:05:00+07:00"), now, z), "14:05");
  EXPECT_EQ(formatTime(Cat(), "en", At("2026-03-08T14:05:00+07:00"), now, z), "Mar 8, 14:05");
  // Moved into now's zone first: 17:05 UTC is already the next day here.
  EXPECT_EQ(formatTime(Cat(), "en", At("2026-03-09T17:05:00Z"), now, z), "Mar 10, 00:05");
  EXPECT_EQ(formatTime(Cat(), "vi", At("2026-03-08T14:05:00+07:00"), now, z), "14:05 08/03");
  EXPECT_EQ(formatTime(Cat(), "en", Time(), now, z), "");
}

// ---------------------------------------------------------------------------
// Pause choices and the limits form.

TEST(PauseUntil, Choices) {
  const absl::TimeZone z = Saigon();
  struct Case {
    std::string choice, now;
    // An unknown choice gives no value at all, while "indefinite" gives the zero time; callers
    // must keep the two apart.
    std::optional<std::string> want;  // "" for the zero time
  };
  const Case cases[] = {
      {"1h", "2026-03-10T10:20:00+07:00", "2026-03-10T11:20:00+07:00"},
      {"2h", "2026-03-10T23:20:00+07:00", "2026-03-11T01:20:00+07:00"},
      {"indefinite", "2026-03-10T10:20:00+07:00", ""},
      {"morning", "2026-03-10T04:30:00+07:00", "2026-03-10T08:00:00+07:00"},
      {"morning", "2026-03-10T04:59:59+07:00", "2026-03-10T08:00:00+07:00"},
      {"morning", "2026-03-10T05:00:00+07:00", "2026-03-11T08:00:00+07:00"},
      {"morning", "2026-03-10T07:59:00+07:00", "2026-03-11T08:00:00+07:00"},
      {"morning", "2026-03-31T23:00:00+07:00", "2026-04-01T08:00:00+07:00"},
      {"tomorrow", "2026-03-10T10:20:00+07:00", std::nullopt},
      {"", "2026-03-10T10:20:00+07:00", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = PauseUntil(c.choice, At(c.now), z);
    // Both sides must agree on having a value before either is read; the next line then skips the
    // choices that are refused.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.choice << " at " << c.now;
    if (!got) continue;
    EXPECT_EQ(*got, c.want->empty() ? Time() : At(*c.want)) << c.choice << " at " << c.now;
  }
}

// One form is changed step by step, so each check depends on the fields left by the one before.
TEST(LimitsInput, ToTheLimitsFile) {
  LimitsInput in;
  in.Grid = schedulegrid::FullGrid();
  in.ResetDay = 1;
  auto l = in.LocalLimits();
  ASSERT_TRUE(l.ok()) << l.error().Message();
  // Every value is written, 0 included; every hour on is an empty schedule.
  EXPECT_EQ(control::EncodeJSON(*l),
            "{\n  \"max_mbps\": 0,\n  \"monthly_gb\": 0,\n  \"monthly_reset_day\": 1,\n  \"schedule\": []\n}\n");

  in.MaxMbps = 7.5;
  in.Grid = {};
  in.Grid[2][9] = true;
  l = in.LocalLimits();
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->Schedule, std::vector<std::string>{"wed 09:00-10:00"});
  EXPECT_EQ(l->MaxMbps, 7.5);

  // A form with no hour on is refused. Written as an empty schedule it would mean the opposite,
  // every hour on.
  in.Grid = {};
  EXPECT_TRUE(Is(in.LocalLimits().error(), schedulegrid::kNoHourSelected));
  in.Grid = schedulegrid::FullGrid();
  in.MaxMbps = 200000;
  EXPECT_EQ(in.LocalLimits().error().Message(), "max_mbps must be between 0 and 100000");
  // Back in range first, so that the reset day is the only value left to refuse.
  in.MaxMbps = 5;
  in.ResetDay = 0;  // a form that sent no day
  EXPECT_EQ(in.LocalLimits().error().Message(), "monthly_reset_day must be between 1 and 28");
}

// Decoding is lenient about shape: unknown keys are skipped, and null or short rows leave their
// other cells off. An empty object decodes to zeros, which LocalLimits would then refuse.
TEST(LimitsInput, FromThePagesJSON) {
  auto in = DecodeLimitsInput(
      R"({"maxMbps": 12.5, "monthlyGB": 100, "resetDay": 3, "extra": [1],
          "grid": [[true, false, true], null, [], [false], [true], [], [], [true, true, true, true, true, true, true, true,
                   true, true, true, true, true, true, true, true, true, true, true, true, true, true, true, true, true]]})");
  ASSERT_TRUE(in.ok()) << in.error().Message();
  EXPECT_EQ(in->MaxMbps, 12.5);
  EXPECT_EQ(in->MonthlyGB, 100);
  EXPECT_EQ(in->ResetDay, 3);
  EXPECT_EQ(schedulegrid::Count(in->Grid), 3);  // the eighth row and the 25th cell are ignored
  EXPECT_TRUE(in->Grid[0][0] && in->Grid[0][2] && in->Grid[4][0]);

  auto empty = DecodeLimitsInput("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->MaxMbps, 0);
  EXPECT_EQ(schedulegrid::Count(empty->Grid), 0);

  // Wrong types are refused and not converted: a number in quotes, a fraction as the day, 1 in
  // place of true. A text cut short or an array at the top fails as well.
  for (const char* bad : {R"({"maxMbps": "5"})", R"({"resetDay": 1.5})", R"({"grid": {}})", R"({"grid": [[1]]})",
                          R"({"grid": [true]})", "[]", "{"}) {
    EXPECT_FALSE(DecodeLimitsInput(bad).ok()) << bad;
  }
}

// ---------------------------------------------------------------------------
// The settings file and the language.

using SettingsTest = testing::AgentDirs;

// Runs in the fixture's fresh directory, which stands in for the home directory, so the user's own
// settings are not touched.
TEST_F(SettingsTest, SavedAtomicallyAndReadLeniently) {
  // Names other than HOME give an empty text, which counts as not set.
  auto env = [this](std::string_view name) { return name == "HOME" ? root() : std::string(); };
  auto path = SettingsFile(env);
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, root() + "/.config/Corvane/desktop.json");
  EXPECT_EQ(LoadSettings(*path), "");  // missing

  // SaveSettings returns an error that tests as true on failure. It also has to create the
  // directories, since none of them exist yet.
  ASSERT_FALSE(SaveSettings(*path, "vi"));
  EXPECT_EQ(Get(root() + "/.config/Corvane", "desktop.json"), "{\n  \"language\": \"vi\"\n}\n");
  // The directory is open to its owner only, and the list after it shows that no temporary file is
  // left beside the settings.
  EXPECT_EQ(fs::status(root() + "/.config/Corvane").permissions(), fs::perms::owner_all);
  EXPECT_EQ(List(root() + "/.config/Corvane"), std::vector<std::string>{"desktop.json"});
  EXPECT_EQ(LoadSettings(*path), "vi");
  // An empty language is saved by leaving the key out, and the file itself stays.
  ASSERT_FALSE(SaveSettings(*path, ""));
  EXPECT_EQ(Get(root() + "/.config/Corvane", "desktop.json"), "{}\n");

  // Content that is not an object with a text for the language reads as no choice, the same as a
  // missing file, so a damaged file does not stop the app.
  for (const char* bad : {"garbage", "{\"language\": 5}", "[\"vi\"]", ""}) {
    Put(root() + "/.config/Corvane", "desktop.json", bad);
    EXPECT_EQ(LoadSettings(*path), "") << bad;
  }

  // XDG_CONFIG_HOME is used as it is, without adding ".config". With neither variable set there is
  // no path, and an error comes back.
  auto xdg = [this](std::string_view name) { return name == "XDG_CONFIG_HOME" ? root() + "/xdg" : std::string(); };
  EXPECT_EQ(*SettingsFile(xdg), root() + "/xdg/Corvane/desktop.json");
  EXPECT_FALSE(SettingsFile([](std::string_view) { return std::string(); }).ok());
}

// The saved language comes first, then the system's, then English. "fr" is passed over in both
// places, and "vi_VN.UTF-8" matches "vi" despite its region and encoding.
TEST(Language, SavedThenSystemThenEnglish) {
  EXPECT_EQ(Language(Cat(), "vi", {"en-US"}), "vi");
  EXPECT_EQ(Language(Cat(), "fr", {"vi_VN.UTF-8"}), "vi");
  EXPECT_EQ(Language(Cat(), "", {"fr-FR"}), "en");
  EXPECT_EQ(Language(Cat(), "", {}), "en");
}

}  // namespace
}  // namespace corvane::desktop::appcore
