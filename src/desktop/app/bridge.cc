/*
 * Keeps the page, the tray menu and the notifications in step with the client's snapshot, and
 * carries out what the page asks for. Refresh is the centre: it builds a view, compares its JSON
 * with the last one, then updates the tray, emits the state event and sends notes. Poll repeats
 * it, and an action that succeeds forces it through result. Call turns a method name and JSON
 * arguments into one of these methods. mu_ guards the language, the last view, the notifier and
 * the permission flag; the attached pointers are read without it, so Attach comes before Authorize
 * and Poll.
 */
#include "desktop/app/bridge.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "control/consent.h"
#include "core/quote.h"
#include "desktop/model/schedule_grid.h"
#include "https/url.h"

namespace corvane::desktop::app {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr auto kPollEvery = std::chrono::seconds(2);
// The longest one Pair call may take; Shutdown can end it sooner through root_.
constexpr auto kPairDeadline = std::chrono::seconds(60);

// The page's error codes.
constexpr std::string_view kErrNoAccess = "no_access";
constexpr std::string_view kErrEmptySchedule = "empty_schedule";
constexpr std::string_view kErrSaveFailed = "save_failed";
constexpr std::string_view kErrUnknown = "unknown";

ActionResult success() {
  ActionResult r;
  r.OK = true;
  return r;
}

ActionResult failure(std::string_view code, std::string detail = {}) {
  return ActionResult{false, std::string(code), std::move(detail)};
}

// A portal address the app may hand to the browser: https with a host.
bool portalAddress(const std::string& url) {
  auto u = https::ParseURL(url);
  return u.ok() && u->scheme == "https" && !u->host.empty();
}

// The page's arguments: a JSON list.
Result<json> argumentList(std::string_view text) {
  if (text.empty()) return json::array();
  // The last argument turns exceptions off, so bad text comes back as a discarded value and is
  // reported as an error.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return Error::New("arguments are not JSON");
  if (!j.is_array()) return Errorf("arguments must be a list, got {}", j.type_name());
  return j;
}

// i counts from 0 and the message from 1: for i = 0, "Pause: argument 1 must be text". The size is
// tested first because indexing a const list past its end is undefined.
Result<std::string> stringArg(const json& args, size_t i, std::string_view method) {
  if (args.size() <= i || !args[i].is_string())
    return Errorf("{}: argument {} must be text", method, i + 1);
  return args[i].get<std::string>();
}

}  // namespace

// Empty fields are left out, so a success is just {"ok":true}.
std::string EncodeJSON(const ActionResult& r) {
  json j{{"ok", r.OK}};
  if (!r.Error.empty()) j["error"] = r.Error;
  if (!r.Detail.empty()) j["detail"] = r.Detail;
  return j.dump();
}

// ---- OptionalNotes

void OptionalNotes::Start() {
  if (!ns_) return;
  if (Error err = ns_->Start()) {
    log_.Info("desktop notifications unavailable", {{"err", err}});
    return;
  }
  // Set only after a successful start; Authorize, Send and Stop do nothing with the service until
  // then.
  ok_ = true;
}

void OptionalNotes::Stop() {
  // The exchange lets one caller through for each start, so a repeated or concurrent Stop does not
  // reach the service twice.
  if (ok_.exchange(false)) ns_->Stop();
}

bool OptionalNotes::Authorize() {
  if (!ok_) return false;
  auto granted = ns_->Authorize();
  return granted.ok() && *granted;
}

Error OptionalNotes::Send(const std::string& id, const std::string& title, const std::string& body) {
  if (!ok_) return {};
  return ns_->Send(id, title, body);
}

// ---- TrayMenu

TrayMenu::TrayMenu(TrayView* view) : view_(view) {
  if (!view_) return;
  // Placeholders until the first Update: the state line is never clickable, and the other items
  // have no label yet.
  view_->SetItem(TrayItem::kState, "…", false, true);
  for (TrayItem item : {TrayItem::kPause1h, TrayItem::kPauseMorning, TrayItem::kResume, TrayItem::kOpen,
                        TrayItem::kQuit})
    view_->SetItem(item, "", true, true);
  view_->Redraw();
}

