/*
 * Shows the app through GTK and WebKit: a window that hides when closed, whose page comes from the
 * built-in files, and a tray menu. Run drives the main loop; its startup signal builds the window
 * and then the tray, and activation shows the window. A page call goes from the injected script to
 * message, on to Bridge::Call on a separate thread, and back through onUI. The Window and TrayView
 * methods queue their widget work with onUI and skip it while the widget is still null. At the end
 * OnQuit runs, and waitIdle then waits for the calls in progress.
 */
#include "desktop/app/linux/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop/app/assets.h"

namespace corvane::desktop::app {

namespace fs = std::filesystem;

namespace {

constexpr char kScheme[] = "corvane";
constexpr std::string_view kPageOrigin = "corvane://app/";
constexpr char kPageAddress[] = "corvane://app/index.html";
// The page's own origin for everything; inline styles and data images only.
constexpr char kPolicy[] = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";
constexpr int kWidth = 560, kHeight = 720, kMinWidth = 420, kMinHeight = 560;

// A null s gives false, and so does one shorter than prefix, since substr stops at the end of the
// text.
bool startsWith(const char* s, std::string_view prefix) {
  return s && std::string_view(s).substr(0, prefix.size()) == prefix;
}

// Runs f on the interface thread: at once when called there, else queued.
void onUI(std::function<void()> f) {
  // The function moves to the heap because it may run after onUI has returned. The destroy
  // callback below frees it once the call is done.
  auto* heap = new std::function<void()>(std::move(f));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        // Removes the source, so f runs once.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

GdkPixbuf* pixbufOf(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pb = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    // The loader owns this pixbuf, so a reference is taken before the loader is released. The
    // caller must release the result, which is null when decoding fails.
    pb = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pb) g_object_ref(pb);
  }
  g_object_unref(loader);
  return pb;
}

// Whether the desktop's theme is a dark one: the session's colour-scheme
// preference where the desktop keeps one, else GTK's own settings.
bool darkTheme() {
  GtkSettings* s = gtk_settings_get_default();
  if (!s) return false;
  gboolean prefer = FALSE;
  gchar* name = nullptr;
  g_object_get(s, "gtk-application-prefer-dark-theme", &prefer, "gtk-theme-name", &name, nullptr);
  gchar* lower = name ? g_ascii_strdown(name, -1) : nullptr;
  // Either sign is enough: the preference flag, or "dark" anywhere in the lower-cased theme name,
  // as in "Adwaita-dark".
  bool dark = prefer || (lower && g_strrstr(lower, "dark"));
  g_free(lower);
  g_free(name);
  return dark;
}

// Takes the session's colour-scheme preference ("prefer-dark") into GTK, so
// the window and the page (prefers-color-scheme) follow it.
void followColourScheme() {
  GSettingsSchemaSource* src = g_settings_schema_source_get_default();
  if (!src) return;
  // The schema and its key are looked up first because GSettings ends the whole program when asked
  // for one that is not installed. Desktops without them keep GTK's own settings.
  GSettingsSchema* schema = g_settings_schema_source_lookup(src, "org.gnome.desktop.interface", TRUE);
  if (!schema) return;
  bool has = g_settings_schema_has_key(schema, "color-scheme");
  g_settings_schema_unref(schema);
  if (!has) return;
  GSettings* gs = g_settings_new("org.gnome.desktop.interface");
  auto apply = +[](GSettings* gs, gchar*, gpointer) {
    gchar* v = g_settings_get_string(gs, "color-scheme");
    // This property is also what darkTheme reads and what buildTray watches, so the tray icon
    // changes along with the window.
    if (GtkSettings* s = gtk_settings_get_default())
      g_object_set(s, "gtk-application-prefer-dark-theme", g_strcmp0(v, "prefer-dark") == 0, nullptr);
    g_free(v);
  };
  apply(gs, nullptr, nullptr);
  g_signal_connect(gs, "changed::color-scheme", G_CALLBACK(apply), nullptr);  // kept for the app's life
}

}  // namespace

// The page's side of the bridge. call posts the method and its arguments as one JSON text and
// resolves to the parsed answer; Emit reaches the handlers added with on by running _emit. The
// handler table has no prototype, so an event named "toString" finds no inherited function. A
// handler that throws is logged and the remaining ones still run.
const char kBridgeScript[] = R"JS((() => {
  const handlers = Object.create(null);
  const channel = window.webkit.messageHandlers.corvane;
  window.corvaneBridge = Object.freeze({
    call(method, ...args) {
      return channel.postMessage(JSON.stringify({ method, args })).then((text) => JSON.parse(text));
    },
    on(event, cb) {
      (handlers[event] = handlers[event] || []).push(cb);
    },
    _emit(event, data) {
      for (const cb of handlers[event] || []) {
        try { cb(data); } catch (e) { console.error(e); }
      }
    },
  });
})();)JS";

