// The desktop app's window, tray icon and application on Linux: GTK 3, a
// WebKitGTK web view showing the built-in page, and an Ayatana indicator.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "desktop/app/bridge.h"

namespace corvane::desktop::app {

struct ShellOptions {
  std::string AppID;  // the single-instance identifier
  std::string Title;
  bool Hidden = false;  // start with the window hidden
  // Called on the interface thread once the window and tray exist (first
  // copy only): attach the bridge and start its tasks here.
  std::function<void()> OnStarted;
  // Called on the interface thread when the application is about to end.
  std::function<void()> OnQuit;
};

class GtkShell : public Application, public Window, public TrayView {
 public:
  // bridge answers the page's calls; each call runs on a thread of its own.
  explicit GtkShell(Bridge* bridge);
  ~GtkShell() override;

  // Runs the application until it quits; in a second copy, asks the first to
  // show its window and returns at once. The exit status.
  int Run(const ShellOptions& opts, const std::string& programName);

  // Application
  Error OpenURL(const std::string& url) override;
  void Quit() override;
  // Window
  void SetTitle(const std::string& title) override;
  void Show() override;
  void Hide() override;
  void Emit(const std::string& event, const std::string& json) override;
  // TrayView
  void SetItem(TrayItem item, const std::string& label, bool enabled, bool visible) override;
  void SetTooltip(const std::string& text) override;
  void Redraw() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The page's side of the bridge, run in the page before its own script:
// window.corvaneBridge with call(method, ...args) and on(event, cb).
extern const char kBridgeScript[];

}  // namespace corvane::desktop::app
