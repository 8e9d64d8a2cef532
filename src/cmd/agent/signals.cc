/*
 * Runs a command under a context that a stop request cancels.
 */
#include "cmd/agent/signals.h"

namespace corvane::agentcmd {

SignalContext::SignalContext() : SignalContext(WithCancel(Context::Background())) {}

// signals_ is declared last, so cancel_ exists before the callback can use it and outlives it.
SignalContext::SignalContext(std::pair<Context, Canceler> cancel)
    : ctx_(std::move(cancel.first)), cancel_(std::move(cancel.second)), signals_([this] { cancel_(); }) {}

Error runCancellable(const std::function<Error(const Context&)>& fn) {
  SignalContext signals;
  return fn(signals.ctx());
}

}  // namespace corvane::agentcmd