// Holds the widgets and the count of threads in progress. The widget fields belong to the
// interface thread and stay null until startup; mu guards running and quitting, which other
// threads change.
struct GtkShell::Impl {
  GtkShell* self;
  Bridge* bridge;
  ShellOptions opts;

  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::map<TrayItem, GtkWidget*> items;
  std::string iconDir;
  bool activated = false;

  // The threads of page calls and tray actions still running.
  std::mutex mu;
  std::condition_variable idle;
  int running = 0;
  // Set by waitIdle and never cleared, so spawn starts nothing from then on.
  bool quitting = false;

  // Runs f on a thread of its own, unless the app is ending.
  void spawn(std::function<void()> f) {
    {
      std::lock_guard lock(mu);
      if (quitting) return;
      // Counted before the thread exists, so waitIdle cannot see zero while a new thread is about
      // to use this object.
      ++running;
    }
    std::thread([this, f = std::move(f)] {
      f();
      std::lock_guard lock(mu);
      // Notified with mu still held: the waiter cannot return, and let idle be destroyed, before
      // the notification is done.
      if (--running == 0) idle.notify_all();
    }).detach();
  }

  void waitIdle() {
    std::unique_lock lock(mu);
    // Set under the lock that spawn takes, so a call is either counted and waited for or not
    // started. A second waitIdle finds nothing running and returns at once.
    quitting = true;
    idle.wait(lock, [&] { return running == 0; });
  }

  // ---- page files