void TrayMenu::Update(const appcore::Tray& t) {
  if (!view_) return;
  // Held across the view calls too, so a poll and a page action that refresh at the same time
  // cannot mix their items.
  std::lock_guard lock(mu_);
  if (last_ && *last_ == t) return;
  last_ = t;
  view_->SetItem(TrayItem::kState, t.State, false, true);
  // ShowResume swaps the items: when true, both pause items are hidden and Resume is shown.
  // CanPause and CanResume only grey them out.
  view_->SetItem(TrayItem::kPause1h, t.Pause1h, t.CanPause, !t.ShowResume);
  view_->SetItem(TrayItem::kPauseMorning, t.PauseMorn, t.CanPause, !t.ShowResume);
  view_->SetItem(TrayItem::kResume, t.Resume, t.CanResume, t.ShowResume);
  view_->SetItem(TrayItem::kOpen, t.Open, true, true);
  view_->SetItem(TrayItem::kQuit, t.Close, true, true);
  view_->SetTooltip(t.State);
  view_->Redraw();
}

// ---- Bridge

// A thread that runs the timers of deadlines (the Pair call's).
struct Bridge::Timers {
  asio::io_context io;
  // Keeps io.run() from returning while no deadline is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // Declared last because the thread starts at once and needs io and work already built.
  std::thread thread{[this] { io.run(); }};
  ~Timers() {
    work.reset();
    // Makes run() return even with a timer pending; otherwise the join could last until that timer
    // ends.
    io.stop();
    thread.join();
  }
};

Bridge::Bridge(BridgeConfig cfg) : cfg_(std::move(cfg)), timers_(std::make_unique<Timers>()) {
  std::tie(root_, stop_) = WithCancel(Context::Background());
  std::string saved = appcore::LoadSettings(cfg_.SettingsPath);
  language_ = appcore::Language(cfg_.Catalog, saved, cfg_.OSLanguages);
}

Bridge::~Bridge() { Shutdown(); }

void Bridge::Shutdown() { stop_(); }

Time Bridge::now() const { return cfg_.Now ? cfg_.Now() : Now(); }

std::string Bridge::tag() const {
  // Takes mu_, which is not recursive, so neither this nor its callers Title and payload may run
  // while mu_ is held.
  std::lock_guard lock(mu_);
  return language_;
}

std::string Bridge::Language() const { return tag(); }

std::string Bridge::Title() const { return cfg_.Catalog.T(tag(), "app.title"); }

void Bridge::Attach(Application* app, Window* window, TrayView* tray, OptionalNotes* notes) {
  app_ = app;
  window_ = window;
  notes_ = notes;
  menu_ = std::make_unique<TrayMenu>(tray);
}

void Bridge::Authorize() {
  // Asked before locking, so a slow answer does not hold up Refresh.
  bool granted = notes_ && notes_->Authorize();
  std::lock_guard lock(mu_);
  // True means that notes may be sent.
  canNot_ = granted;
}

void Bridge::Poll(const Context& ctx) {
  do {
    Refresh(false);
  } while (SleepFor(ctx, kPollEvery));
}

