/*
 * Checks the tray menu and the notifications, both made from a View, a time, a zone and a catalog
 * of texts. BuildTray is called with complete inputs each time, and equal inputs must give equal
 * trays. Notifier instead remembers what it saw before, so its tests feed one object a sequence of
 * views in time order and compare the notes that each step gives. Views are built by hand on a
 * fixed clock in UTC, so the expected texts do not depend on the machine.
 */
#include "desktop/model/tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::desktop::appcore {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The parse result is used unchecked, so the text must be valid RFC 3339.
Time At(std::string_view text) { return *ParseRFC3339(text); }
const Time kStart = At("2026-03-10T10:00:00Z");
const absl::TimeZone kUTC = absl::UTCTimeZone();

// Loaded on the first call and kept for the whole run, so the reference stays valid for every
// test.
const i18n::Catalog& Cat() {
  static const i18n::Catalog cat = *i18n::LoadBuiltin();
  return cat;
}

// Connected defaults to true whatever the agent and pill say; a case about a lost connection has
// to pass false.
View Make(std::string agent, std::string pill, bool connected = true) {
  View v;
  v.Agent = std::move(agent);
  v.Pill = std::move(pill);
  v.Connected = connected;
  v.CanControl = true;
  return v;
}
View Sharing() { return Make("running", "sharing"); }
View Disconnected() { return Make("running", "disconnected", false); }
// Sets the pill and its end but not the Paused flag. The menu's resume item follows that flag, so
// the tray test sets it separately.
View Paused(std::string until = "") {
  View v = Make("running", "paused");
  v.Until = std::move(until);
  return v;
}
// Takes the view by value and returns it with an installed update, so it can wrap any of the
// helpers above.
View Updated(View v, std::string version) {
  v.Update = control::UpdateInfo{true, "", Time(), "installed", std::move(version)};
  return v;
}