  static void serve(WebKitURISchemeRequest* req, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    std::string path = webkit_uri_scheme_request_get_path(req) ? webkit_uri_scheme_request_get_path(req) : "";
    if (path.empty() || path == "/") path = "/index.html";
    std::optional<std::string_view> data;
    if (startsWith(uri, kPageOrigin)) data = Asset("page" + path);
    if (!data) {
      GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page file: %s", path.c_str());
      webkit_uri_scheme_request_finish_error(req, err);
      // The request does not take the error over, so it is freed here.
      g_error_free(err);
      return;
    }
    // The stream borrows the bytes without copying them, which works because built-in files last
    // as long as the program.
    GInputStream* in = g_memory_input_stream_new_from_data(data->data(), data->size(), nullptr);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, data->size());
    std::string type(MediaType(path));
    webkit_uri_scheme_response_set_content_type(resp, type.c_str());
    // Headers given here replace the response's own, the type among them.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_set_content_type(headers, type.c_str(), nullptr);
    soup_message_headers_append(headers, "Content-Security-Policy", kPolicy);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(req, resp);
    // The request and the response hold references of their own; these two calls give up only the
    // local ones.
    g_object_unref(resp);
    g_object_unref(in);
  }

  // The view stays on the built-in page: every other address and every new
  // window is refused (the portal opens in the browser through the bridge).
  static gboolean decide(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(d);
      // TRUE says that the decision has been made here; FALSE at the end leaves it to WebKit's
      // default.
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* nav =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
      if (!startsWith(uri, kPageOrigin)) {
        webkit_policy_decision_ignore(d);
        return TRUE;
      }
    }
    return FALSE;
  }

  // No reload or back items: the page is the app. Text fields keep theirs
  // (copy and paste).
  static gboolean contextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
    // TRUE keeps the menu from opening.
    return webkit_hit_test_result_context_is_editable(hit) ? FALSE : TRUE;
  }

  // A page call: {"method": ..., "args": [...]} as text, answered with the
  // method's JSON as text from a thread of its own.
  static gboolean message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer p) {
    auto* impl = static_cast<Impl*>(p);
    // Answers only while the view shows the app's own page. TRUE is returned on this path as well,
    // since the reply has been given.
    if (!impl->view || !startsWith(webkit_web_view_get_uri(impl->view), kPageOrigin)) {
      webkit_script_message_reply_return_error_message(reply, "not the app's page");
      return TRUE;
    }
    gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    std::string call = text ? text : "";
    g_free(text);
    JSCContext* js = jsc_value_get_context(value);
    // Both objects are used after this handler has returned, so each gets a reference that the
    // final step on the interface thread releases.
    g_object_ref(js);
    webkit_script_message_reply_ref(reply);
    impl->spawn([impl, call, js, reply] {
      std::string answer;
      auto j = nlohmann::json::parse(call, nullptr, false);
      // Text that is not JSON parses to a discarded value, which is not an object, so it ends here
      // too.
      if (!j.is_object() || !j.contains("method") || !j["method"].is_string()) {
        answer = EncodeJSON(ActionResult{false, "unknown", "malformed bridge call"});
      } else {
        // A call without args gets an empty list. {"method":"Pause","args":["1h"]} becomes
        // Call("Pause", "[\"1h\"]").
        std::string args = j.contains("args") ? j["args"].dump() : "[]";
        answer = impl->bridge->Call(j["method"].get<std::string>(), args);
      }
      // JavaScript values and replies are handled on the interface thread, so the worker hands
      // only the finished text back.
      onUI([js, reply, answer] {
        JSCValue* v = jsc_value_new_string(js, answer.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    });
    return TRUE;
  }

  void buildView() {
    WebKitWebContext* ctx = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(ctx, kScheme, serve, nullptr, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
    // Lets WebKit treat the custom scheme as a secure origin, as it does https.
    webkit_security_manager_register_uri_scheme_as_secure(sm, kScheme);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    const char* allow[] = {"corvane://app/*", nullptr};
    // Injected at document start, so corvaneBridge exists before the page's own scripts run, and
    // only in the top frame of addresses that match allow.
    WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    // Connected before the handler is registered, so no message can arrive without a receiver. The
    // name must match the one in kBridgeScript.
    g_signal_connect(ucm, "script-message-with-reply-received::corvane", G_CALLBACK(message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "corvane", nullptr);

    // The context and the content manager can be given only while the view is being constructed.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm,
                                        nullptr));
    g_object_unref(ucm);
    g_object_unref(ctx);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(contextMenu), nullptr);
    // Comes last, when the scheme, the script and the policy handlers are in place for the first
    // load.
    webkit_web_view_load_uri(view, kPageAddress);
  }

  // ---- window

  static gboolean closing(GtkWidget* w, GdkEvent*, gpointer) {
    // GTK's default would destroy the window, and with it the view that Impl still points to.
    gtk_widget_hide(w);
    return TRUE;  // the app stays in the tray
  }

  void buildWindow() {
    window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), opts.Title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
    GdkGeometry min{};
    min.min_width = kMinWidth;
    min.min_height = kMinHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &min, GDK_HINT_MIN_SIZE);
    g_signal_connect(window, "delete-event", G_CALLBACK(closing), nullptr);
    buildView();
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // Only the view is shown here. The window itself stays hidden until Show, which is what makes
    // a hidden start possible.
    gtk_widget_show(GTK_WIDGET(view));
  }

  // ---- tray

  std::string trayIcon() const { return darkTheme() ? "corvane-tray-white" : "corvane-tray-dark"; }

  // The indicator loads its icons by name from a folder: the built-in
  // images are written to the user's runtime folder.
  void writeIcons() {
    fs::path dir = fs::path(g_get_user_runtime_dir()) / "corvane-desktop";
    // Collects a failure instead of throwing; startup then goes on, whether or not the images
    // could be written.
    std::error_code ec;
    fs::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
    for (const char* name : {"tray-dark", "tray-white"}) {
      // "tray-dark" is read from "icons/tray-dark.png" and written as "corvane-tray-dark.png", the
      // name trayIcon returns without its ending.
      auto png = Asset(std::string("icons/") + name + ".png");
      if (!png) continue;
      std::ofstream out(dir / (std::string("corvane-") + name + ".png"), std::ios::binary | std::ios::trunc);
      out.write(png->data(), static_cast<std::streamsize>(png->size()));
    }
    iconDir = dir.string();
  }

  // Appends an entry, so the order of calls is the order on screen. The label stays empty until
  // SetItem finds the widget through items. A null action leaves the entry without a click
  // handler.
  GtkWidget* addItem(TrayItem item, std::function<void()> action) {
    GtkWidget* w = gtk_menu_item_new_with_label("");
    if (action) {
      // The handler owns this copy and deletes it when the signal is disconnected or the widget
      // goes away.
      auto* heap = new std::function<void()>(std::move(action));
      g_signal_connect_data(
          w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) { (*static_cast<std::function<void()>*>(p))(); }),
          heap, [](gpointer p, GClosure*) { delete static_cast<std::function<void()>*>(p); }, GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    items[item] = w;
    return w;
  }

  void buildTray() {
    // The images have to be on disk before the indicator is created with their folder.
    writeIcons();
    menu = gtk_menu_new();
    // Opening the window comes first: most tray hosts open the menu on any
    // click and pass no middle click on, so the menu is the one sure way.
    GtkWidget* open = addItem(TrayItem::kOpen, [this] { self->Show(); });
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    addItem(TrayItem::kState, nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    // Bridge actions go through spawn to keep the interface thread free while they work. Show and
    // Quit only pass work to onUI, so they are called directly.
    addItem(TrayItem::kPause1h, [this] { spawn([this] { bridge->Pause("1h"); }); });
    addItem(TrayItem::kPauseMorning, [this] { spawn([this] { bridge->Pause("morning"); }); });
    addItem(TrayItem::kResume, [this] { spawn([this] { bridge->Resume(); }); });
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    addItem(TrayItem::kQuit, [this] { self->Quit(); });
    // Makes every entry visible to begin with; later SetItem calls hide those that do not apply.
    gtk_widget_show_all(menu);

    indicator = app_indicator_new_with_path("corvane-desktop", trayIcon().c_str(),
                                            APP_INDICATOR_CATEGORY_APPLICATION_STATUS, iconDir.c_str());
    app_indicator_set_title(indicator, "Corvane");
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    // Where the host passes the middle click on, it opens the window too.
    app_indicator_set_secondary_activate_target(indicator, open);
    // A new indicator is passive and not displayed until this call.
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    // The icon follows the theme when the user switches it.
    auto retheme = +[](GObject*, GParamSpec*, gpointer p) {
      auto* impl = static_cast<Impl*>(p);
      app_indicator_set_icon_full(impl->indicator, impl->trayIcon().c_str(), "Corvane");
    };
    GtkSettings* s = gtk_settings_get_default();
    g_signal_connect(s, "notify::gtk-theme-name", G_CALLBACK(retheme), this);
    g_signal_connect(s, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(retheme), this);
  }

  // ---- application

  static void startup(GApplication* a, gpointer p) {
    auto* impl = static_cast<Impl*>(p);
    g_application_hold(a);  // hidden, the app lives on in the tray
    // Comes before the window and the tray, so both start out in the right theme.
    followColourScheme();
    if (auto png = Asset("icons/corvane.png")) {
      if (GdkPixbuf* icon = pixbufOf(*png)) {
        gtk_window_set_default_icon(icon);
        // GTK keeps its own reference to the default icon.
        g_object_unref(icon);
      }
    }
    impl->buildWindow();
    impl->buildTray();
    // Called last, when the window, the view and the tray exist and can take updates.
    if (impl->opts.OnStarted) impl->opts.OnStarted();
  }

  // The first activation shows the window unless started hidden; later ones
  // come from a second copy of the app and always show it.
  static void activate(GApplication*, gpointer p) {
    auto* impl = static_cast<Impl*>(p);
    bool first = !impl->activated;
    // Recorded before the early return: a hidden start uses up the first activation, and the next
    // one shows the window.
    impl->activated = true;
    if (first && impl->opts.Hidden) return;
    impl->self->Show();
  }

  static void shutdown(GApplication*, gpointer p) {
    auto* impl = static_cast<Impl*>(p);
    // Runs before g_application_run returns, and so before Run waits for the calls in progress.
    if (impl->opts.OnQuit) impl->opts.OnQuit();
  }
};

