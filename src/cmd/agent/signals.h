// Cancellation of a command by an interrupt (Ctrl+C) or a request to end the
// process (a termination signal; closing the console on Windows).
#pragma once

#include <functional>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "platform/signals.h"

namespace corvane::agentcmd {

class SignalContext {
 public:
  // Listens for the requests from now on (platform::StopSignals).
  SignalContext();
  // Stops listening.
  ~SignalContext() = default;
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  // Cancelled by the first request. A second one ends the process at once,
  // as it would have without us: a command blocked reading its input (a
  // prompt) never sees the cancellation.
  const Context& ctx() const { return ctx_; }

 private:
  explicit SignalContext(std::pair<Context, Canceler> cancel);

  Context ctx_;
  Canceler cancel_;
  platform::StopSignals signals_;
};

// Runs fn with the context of a SignalContext made for the call.
Error runCancellable(const std::function<Error(const Context&)>& fn);

}  // namespace corvane::agentcmd