// Pausing needs a running agent, access and no pause in force. Resuming needs a pause and access,
// while showing the resume item needs only the pause: without access it is visible but disabled.
TEST(BuildTray, ItemsFollowAccessAgentAndPause) {
  struct Case {
    const char* name;
    View view;
    bool canPause, canResume, showResume;
  };
  auto paused = Paused();
  paused.Paused = true;
  // Copied after the flag is set, so this view differs from the one above only in access.
  auto pausedNoAccess = paused;
  pausedNoAccess.CanControl = false;
  auto noAccess = Sharing();
  noAccess.CanControl = false;
  const Case cases[] = {
      {"running and sharing", Sharing(), true, false, false},
      {"a pause file in force", paused, false, true, true},
      {"paused without access: shown, disabled", pausedNoAccess, false, false, true},
      {"running without access", noAccess, false, false, false},
      {"outside the schedule: pausing stays possible", Make("running", "off_schedule"), true, false, false},
      {"the agent is not running", Make("not_running", "not_running"), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tray t = BuildTray(Cat(), "en", kStart, kUTC, c.view);
    EXPECT_EQ(t.CanPause, c.canPause);
    EXPECT_EQ(t.CanResume, c.canResume);
    EXPECT_EQ(t.ShowResume, c.showResume);
    EXPECT_EQ(t.Close, "Close interface (the agent keeps running)");
  }
}

// The count picks singular or plural and is grouped by language: 1234 becomes "1,234" in English
// and "1.234" in Vietnamese. An end on the current day is shown as a time alone.
TEST(BuildTray, StateLine) {
  View v = Sharing();
  v.ActiveStreams = 1;
  EXPECT_EQ(BuildTray(Cat(), "en", kStart, kUTC, v).State, "Sharing · 1 connection");
  v.ActiveStreams = 1234;
  EXPECT_EQ(BuildTray(Cat(), "en", kStart, kUTC, v).State, "Sharing · 1,234 connections");
  EXPECT_EQ(BuildTray(Cat(), "vi", kStart, kUTC, v).State, "Đang chia sẻ · 1.234 kết nối");
  EXPECT_EQ(BuildTray(Cat(), "en", kStart, kUTC, Paused("2026-03-10T11:00:00Z")).State, "Paused until 11:00");
  Tray vi = BuildTray(Cat(), "vi", kStart, kUTC, Make("not_running", "not_running"));
  EXPECT_EQ(vi.State, "Agent không chạy");
  EXPECT_EQ(vi.Pause1h, "Tạm dừng 1 giờ");
  // Equal inputs, equal trays: the menu is not redrawn.
  EXPECT_EQ(BuildTray(Cat(), "en", kStart, kUTC, v), BuildTray(Cat(), "en", kStart, kUTC, v));
}

// One step of a sequence: the view, its time after the start, and the notes
// it gives.
struct Step {
  View view;
  Duration at;
  std::vector<Note> want;
};

// One Notifier lives through all the steps, so each result depends on the steps before it. EXPECT
// lets the later steps run after a failure, and the index tells which one failed.
void Play(const std::vector<Step>& steps) {
  Notifier n;
  for (size_t i = 0; i < steps.size(); i++) {
    EXPECT_EQ(n.Next(Cat(), "en", steps[i].view, kStart + steps[i].at, kUTC), steps[i].want) << "step " << i;
  }
}

// These notes are compared with the built-in English texts word for word, so a change of wording
// there has to be made here too.
const Note kPausedIndefinitely{"sharing", "Sharing paused", "Until you resume it."};
const Note kResumed{"sharing", "Sharing resumed", ""};
const Note kDisconnectedNote{"agent", "Agent disconnected",
                             "The agent has not reached the network for a while. It keeps trying."};
const Note kReconnected{"agent", "Agent connected again", ""};
const Note kStopped{"agent", "Agent stopped", "The agent is not running, so this device is not sharing."};

// The first view only sets the baseline. A return to sharing is announced after a pause, the cap,
// the schedule or a limits error, but not after a short disconnection. A stop is announced only
// when the agent was running before.
TEST(Notifier, StateChanges) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  View dataCap = Make("running", "data_cap");
  // This end is on another day than the start, so its note carries the date; the pause ending at
  // 14:05 on the same day shows only the time.
  dataCap.Until = "2026-04-01T00:00:00Z";
  View offSchedule = Make("running", "off_schedule");
  const Case cases[] = {
      {"the first view is never announced", {{Paused(), 0s, {}}}},
      {"a pause with an end later today",
       {{Sharing(), 0s, {}}, {Paused("2026-03-10T14:05:00Z"), 2s, {{"sharing", "Sharing paused", "Until 14:05."}}}}},
      {"a pause until resumed", {{Sharing(), 0s, {}}, {Paused(), 2s, {kPausedIndefinitely}}}},
      {"a pause whose end does not parse", {{Sharing(), 0s, {}}, {Paused("soon"), 2s, {kPausedIndefinitely}}}},
      {"the same pause again is no news", {{Sharing(), 0s, {}}, {Paused(), 2s, {kPausedIndefinitely}}, {Paused(), 4s, {}}}},
      {"resumed after a pause", {{Paused(), 0s, {}}, {Sharing(), 2s, {kResumed}}}},
      {"resumed after the cap, the schedule or a limits error",
       {{dataCap, 0s, {}},
        {Sharing(), 2s, {kResumed}},
        {offSchedule, 4s, {{"sharing", "Outside your sharing schedule", "Sharing starts again at ."}}},
        {Sharing(), 6s, {kResumed}},
        {Make("running", "limits_error"), 8s, {}},
        {Sharing(), 10s, {kResumed}}}},
      {"a reconnection is no resumption", {{Disconnected(), 0s, {}}, {Sharing(), 2s, {}}}},
      {"the cap", {{Sharing(), 0s, {}}, {dataCap, 2s, {{"sharing", "Monthly data cap reached", "Sharing stops until Apr 1, 00:00."}}}}},
      {"a running agent stops", {{Sharing(), 0s, {}}, {Make("not_running", "not_running"), 2s, {kStopped}}}},
      {"a paused agent stops", {{Paused(), 0s, {}}, {Make("not_running", "not_running"), 2s, {kStopped}}}},
      {"an agent that never ran", {{Make("not_installed", "not_installed"), 0s, {}}, {Make("not_running", "not_running"), 2s, {}}}},
      {"no announcement for a waiting or unreachable agent",
       {{Sharing(), 0s, {}}, {Make("unpaired", "unpaired"), 2s, {}}, {Make("no_access", "no_access"), 4s, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Play(c.steps);
  }
}

// Time counts from the first disconnected view after the baseline, not from the last connected
// one. Seen at 1s, it is still silent at 120s, which is 119 seconds later, and is announced at
// 121s. If the baseline itself is disconnected, the next view starts the count: 100s gives 220s.
TEST(Notifier, ADisconnectionIsAnnouncedOnceAfterTwoMinutes) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // A different state resets the count, so a disconnection seen again at 110s is announced at
  // 230s. A stop also drops the pending reconnection note, even though the disconnection had been
  // announced.
  const Case cases[] = {
      {"announced at two minutes, then once more when connected again",
       {{Sharing(), 0s, {}},
        {Disconnected(), 1s, {}},
        {Disconnected(), 120s, {}},
        {Disconnected(), 121s, {kDisconnectedNote}},
        {Disconnected(), 500s, {}},
        {Sharing(), 502s, {kReconnected}},
        {Sharing(), 504s, {}}}},
      {"a short disconnection says nothing", {{Sharing(), 0s, {}}, {Disconnected(), 2s, {}}, {Sharing(), 32s, {}}}},
      {"the first view does not start the timer",
       {{Disconnected(), 0s, {}}, {Disconnected(), 100s, {}}, {Disconnected(), 219s, {}}, {Disconnected(), 220s, {kDisconnectedNote}}}},
      {"another state in between starts it again",
       {{Sharing(), 0s, {}},
        {Disconnected(), 10s, {}},
        {Make("not_running", "not_running"), 100s, {kStopped}},
        {Disconnected(), 110s, {}},
        {Disconnected(), 200s, {}},
        {Disconnected(), 230s, {kDisconnectedNote}}}},
      {"a stop after the announcement: no reconnection note",
       {{Sharing(), 0s, {}},
        {Disconnected(), 2s, {}},
        {Disconnected(), 122s, {kDisconnectedNote}},
        {Make("not_running", "not_running", false), 124s, {kStopped}},
        {Sharing(), 126s, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Play(c.steps);
  }

  // A shorter threshold when set.
  Notifier n;
  // The limit is inclusive: a disconnection first seen at the start is announced exactly ten
  // seconds later.
  n.DisconnectedAfter = 10s;
  EXPECT_THAT(n.Next(Cat(), "en", Sharing(), kStart, kUTC), IsEmpty());
  EXPECT_THAT(n.Next(Cat(), "en", Disconnected(), kStart, kUTC), IsEmpty());
  EXPECT_THAT(n.Next(Cat(), "en", Disconnected(), kStart + 10s, kUTC), ElementsAre(kDisconnectedNote));
}

// The version in the first view counts as known. A view without an update does not clear the
// memory, so 1.2.1 stays silent when it appears again at 10s.
TEST(Notifier, AnInstalledUpdateIsAnnouncedOncePerVersion) {
  const Note updated{"update", "Agent updated", "Version 1.2.1 is installed."};
  Play({{Updated(Sharing(), "1.2.0"), 0s, {}},  // installed before the app started
       {Updated(Sharing(), "1.2.0"), 2s, {}},
       {Updated(Sharing(), "1.2.1"), 4s, {updated}},
       {Updated(Sharing(), "1.2.1"), 6s, {}},
       {Sharing(), 8s, {}},
       {Updated(Sharing(), "1.2.1"), 10s, {}}});

  // Notes come in order: the state change, the connection, the update.
  Notifier n;
  EXPECT_THAT(n.Next(Cat(), "en", Sharing(), kStart, kUTC), IsEmpty());
  EXPECT_THAT(n.Next(Cat(), "en", Disconnected(), kStart + 1s, kUTC), IsEmpty());
  EXPECT_THAT(n.Next(Cat(), "en", Disconnected(), kStart + 200s, kUTC), ElementsAre(kDisconnectedNote));
  // This view brings three changes at once: a pause, a connection after an announced loss, and a
  // version this notifier has not seen.
  View paused = Updated(Paused(), "2.0.0");
  paused.Connected = true;
  EXPECT_THAT(n.Next(Cat(), "en", paused, kStart + 202s, kUTC),
              ElementsAre(kPausedIndefinitely, kReconnected, Note{"update", "Agent updated", "Version 2.0.0 is installed."}));
}

}  // namespace
}  // namespace corvane::desktop::appcore
