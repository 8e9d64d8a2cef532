// corvane-desktop: the owner's window onto the agent. It shows the agent's
// state, and pauses, resumes, limits and pairs it, only through the files of
// the control directory; closing the window leaves it in the tray, and the
// agent is never stopped from here.
//
//   corvane-desktop [--background]
#include <unistd.h>

#include <climits>
#include <iostream>
#include <thread>

#include "desktop/app/assets.h"
#include "desktop/app/bridge.h"
#include "desktop/app/linux/gtk_shell.h"
#include "desktop/app/linux/notifications.h"
#include "desktop/model/catalog.h"
#include "obs/logger.h"
#include "platform/build.h"
#include "platform/control_dir.h"

#ifndef CORVANE_DESKTOP_PAIR_API
#define CORVANE_DESKTOP_PAIR_API ""
#endif
#ifndef CORVANE_DESKTOP_PORTAL_URL
#define CORVANE_DESKTOP_PORTAL_URL ""
#endif

using namespace corvane;
using namespace corvane::desktop;

namespace {

// The single-instance identifier.
constexpr char kAppID[] = "net.corvane.Desktop";

std::string hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string pick(std::string_view built, std::string_view fallback) {
  return std::string(built.empty() ? fallback : built);
}

}  // namespace

int main(int argc, char** argv) {
  auto logger = obs::NewLogger(obs::FdWriter(2), "info", "text");
  if (!logger.ok()) {
    std::cerr << "error: " << logger.error().Message() << "\n";
    return 1;
  }
  obs::Logger log = *logger;
  auto fatal = [&](std::string_view what, const Error& err) {
    log.Error(what, {{"err", err}});
    return 1;
  };

  auto catalog = i18n::LoadBuiltin();
  if (!catalog.ok()) return fatal("cannot load the messages", catalog.error());
  auto dirs = client::Locate(client::AppEnvironment());
  if (!dirs.ok()) return fatal("cannot find the agent's directories", dirs.error());
  auto settings = appcore::SettingsFile();
  if (!settings.ok()) return fatal("cannot find the settings folder", settings.error());

  app::OptionalNotes notes(app::NewLibnotifyService("corvane-desktop"), log);
  client::Client cl;
  cl.Dirs = *dirs;

  app::BridgeConfig cfg(*catalog);
  cfg.Client = cl;
  cfg.SettingsPath = *settings;
  cfg.PortalURL = pick(CORVANE_DESKTOP_PORTAL_URL, app::kDefaultPortalURL);
  cfg.PairAPI = pick(CORVANE_DESKTOP_PAIR_API, app::kDefaultPairAPI);
  cfg.Logger = log;
  cfg.OSLanguages = i18n::OSLanguages();
  cfg.Hostname = hostname();
  std::string group = dirs->Control.empty() ? std::string() : platform::DirGroupName(dirs->Control);
  cfg.ControlGroup = group.empty() ? platform::DefaultControlGroup(platform::kBuildOS) : group;
  app::Bridge bridge(std::move(cfg));

  if (!app::Asset("page/index.html"))
    return fatal("cannot serve the page", Error::New("the built-in page files are missing"));

  std::vector<std::string> args(argv + 1, argv + argc);
  app::GtkShell shell(&bridge);
  auto [pollCtx, stopPolling] = WithCancel(Context::Background());
  std::thread poller, authorizer;

  app::ShellOptions opts;
  opts.AppID = kAppID;
  opts.Title = bridge.Title();
  opts.Hidden = app::StartsHidden(args);
  opts.OnStarted = [&] {
    notes.Start();
    bridge.Attach(&shell, &shell, &shell, &notes);
    // Asked once the notification service's start hook has run.
    authorizer = std::thread([&] { bridge.Authorize(); });
    poller = std::thread([&, ctx = pollCtx] { bridge.Poll(ctx); });
  };
  opts.OnQuit = [&] {
    stopPolling();
    bridge.Shutdown();
  };

  // OnQuit has stopped the polling and the bridge by the time Run returns.
  int status = shell.Run(opts, argc > 0 ? argv[0] : "corvane-desktop");
  if (authorizer.joinable()) authorizer.join();
  if (poller.joinable()) poller.join();
  notes.Stop();
  if (status != 0) return fatal("the application ended with an error", Errorf("exit status {}", status));
  return 0;
}
