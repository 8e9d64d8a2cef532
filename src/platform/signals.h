// The requests to stop the process from its user or its system: SIGINT and
// SIGTERM on POSIX; Ctrl+C, Ctrl+Break and closing the console window on
// Windows.
#pragma once

#include <functional>
#include <memory>

namespace corvane::platform {

class StopSignals {
 public:
  // Listens for the requests from now on; onStop is called, on a thread of
  // the listener's own, at the first. A second one ends the process at once,
  // as the request would have without a listener: a command blocked reading
  // its input (a prompt) never sees the first. On POSIX the signals are
  // blocked in the calling thread (and so in the threads it starts from now
  // on) and taken with sigwait, never by a handler, so nothing that is unsafe
  // in a handler runs in one. One listener at a time.
  explicit StopSignals(std::function<void()> onStop);
  // Stops listening.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  struct State;  // the system's part

 private:
  std::unique_ptr<State> state_;
};

}  // namespace corvane::platform
