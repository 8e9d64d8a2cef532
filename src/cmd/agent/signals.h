// Cancellation of a command by an interrupt (Ctrl+C) or a termination
// signal. The signals are taken by a thread of their own with sigwait, never
// by a handler, so nothing that is unsafe in a handler runs in one.
#pragma once

#include <signal.h>

#include <thread>

#include "core/context.h"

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

  // Cancelled by the first of the signals.
  const Context& ctx() const { return ctx_; }

 private:
  sigset_t set_;
  Context ctx_;
  Canceler cancel_;
  std::thread thread_;
};

}  // namespace corvane::agentcmd