// The bridge is borrowed and must outlive the shell, whose threads call it.
GtkShell::GtkShell(Bridge* bridge) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->bridge = bridge;
}

GtkShell::~GtkShell() {
  // Comes first because the running threads still use Impl. The fields below are null if startup
  // never ran.
  impl_->waitIdle();
  if (impl_->window) gtk_widget_destroy(impl_->window);
  if (impl_->indicator) g_object_unref(impl_->indicator);
  if (impl_->app) g_object_unref(impl_->app);
}

int GtkShell::Run(const ShellOptions& opts, const std::string& programName) {
  impl_->opts = opts;
  // Set before g_application_run, which takes a program name from argv only when there is none
  // yet.
  g_set_prgname("corvane-desktop");
  g_set_application_name("Corvane");
  impl_->app = gtk_application_new(opts.AppID.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(impl_->app, "startup", G_CALLBACK(Impl::startup), impl_.get());
  g_signal_connect(impl_->app, "activate", G_CALLBACK(Impl::activate), impl_.get());
  g_signal_connect(impl_->app, "shutdown", G_CALLBACK(Impl::shutdown), impl_.get());
  // A session that ends, or a kill, quits like the tray's close item.
  auto quit = +[](gpointer app) -> gboolean {
    // This runs from the main loop and not inside the signal handler itself, so ordinary GLib
    // calls are allowed.
    g_application_quit(G_APPLICATION(app));
    // Keeps the source installed; removing it would bring back the default action, and a second
    // signal would then kill the process.
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, quit, impl_->app);
  g_unix_signal_add(SIGINT, quit, impl_->app);
  // The app's own arguments were read already; GTK sees only the name.
  std::string name = programName;
  // g_application_run wants writable text, hence the local copy, which lives until the loop has
  // ended.
  char* argv[] = {name.data(), nullptr};
  int status = g_application_run(G_APPLICATION(impl_->app), 1, argv);
  // The loop is over, but page calls and tray actions may still be using the bridge; the caller
  // gets control back once they are done.
  impl_->waitIdle();
  return status;
}

Error GtkShell::OpenURL(const std::string& url) {
  GError* err = nullptr;
  // Runs on the caller's thread and not through onUI, because the outcome is the return value. For
  // a page call that is a thread started by spawn.
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
    Error e = Errorf("cannot open {}: {}", url, err ? err->message : "unknown failure");
    if (err) g_error_free(err);
    return e;
  }
  return {};
}