appcore::View Bridge::Refresh(bool forced) {
  // Runs on the polling thread and on the threads of page and tray actions, possibly at once.
  client::Snapshot snap = cfg_.Client.Snapshot();
  appcore::View v = appcore::BuildView(snap, cfg_.Zone);
  std::string encoded = appcore::EncodeJSON(v);
  Time t = now();

  bool changed;
  std::vector<appcore::Note> notes;
  std::string lang;
  bool canNot;
  {
    std::lock_guard lock(mu_);
    // The first call counts as a change because last_ is still empty.
    changed = forced || !last_ || *last_ != encoded;
    last_ = encoded;
    // Called on each refresh, even while notes may not be sent; the permission flag decides
    // delivery alone.
    notes = notifier_.Next(cfg_.Catalog, language_, v, t, cfg_.Zone);
    lang = language_;
    canNot = canNot_;
  }

  // From here on mu_ is free, as payload needs it for the language and the platform calls may take
  // their time.
  if (menu_) menu_->Update(appcore::BuildTray(cfg_.Catalog, lang, t, cfg_.Zone, v));
  if (changed && app_ && window_) window_->Emit("state", payload(v));
  if (canNot && notes_) {
    for (const auto& n : notes) {
      if (Error err = notes_->Send("corvane-" + n.ID, n.Title, n.Body))
        cfg_.Logger.Debug("notification failed", {{"err", err}});
    }
  }
  return v;
}

std::string Bridge::payload(const appcore::View& v) {
  json langs = json::array();
  for (const auto& l : cfg_.Catalog.Languages()) langs.push_back({{"tag", l.Tag}, {"name", l.Name}, {"intl", l.Intl}});
  json j;
  // Parsed again so that the view nests as an object and not as a quoted string.
  j["view"] = json::parse(appcore::EncodeJSON(v));
  j["language"] = tag();
  j["languages"] = std::move(langs);
  j["appVersion"] = cfg_.AppVersion;
  j["devBuild"] = false;
  j["hasPortal"] = !cfg_.PortalURL.empty();
  j["controlGroup"] = cfg_.ControlGroup;
  j["now"] = FormatRFC3339Seconds(now(), cfg_.Zone);
  j["hostname"] = cfg_.Hostname;
  return j.dump();
}

ActionResult Bridge::result(const Error& err) {
  if (!err) {
    // Forced, so the page gets a state event after a successful action even if the view's JSON is
    // the same.
    Refresh(true);
    return success();
  }
  // The two expected refusals carry a code alone; other errors are also logged and pass their
  // message on as the detail.
  if (Is(err, client::kNoPermission)) return failure(kErrNoAccess);
  if (Is(err, schedulegrid::kNoHourSelected)) return failure(kErrEmptySchedule);
  cfg_.Logger.Warn("action failed", {{"err", err}});
  return failure(kErrSaveFailed, err.Message());
}

std::string Bridge::State() { return payload(Refresh(false)); }

ActionResult Bridge::Pause(std::string_view choice) {
  auto until = appcore::PauseUntil(choice, now(), cfg_.Zone);
  if (!until) return failure(kErrUnknown, "unknown pause option " + std::string(choice));
  return result(cfg_.Client.Pause(*until));
}

ActionResult Bridge::Resume() { return result(cfg_.Client.Resume()); }

ActionResult Bridge::ResetLimits() { return result(cfg_.Client.ResetLimits()); }

ActionResult Bridge::SaveLimits(const appcore::LimitsInput& in) {
  // The form is checked before the client is called, so an invalid one saves nothing.
  auto limits = in.LocalLimits();
  if (!limits.ok()) {
    if (Is(limits.error(), schedulegrid::kNoHourSelected)) return failure(kErrEmptySchedule);
    return failure(kErrSaveFailed, limits.error().Message());
  }
  return result(cfg_.Client.SaveLimits(std::move(*limits)));
}

client::PairResult Bridge::Pair(std::string_view code, bool consent) {
  // The deadline's timer runs on the Timers thread, because this thread is busy inside the
  // client's Pair. Deriving from root_ lets Shutdown end the call.
  auto [ctx, cancel] = WithTimeout(root_, timers_->io.get_executor(), kPairDeadline);
  client::PairResult r =
      cfg_.Client.Pair(ctx, code, consent ? kConsentVersion : std::string_view(), tag(), cfg_.PairAPI);
  // Drops the deadline now that the call is over, rather than leaving its timer pending for the
  // rest of the minute.
  cancel();
  // Done after a failed pairing as well.
  Refresh(true);
  return r;
}

