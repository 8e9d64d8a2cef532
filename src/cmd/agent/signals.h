// Cancellation of a command by an interrupt (Ctrl+C) or a termination
// signal. The signals are taken by a thread of their own with sigwait, never
// by a handler, so nothing that is unsafe in a handler runs in one.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

#include "core/context.h"
#include "core/error.h"

namespace corvane::agentcmd {

class SignalContext {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread (and so in the threads
  // it starts from now on) and listens for them.
  SignalContext();
  // Stops listening.
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  // Cancelled by the first signal. A second one ends the process at once,
  // as the signal would have without us: a command blocked reading its
  // input (a prompt) never sees the cancellation.
  const Context& ctx() const { return ctx_; }

 private:
  sigset_t set_;
  Context ctx_;
  Canceler cancel_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Runs fn with the context of a SignalContext made for the call.
Error runCancellable(const std::function<Error(const Context&)>& fn);

}  // namespace corvane::agentcmd
