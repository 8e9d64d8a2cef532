// The bridge between the page and the agent's files: the bound methods'
// answers and effects, the state events, the tray menu and the
// notifications, against real control directories. The window, tray and
// notification service are stand-ins that record what they are told; the
// real ones are exercised by the end-to-end window test.
#include "desktop/app/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "control/consent.h"
#include "control/records.h"
#include "desktop/test_dirs.h"

namespace corvane::desktop::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Both clocks that Make sets return this instant, so results can be compared as exact text: a
// pause of one hour must end at 13:00:00Z, whenever the tests run.
const Time kNow = *ParseRFC3339("2026-03-10T12:00:00Z");

// Plays the window, the application and the tray at once, which is why the tests pass the same
// pointer to Attach three times. The lock covers events alone, shared by Emit and Events(); the
// tests read the other fields directly.
struct Recorder : Window, Application, TrayView {
  std::mutex mu;
  std::vector<std::string> events;  // the state payloads sent
  std::string title;
  int shown = 0, hidden = 0, redraws = 0;
  std::vector<std::string> opened;
  // The default value means success. OpenURL records the address before returning this, so a
  // refused open still counts in opened.
  Error openErr;
  // The last label, enabled flag and visible flag told for each item, in that order; the tests
  // pick them out with std::get<0>, <1> and <2>.
  std::map<TrayItem, std::tuple<std::string, bool, bool>> items;
  std::string tooltip;

  void SetTitle(const std::string& t) override { title = t; }
  void Show() override { ++shown; }
  void Hide() override { ++hidden; }
  void Emit(const std::string& event, const std::string& data) override {
    std::lock_guard lock(mu);
    // Other event names are dropped, so the counts the tests compare are of state payloads alone.
    if (event == "state") events.push_back(data);
  }
  Error OpenURL(const std::string& url) override {
    opened.push_back(url);
    return openErr;
  }
  void Quit() override {}
  void SetItem(TrayItem item, const std::string& label, bool enabled, bool visible) override {
    items[item] = {label, enabled, visible};
  }
  void SetTooltip(const std::string& text) override { tooltip = text; }
  void Redraw() override { ++redraws; }
  size_t Events() {
    std::lock_guard lock(mu);
    return events.size();
  }
};

// Records the notes it is asked to send in a list the test owns. The service itself is moved into
// OptionalNotes, so the test could not reach a list kept inside it; the list has to outlive the
// service.
struct FakeNotes : NotificationService {
  Error startErr;
  bool granted = true;
  std::set<std::string> failing;  // identifiers whose Send fails
  std::vector<std::string>* sent;
  explicit FakeNotes(std::vector<std::string>* s) : sent(s) {}
  Error Start() override { return startErr; }
  Result<bool> Authorize() override { return granted; }
  Error Send(const std::string& id, const std::string& title, const std::string&) override {
    // Recorded before the failure is decided, so sent lists attempts, including those that come
    // back with an error.
    sent->push_back(id + ": " + title);
    return failing.contains(id) ? Error::New("the service went away") : Error();
  }
  void Stop() override {}
};

class BridgeTest : public testing::AgentDirs {
 protected:
  // Builds a bridge over the fixture's directories. A second call in the same test shares the
  // control directory and the settings file with the first, so it stands for the app being started
  // again. The arguments are the portal address and the languages the operating system prefers.
  std::unique_ptr<Bridge> Make(std::string portal = "https://portal.example", std::vector<std::string> os = {"en"}) {
    client::Client c;
    c.Dirs = {state(), control()};
    c.Now = [] { return kNow; };
    BridgeConfig cfg(*i18n::LoadBuiltin());
    cfg.Client = c;
    cfg.SettingsPath = root() + "/config/Corvane/desktop.json";
    cfg.PortalURL = std::move(portal);
    // A loopback address, so that no test here can reach a pairing service outside the machine.
    cfg.PairAPI = "https://127.0.0.1:1";
    cfg.ControlGroup = "corvane-users";
    cfg.Now = [] { return kNow; };
    // A fixed zone keeps results from depending on where the machine running the tests is set up.
    cfg.Zone = absl::UTCTimeZone();
    cfg.OSLanguages = std::move(os);
    cfg.Hostname = "desk";
    return std::make_unique<Bridge>(std::move(cfg));
  }
  // The agent's status as a running agent writes it.
  void Running(std::string_view sharing = "active") {
    control::Status s;
    // One second old by the fixed clock, so the view counts the agent as running. A status written
    // with the real time would be far from kNow.
    s.UpdatedAt = kNow - 1s;
    s.Version = "0.1.0-beta";
    s.Connected = true;
    s.Sharing = std::string(sharing);
    s.Local.Source = "config";
    // Calling Running again replaces the file, which is how the tests let the agent change state
    // between two refreshes.
    Put(control(), control::kStatusFile, control::EncodeJSON(s));
  }
  static json Parse(const std::string& text) { return json::parse(text); }