std::string Bridge::ConsentText() {
  std::string lang = tag();
  // Consent texts are looked up by the bare language: "pt-BR" is cut at index 2 to "pt", while
  // "en" stays whole. English is the fallback.
  if (size_t cut = lang.find_first_of("-_"); cut != std::string::npos && cut > 0) lang.resize(cut);
  auto text = control::ConsentText(lang);
  if (!text.ok()) text = control::ConsentText("en");
  return text.ok() ? std::string(*text) : std::string();
}

std::string Bridge::SetLanguage(std::string_view want) {
  if (cfg_.Catalog.Has(want)) {
    {
      // The inner block frees mu_ before Title and Refresh, which lock it again.
      std::lock_guard lock(mu_);
      language_ = std::string(want);
    }
    // A failed save is only logged; the new language still holds until the program ends.
    if (Error err = appcore::SaveSettings(cfg_.SettingsPath, want))
      cfg_.Logger.Warn("cannot save the language", {{"err", err}});
    if (window_) window_->SetTitle(Title());
  }
  // Forced because the view is built without the language, so its JSON alone would show no change.
  // An unknown tag gets the state in the current language.
  return payload(Refresh(true));
}

ActionResult Bridge::OpenPortal() {
  if (!portalAddress(cfg_.PortalURL)) return failure(kErrUnknown, "no partner portal address");
  if (!app_) return failure(kErrUnknown);
  if (Error err = app_->OpenURL(cfg_.PortalURL)) return failure(kErrUnknown, err.Message());
  return success();
}

void Bridge::HideWindow() {
  if (window_) window_->Hide();
}

void Bridge::ShowWindow() {
  if (window_) window_->Show();
}

std::string Bridge::Call(std::string_view method, std::string_view argsJSON) {
  auto args = argumentList(argsJSON);
  if (!args.ok()) return EncodeJSON(failure(kErrUnknown, std::string(method) + ": " + args.error().Message()));
  const json& a = *args;
  auto bad = [&](const Error& err) { return EncodeJSON(failure(kErrUnknown, err.Message())); };

  if (method == "State") return State();
  if (method == "Pause") {
    auto choice = stringArg(a, 0, method);
    return choice.ok() ? EncodeJSON(Pause(*choice)) : bad(choice.error());
  }
  if (method == "Resume") return EncodeJSON(Resume());
  if (method == "SaveLimits") {
    // The form is checked here, then turned back into text for DecodeLimitsInput.
    if (a.empty() || !a[0].is_object()) return bad(Error::New("SaveLimits: argument 1 must be the limits form"));
    auto in = appcore::DecodeLimitsInput(a[0].dump());
    return in.ok() ? EncodeJSON(SaveLimits(*in)) : bad(in.error());
  }
  if (method == "ResetLimits") return EncodeJSON(ResetLimits());
  if (method == "Pair") {
    auto code = stringArg(a, 0, method);
    if (!code.ok()) return bad(code.error());
    if (a.size() < 2 || !a[1].is_boolean()) return bad(Error::New("Pair: argument 2 must be true or false"));
    return client::EncodeJSON(Pair(*code, a[1].get<bool>()));
  }
  // Encoding the text as a JSON string adds the quotes and escapes that the page's JSON.parse
  // needs.
  if (method == "ConsentText") return json(ConsentText()).dump();
  if (method == "SetLanguage") {
    auto want = stringArg(a, 0, method);
    return want.ok() ? SetLanguage(*want) : bad(want.error());
  }
  if (method == "OpenPortal") return EncodeJSON(OpenPortal());
  if (method == "HideWindow") {
    HideWindow();
    // A method without a result still has to answer with valid JSON.
    return "null";
  }
  if (method == "ShowWindow") {
    ShowWindow();
    return "null";
  }
  return bad(Errorf("unknown method {}", Quote(method)));
}

bool StartsHidden(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--background") return true;
  return false;
}

}  // namespace corvane::desktop::app
