#include "desktop/app/linux/notifications.h"

#include <libnotify/notify.h>

#include <map>
#include <mutex>

namespace corvane::desktop::app {

namespace {

Error fromGError(GError* err, std::string_view what) {
  Error e = Errorf("{}: {}", what, err ? err->message : "unknown failure");
  if (err) g_error_free(err);
  return e;
}

class Libnotify : public NotificationService {
 public:
  explicit Libnotify(std::string icon) : icon_(std::move(icon)) {}
  ~Libnotify() override { Stop(); }

  Error Start() override {
    if (!notify_init("Corvane")) return Error::New("cannot start libnotify");
    // notify_init does not reach the bus; asking the daemon who it is does,
    // and fails when no notification service runs.
    char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
    if (!notify_get_server_info(&name, &vendor, &version, &spec)) {
      notify_uninit();
      return Error::New("no notification service on the session bus");
    }
    g_free(name);
    g_free(vendor);
    g_free(version);
    g_free(spec);
    return {};
  }

  // The freedesktop service has no per-app permission: a running service is
  // a granted one.
  Result<bool> Authorize() override { return notify_is_initted() != FALSE; }

  Error Send(const std::string& id, const std::string& title, const std::string& body) override {
    std::lock_guard lock(mu_);
    // One note object per identifier: showing it again replaces it on screen.
    NotifyNotification*& n = notes_[id];
    const char* text = body.empty() ? nullptr : body.c_str();
    const char* icon = icon_.empty() ? nullptr : icon_.c_str();
    if (n) {
      notify_notification_update(n, title.c_str(), text, icon);
    } else {
      n = notify_notification_new(title.c_str(), text, icon);
      notify_notification_set_app_name(n, "Corvane");
      notify_notification_set_hint(n, "desktop-entry", g_variant_new_string("corvane-desktop"));
    }
    GError* err = nullptr;
    if (!notify_notification_show(n, &err)) return fromGError(err, "show notification");
    return {};
  }

  void Stop() override {
    std::lock_guard lock(mu_);
    for (auto& [id, n] : notes_)
      if (n) g_object_unref(n);
    notes_.clear();
    if (notify_is_initted()) notify_uninit();
  }

 private:
  std::string icon_;
  std::mutex mu_;
  std::map<std::string, NotifyNotification*> notes_;
};

}  // namespace

std::unique_ptr<NotificationService> NewLibnotifyService(std::string icon) {
  return std::make_unique<Libnotify>(std::move(icon));
}

}  // namespace corvane::desktop::app