  Recorder rec;
};

// A form that passes every check unless the caller spoils it: mbps may be out of range, and
// anyHour = false leaves the grid blank. One selected cell is enough for a schedule to count as
// not empty.
appcore::LimitsInput Form(double mbps, bool anyHour = true) {
  appcore::LimitsInput in;
  in.MaxMbps = mbps;
  in.MonthlyGB = 50;
  in.ResetDay = 1;
  if (anyHour) in.Grid[0][9] = true;
  return in;
}

TEST_F(BridgeTest, PauseChoicesAndResume) {
  Running();
  auto b = Make();
  b->Attach(&rec, &rec, &rec, nullptr);

  // The answers are compared as whole texts, so the order of the keys matters: detail, error, ok.
  // A success carries ok alone.
  EXPECT_EQ(EncodeJSON(b->Pause("tomorrow")),
            R"({"detail":"unknown pause option tomorrow","error":"unknown","ok":false})");
  EXPECT_FALSE(Exists(control(), control::kPauseFile));
  // Still zero after Attach and a refused action: neither of them sends a state by itself.
  EXPECT_EQ(rec.Events(), 0u);

  EXPECT_EQ(EncodeJSON(b->Pause("1h")), R"({"ok":true})");
  auto pause = Parse(Get(control(), control::kPauseFile));
  // The fixed 12:00 plus one hour. The file holds the end of the pause, not its length.
  EXPECT_EQ(pause["until"], "2026-03-10T13:00:00Z") << pause.dump();
  // A successful action always tells the page, once.
  ASSERT_EQ(rec.Events(), 1u);
  // The agent's status still says "active", as Running was not called again, so the view has to
  // take the pause from the file that Pause has just written.
  EXPECT_TRUE(Parse(rec.events[0])["view"]["paused"].get<bool>());

  EXPECT_EQ(EncodeJSON(b->Resume()), R"({"ok":true})");
  EXPECT_FALSE(Exists(control(), control::kPauseFile));
  EXPECT_EQ(rec.Events(), 2u);
}

