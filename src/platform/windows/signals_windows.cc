#include <windows.h>

#include <condition_variable>
#include <mutex>

#include "platform/signals.h"

namespace corvane::platform {

// The console calls its handlers on a thread it starts for each event.
struct StopSignals::State {
  std::function<void()> onStop;
  int count = 0;
  bool listening = true;
};

namespace {

std::mutex mu;
std::condition_variable stopped;
StopSignals::State* active = nullptr;  // under mu

BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  std::unique_lock lock(mu);
  if (active == nullptr) return FALSE;
  // The second request goes on to the system's handler, which ends the
  // process.
  if (active->count++ > 0) return FALSE;
  active->onStop();
  if (event == CTRL_CLOSE_EVENT) {
    // The system ends the process as soon as this returns (or after its
    // grace period): hold it until the command has wound down.
    stopped.wait(lock, [] { return active == nullptr; });
  }
  return TRUE;
}

}  // namespace

StopSignals::StopSignals(std::function<void()> onStop) : state_(std::make_unique<State>()) {
  state_->onStop = std::move(onStop);
  {
    std::lock_guard lock(mu);
    active = state_.get();
  }
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

StopSignals::~StopSignals() {
  ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  {
    std::lock_guard lock(mu);
    if (active == state_.get()) active = nullptr;
  }
  stopped.notify_all();
}

}  // namespace corvane::platform
