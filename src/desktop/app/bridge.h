// The desktop app's glue: the methods the page calls by name, the polling
// that keeps the page, the tray and the notifications in step with the
// agent's files, and the small wrappers around the tray menu and the
// notification service.
//
// The windowing itself (window, web view, tray icon, notification service)
// sits behind the interfaces below, so this file is the same on every
// system and is tested without a window.
#pragma once

#include <absl/time/time.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/instant.h"
#include "core/result.h"
#include "desktop/client/client.h"
#include "desktop/model/catalog.h"
#include "desktop/model/tray.h"
#include "desktop/model/view.h"
#include "obs/logger.h"

namespace corvane::desktop::app {

// The main window and the page inside it. Every method may be called from
// any thread; an implementation hands the work to its interface thread.
class Window {
 public:
  virtual ~Window() = default;
  virtual void SetTitle(const std::string& title) = 0;
  virtual void Show() = 0;  // show, restore when minimised, focus
  virtual void Hide() = 0;
  // Sends the named event with its JSON data to the page; dropped while the
  // page cannot take it.
  virtual void Emit(const std::string& event, const std::string& json) = 0;
};

// The platform's application: what is left once the window is set apart.
class Application {
 public:
  virtual ~Application() = default;
  // Opens an address in the user's default browser.
  virtual Error OpenURL(const std::string& url) = 0;
  virtual void Quit() = 0;
};

// The tray menu's items, in menu order.
enum class TrayItem { kState, kPause1h, kPauseMorning, kResume, kOpen, kQuit };

// The tray icon's menu as the platform draws it.
class TrayView {
 public:
  virtual ~TrayView() = default;
  virtual void SetItem(TrayItem item, const std::string& label, bool enabled, bool visible) = 0;
  virtual void SetTooltip(const std::string& text) = 0;
  // Called once after a batch of changes.
  virtual void Redraw() = 0;
};

// The platform's desktop notifications.
class NotificationService {
 public:
  virtual ~NotificationService() = default;
  virtual Error Start() = 0;
  // Whether the user lets this app notify.
  virtual Result<bool> Authorize() = 0;
  // A note with the same id replaces the one on screen.
  virtual Error Send(const std::string& id, const std::string& title, const std::string& body) = 0;
  virtual void Stop() = 0;
};

// Notifications that are simply absent when the service is: the app works
// the same without them.
class OptionalNotes {
 public:
  OptionalNotes(std::unique_ptr<NotificationService> ns, obs::Logger log) : ns_(std::move(ns)), log_(std::move(log)) {}
  // The start hook: a service that cannot start is logged and left off.
  void Start();
  // The stop hook.
  void Stop();
  // False when the service did not start, else whether the user allows it.
  bool Authorize();
  // Does nothing (successfully) when the service did not start.
  Error Send(const std::string& id, const std::string& title, const std::string& body);
  bool Started() const { return ok_.load(); }

 private:
  std::unique_ptr<NotificationService> ns_;
  obs::Logger log_;
  std::atomic<bool> ok_{false};
};

// The tray menu: applies a Tray record to the platform's menu, and only
// when it changed.
class TrayMenu {
 public:
  explicit TrayMenu(TrayView* view);
  void Update(const appcore::Tray& t);

 private:
  TrayView* view_;
  std::mutex mu_;
  std::optional<appcore::Tray> last_;
};

// The answer of the action methods.
struct ActionResult {
  bool OK = false;
  std::string Error;   // a code of the catalog's errors group
  std::string Detail;  // for people
  bool operator==(const ActionResult&) const = default;
};
std::string EncodeJSON(const ActionResult& r);

// Built-in settings a build may replace.
inline constexpr std::string_view kAppVersion = "0.1.0-beta";
inline constexpr std::string_view kDefaultPairAPI = "https://pair.corvane.net";
inline constexpr std::string_view kDefaultPortalURL = "https://partners.corvane.net";
// The consent version the owner accepts by ticking the box.
inline constexpr std::string_view kConsentVersion = "agent-v1";

struct BridgeConfig {
  explicit BridgeConfig(i18n::Catalog catalog) : Catalog(std::move(catalog)) {}
  i18n::Catalog Catalog;
  client::Client Client;
  std::string SettingsPath;
  std::string PortalURL;
  std::string PairAPI;
  std::string AppVersion{kAppVersion};
  std::string ControlGroup;  // shown in help texts
  obs::Logger Logger;
  Clock Now;                     // unset: the system clock
  absl::TimeZone Zone = absl::LocalTimeZone();
  std::vector<std::string> OSLanguages;  // the system's preferred languages
  std::string Hostname;
};

class Bridge {
 public:
  // Reads the saved language and settles the language to start with.
  explicit Bridge(BridgeConfig cfg);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Connects the platform's parts (any may be null) and builds the tray
  // menu; then Authorize asks for notifications and Poll runs.
  void Attach(Application* app, Window* window, TrayView* tray, OptionalNotes* notes);
  // Asks the notification service for permission, once its start hook ran.
  void Authorize();
  // Refreshes at once and then every two seconds until ctx ends.
  void Poll(const Context& ctx);
  // Stops everything started from here (a Pair in progress ends).
  void Shutdown();

  // Reads the agent's files and passes the view on: the tray, the page's
  // state event when it changed (or forced), the notifications.
  appcore::View Refresh(bool forced);

  // The bound methods, each with its JSON answer.
  std::string State();
  ActionResult Pause(std::string_view choice);
  ActionResult Resume();
  ActionResult SaveLimits(const appcore::LimitsInput& in);
  ActionResult ResetLimits();
  client::PairResult Pair(std::string_view code, bool consent);
  std::string ConsentText();
  std::string SetLanguage(std::string_view tag);
  ActionResult OpenPortal();
  void HideWindow();
  void ShowWindow();

  // A page call by name with its arguments as a JSON list: the method's JSON
  // answer. Malformed or unknown arguments and unknown methods give an
  // error Result, never an exception.
  std::string Call(std::string_view method, std::string_view argsJSON);

  std::string Language() const;
  // The window title in the current language.
  std::string Title() const;

 private:
  Time now() const;
  std::string payload(const appcore::View& v);
  ActionResult result(const Error& err);
  std::string tag() const;

  BridgeConfig cfg_;
  mutable std::mutex mu_;
  std::string language_;
  std::optional<std::string> last_;  // the JSON of the last view built
  appcore::Notifier notifier_;
  bool canNot_ = false;

  Application* app_ = nullptr;
  Window* window_ = nullptr;
  OptionalNotes* notes_ = nullptr;
  std::unique_ptr<TrayMenu> menu_;

  // Ends a Pair in progress on shutdown.
  Context root_;
  Canceler stop_;
  struct Timers;
  std::unique_ptr<Timers> timers_;
};

// Whether the window starts hidden: one of args (the program name is not
// among them) is exactly "--background".
bool StartsHidden(const std::vector<std::string>& args);

}  // namespace corvane::desktop::app