// No window is attached here: saving and resetting must work and answer without one.
TEST_F(BridgeTest, SaveAndResetLimits) {
  auto b = Make();
  struct Case {
    const char* name;
    appcore::LimitsInput in;
    std::string want;  // the Result's JSON; "" when ok
  };
  // The blank schedule has an error code of its own and no detail. The bandwidth of 200000 exceeds
  // the bound of 100000 and comes back as save_failed, with the reason in detail.
  const Case cases[] = {
      {"no hour selected", Form(10, false), R"({"error":"empty_schedule","ok":false})"},
      {"above the bound", Form(200000),
       R"({"detail":"max_mbps must be between 0 and 100000","error":"save_failed","ok":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeJSON(b->SaveLimits(c.in)), c.want);
    // Checked after each refusal, since a rejected form must not leave a file behind for the agent
    // to read.
    EXPECT_FALSE(Exists(control(), control::kLimitsFile));
  }

  EXPECT_EQ(EncodeJSON(b->SaveLimits(Form(12.5))), R"({"ok":true})");
  auto limits = Parse(Get(control(), control::kLimitsFile));
  // The fraction must survive the way through the form into the file; 12.5 would show any rounding
  // to whole numbers.
  EXPECT_EQ(limits["max_mbps"], 12.5) << limits.dump();
  EXPECT_EQ(limits["monthly_gb"], 50) << limits.dump();

  EXPECT_EQ(EncodeJSON(b->ResetLimits()), R"({"ok":true})");
  // Resetting removes the file instead of writing default values into it.
  EXPECT_FALSE(Exists(control(), control::kLimitsFile));
}

TEST_F(BridgeTest, AUserOutsideTheGroupGetsNoAccess) {
  Running();
  // Gives Resume a pause to lift. The directory is closed only once this file is in place.
  Put(control(), control::kPauseFile, R"({"until":null})");
  auto b = Make();
  Deny(control());
  EXPECT_EQ(AsOtherUser([&] { return EncodeJSON(b->Resume()); }), R"({"error":"no_access","ok":false})");
}

TEST_F(BridgeTest, OneStateEventPerChange) {
  Running();
  auto b = Make();
  b->Attach(&rec, &rec, &rec, nullptr);
  b->Refresh(false);
  // The status file and the clock both stand still between these two calls, so the second has
  // nothing new to tell and the count stays at one.
  b->Refresh(false);
  EXPECT_EQ(rec.Events(), 1u);
  // A baseline: how often attaching and the first refresh redraw the tray is left open, and only
  // the difference is checked below.
  int redraws = rec.redraws;

  Running("paused");
  b->Refresh(false);
  EXPECT_EQ(rec.Events(), 2u);
  EXPECT_EQ(rec.redraws, redraws + 1);
  b->Refresh(false);
  EXPECT_EQ(rec.Events(), 2u);
  EXPECT_EQ(rec.redraws, redraws + 1) << "an unchanged tray is not redrawn";

  // Without a window the page is not there to tell.
  auto lone = Make();
  // No Attach came before this, so the refresh must cope with having no window, application or
  // tray to call.
  lone->Refresh(true);
  EXPECT_EQ(rec.Events(), 2u);
}

TEST_F(BridgeTest, PayloadCarriesEveryKey) {
  Running();
  auto b = Make("");
  // State() answers without an attached window, and the empty portal address given to Make is what
  // turns hasPortal false.
  auto p = Parse(b->State());
  for (const char* key :
       {"view", "language", "languages", "appVersion", "devBuild", "hasPortal", "controlGroup", "now", "hostname"})
    EXPECT_TRUE(p.contains(key)) << key;
  EXPECT_EQ(p["view"]["agent"], "running");
  EXPECT_EQ(p["language"], "en");
  EXPECT_EQ(p["languages"][0]["tag"], "en");
  EXPECT_EQ(p["languages"][1]["tag"], "vi");
  EXPECT_EQ(p["appVersion"], "0.1.0-beta");
  EXPECT_EQ(p["devBuild"], false);
  EXPECT_EQ(p["hasPortal"], false);
  EXPECT_EQ(p["controlGroup"], "corvane-users");
  EXPECT_EQ(p["now"], "2026-03-10T12:00:00Z");
  EXPECT_EQ(p["hostname"], "desk");
}

TEST_F(BridgeTest, LanguageSwitchesTheTitleTrayAndSavedSetting) {
  Running();
  auto b = Make();
  b->Attach(&rec, &rec, &rec, nullptr);
  b->Refresh(false);
  std::string englishState = std::get<0>(rec.items[TrayItem::kState]);
  // Running sets no connection count, so the label shows zero, and English uses the plural form
  // for zero.
  EXPECT_EQ(englishState, "Sharing · 0 connections");

  auto p = Parse(b->SetLanguage("vi"));
  EXPECT_EQ(p["language"], "vi");
  EXPECT_EQ(b->Language(), "vi");
  // Compared with the bridge's own title, not a fixed text: the point is that the window was told
  // the current one.
  EXPECT_EQ(rec.title, b->Title());
  EXPECT_NE(std::get<0>(rec.items[TrayItem::kState]), englishState);
  EXPECT_EQ(Parse(Get(root() + "/config/Corvane", "desktop.json"))["language"], "vi");

  // A tag the catalog lacks changes nothing but still answers.
  p = Parse(b->SetLanguage("fr"));
  EXPECT_EQ(p["language"], "vi");
  EXPECT_EQ(b->Language(), "vi");

  // The saved language is the one a new start takes.
  EXPECT_EQ(Make("", {"en-US"})->Language(), "vi");
}

TEST_F(BridgeTest, ConsentTextFollowsTheLanguage) {
  auto b = Make();
  struct Case {
    const char* tag;
    const char* want;
  };
  // Vietnamese comes first because the bridge starts in English; the loop thus switches away and
  // back again.
  for (const Case& c : {Case{"vi", "vi"}, Case{"en", "en"}}) {
    b->SetLanguage(c.tag);
    EXPECT_EQ(b->ConsentText(), *control::ConsentText(c.want)) << c.tag;
  }
  // If the two texts were equal, the loop above would pass even with the language ignored.
  EXPECT_NE(*control::ConsentText("vi"), *control::ConsentText("en"));
}

TEST_F(BridgeTest, OpenPortal) {
  struct Case {
    const char* portal;
    bool attached;
    std::string want;
  };
  // An address must use https and name a host to count as a portal; the first three rows fail on
  // that and share one detail. A good address with nothing attached to open it fails too, but
  // without a detail.
  const Case cases[] = {
      {"", true, R"({"detail":"no partner portal address","error":"unknown","ok":false})"},
      {"http://portal.example", true, R"({"detail":"no partner portal address","error":"unknown","ok":false})"},
      {"https://", true, R"({"detail":"no partner portal address","error":"unknown","ok":false})"},
      {"https://portal.example/p", false, R"({"error":"unknown","ok":false})"},
      {"https://portal.example/p", true, R"({"ok":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.portal);
    Recorder r;
    auto b = Make(c.portal);
    if (c.attached) b->Attach(&r, &r, &r, nullptr);
    EXPECT_EQ(EncodeJSON(b->OpenPortal()), c.want);
    // A refused address must never reach the application's OpenURL.
    EXPECT_EQ(r.opened.size(), c.want == R"({"ok":true})" ? 1u : 0u);
  }
  Recorder r;
  r.openErr = Error::New("no browser");
  auto b = Make();
  b->Attach(&r, &r, &r, nullptr);
  // The application's own error text becomes the detail of the answer.
  EXPECT_EQ(EncodeJSON(b->OpenPortal()), R"({"detail":"no browser","error":"unknown","ok":false})");
}

TEST_F(BridgeTest, CallsByNameNeverThrow) {
  Running();
  auto b = Make();
  b->Attach(&rec, &rec, &rec, nullptr);
  struct Case {
    const char* method;
    const char* args;
    // Only the start is compared, so rows can leave out the error and ok fields that follow the
    // detail.
    std::string want;  // a prefix of the answer
  };
  // The rows run in order against one bridge. Arguments come as the text of a JSON list, though an
  // empty text also passes for HideWindow, which takes none. Methods with nothing to return answer
  // null. A grid of one day with one hour is accepted, so a form need not send the whole week.
  const Case cases[] = {
      {"Pause", R"(["1h"])", R"({"ok":true})"},
      {"Resume", "[]", R"({"ok":true})"},
      {"Pause", R"({"choice":"1h"})", R"({"detail":"Pause: arguments must be a list, got object")"},
      {"Pause", "[1", R"({"detail":"Pause: arguments are not JSON")"},
      {"Pause", "[]", R"({"detail":"Pause: argument 1 must be text")"},
      {"Pause", "[42]", R"({"detail":"Pause: argument 1 must be text")"},
      {"SaveLimits", R"(["x"])", R"({"detail":"SaveLimits: argument 1 must be the limits form")"},
      {"SaveLimits", R"([{"grid":"all"}])", R"({"detail":"\"grid\": want a list of days)"},
      {"SaveLimits", R"([{"maxMbps":5,"resetDay":1,"grid":[[true]]}])", R"({"ok":true})"},
      {"Pair", R"(["ABCD2345"])", R"({"detail":"Pair: argument 2 must be true or false")"},
      {"SetLanguage", "[null]", R"({"detail":"SetLanguage: argument 1 must be text")"},
      {"HideWindow", "", "null"},
      {"ShowWindow", "[]", "null"},
      {"Reboot", "[]", R"({"detail":"unknown method \"Reboot\"","error":"unknown","ok":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args);
    std::string got = b->Call(c.method, c.args);
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
  }
  EXPECT_EQ(rec.shown, 1);
  EXPECT_EQ(rec.hidden, 1);
  // The consent text comes back encoded as a JSON string, while State's answer is already an
  // object: one parse must reach its view, so it may not be encoded a second time.
  EXPECT_EQ(Parse(b->Call("ConsentText", "[]")), std::string(*control::ConsentText("en")));
  EXPECT_EQ(Parse(b->Call("State", "[]"))["view"]["agent"], "running");
}

TEST_F(BridgeTest, NotificationsFollowTheViewAndSurviveFailures) {
  std::vector<std::string> sent;
  Running();
  {
    auto ns = std::make_unique<FakeNotes>(&sent);
    // Set before the service is moved into OptionalNotes. Both the pause and the resumption use
    // this identifier, so both sends fail.
    ns->failing = {"corvane-sharing"};
    OptionalNotes notes(std::move(ns), obs::Logger());
    notes.Start();
    // Declared after notes, so it is destroyed first and its pointer to notes stays valid for its
    // whole life.
    auto b = Make();
    b->Attach(&rec, &rec, &rec, &notes);
    b->Authorize();
    b->Refresh(false);
    EXPECT_THAT(sent, IsEmpty()) << "the first view is never announced";
    // The agent takes the pause, then the resumption.
    Running("paused");
    b->Refresh(false);
    // A failed note is logged and the app goes on.
    EXPECT_THAT(sent, ElementsAre("corvane-sharing: Sharing paused"));
    Running("active");
    b->Refresh(false);
    // The second note is attempted although the first one failed: one failure does not switch
    // notes off.
    EXPECT_THAT(sent, ElementsAre("corvane-sharing: Sharing paused", "corvane-sharing: Sharing resumed"));
  }

  // A service that cannot start, or a refusal: no notes, the rest works.
  for (bool startFails : {true, false}) {
    SCOPED_TRACE(startFails ? "service missing" : "not allowed");
    sent.clear();
    auto ns = std::make_unique<FakeNotes>(&sent);
    if (startFails) ns->startErr = Error::New("no notification service on the session bus");
    // Permission is refused in both rounds; only the start differs. Started() follows the start
    // alone.
    ns->granted = false;
    OptionalNotes notes(std::move(ns), obs::Logger());
    notes.Start();
    EXPECT_EQ(notes.Started(), !startFails);
    EXPECT_FALSE(notes.Authorize());
    // Sent directly, past the bridge. OptionalNotes does not hold this back for lack of
    // permission, so a started service records it, and one that never started gets nothing.
    EXPECT_FALSE(notes.Send("corvane-sharing", "t", "b"));
    auto b = Make();
    b->Attach(&rec, &rec, &rec, &notes);
    b->Authorize();
    b->Refresh(false);
    // The status was left at "active" by the round before, so this is a real change that would be
    // announced if notes were allowed.
    Running("paused");
    b->Refresh(false);
    Running("active");
    b->Refresh(false);
    // The direct send above is the only entry there may be; anything more would mean the bridge
    // had announced changes after the refusal.
    if (startFails) EXPECT_THAT(sent, IsEmpty());
    else EXPECT_THAT(sent, ElementsAre("corvane-sharing: t"));
  }
}

TEST_F(BridgeTest, TrayMenuFollowsPauseAndAccess) {
  Running();
  auto b = Make();
  b->Attach(&rec, &rec, &rec, nullptr);
  // Before the first refresh: the placeholder line and empty labels.
  EXPECT_EQ(std::get<0>(rec.items[TrayItem::kState]), "…");
  EXPECT_EQ(std::get<0>(rec.items[TrayItem::kPause1h]), "");

  b->Refresh(false);
  auto [label, enabled, visible] = rec.items[TrayItem::kPause1h];
  EXPECT_FALSE(label.empty());
  EXPECT_TRUE(enabled);
  EXPECT_TRUE(visible);
  EXPECT_FALSE(std::get<2>(rec.items[TrayItem::kResume]));
  EXPECT_EQ(rec.tooltip, "Sharing · 0 connections");

  // No Refresh follows this call: the action itself has to bring the tray up to date before the
  // checks below.
  ASSERT_EQ(EncodeJSON(b->Pause("indefinite")), R"({"ok":true})");
  EXPECT_FALSE(std::get<2>(rec.items[TrayItem::kPause1h]));
  EXPECT_FALSE(std::get<2>(rec.items[TrayItem::kPauseMorning]));
  EXPECT_TRUE(std::get<1>(rec.items[TrayItem::kResume]));
  EXPECT_TRUE(std::get<2>(rec.items[TrayItem::kResume]));
}

// The argument must match as a whole, but may stand at any place in the list. An added value, a
// longer word or a single dash does not count.
TEST(StartsHidden, OnlyTheExactArgument) {
  struct Case {
    std::vector<std::string> args;
    bool want;
  };
  const Case cases[] = {
      {{}, false},
      {{"--background"}, true},
      {{"--verbose", "--background"}, true},
      {{"--background=yes"}, false},
      {{"--backgrounds"}, false},
      {{"-background"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(StartsHidden(c.args), c.want) << ::testing::PrintToString(c.args);
}

}  // namespace
}  // namespace corvane::desktop::app