void GtkShell::Quit() {
  // The queued work holds a plain pointer to Impl, here and in the methods below, so the shell
  // must still exist when it runs.
  onUI([impl = impl_.get()] {
    if (impl->app) g_application_quit(G_APPLICATION(impl->app));
  });
}

void GtkShell::SetTitle(const std::string& title) {
  onUI([impl = impl_.get(), title] {
    if (impl->window) gtk_window_set_title(GTK_WINDOW(impl->window), title.c_str());
  });
}

void GtkShell::Show() {
  onUI([impl = impl_.get()] {
    if (!impl->window) return;
    // Showing covers a hidden window, deiconify a minimised one, and present raises it and asks
    // for the focus.
    gtk_widget_show(impl->window);
    gtk_window_deiconify(GTK_WINDOW(impl->window));
    gtk_window_present(GTK_WINDOW(impl->window));
  });
}

void GtkShell::Hide() {
  onUI([impl = impl_.get()] {
    if (impl->window) gtk_widget_hide(impl->window);
  });
}

void GtkShell::Emit(const std::string& event, const std::string& json) {
  // The JSON is placed in the script as a JavaScript value, so it must be valid: event "state"
  // gives _emit("state", {...}). The leading test makes the script do nothing where the bridge
  // object is absent.
  std::string script = "window.corvaneBridge && window.corvaneBridge._emit(" + nlohmann::json(event).dump() + ", " +
                       json + ");";
  onUI([impl = impl_.get(), script] {
    // Before the page exists there is no one to tell; it asks for the state
    // itself when it starts.
    if (!impl->view || !startsWith(webkit_web_view_get_uri(impl->view), kPageOrigin)) return;
    // The length -1 means that the text ends at its null byte. No callback is given, so the
    // script's outcome is not reported.
    webkit_web_view_evaluate_javascript(impl->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

void GtkShell::SetItem(TrayItem item, const std::string& label, bool enabled, bool visible) {
  onUI([impl = impl_.get(), item, label, enabled, visible] {
    // Before buildTray has run the map is empty and the change is dropped.
    auto it = impl->items.find(item);
    if (it == impl->items.end()) return;
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), label.c_str());
    gtk_widget_set_sensitive(it->second, enabled);
    gtk_widget_set_visible(it->second, visible);
  });
}

void GtkShell::SetTooltip(const std::string& text) {
  onUI([impl = impl_.get(), text] {
    if (!impl->indicator) return;
    // The text serves as the indicator's title and, below, as the icon's description; the icon
    // name is worked out again from the current theme.
    app_indicator_set_title(impl->indicator, text.c_str());
    app_indicator_set_icon_full(impl->indicator, impl->trayIcon().c_str(), text.c_str());
  });
}

// GTK redraws the menu itself and the indicator sends the change on.
void GtkShell::Redraw() {}

}  // namespace corvane::desktop::app
