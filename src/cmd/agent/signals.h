// A command that stops at an interrupt (Ctrl+C) or a termination signal.
#pragma once

#include <functional>

#include "core/context.h"
#include "core/error.h"

namespace corvane::agentcmd {

// Runs fn with a context that an interrupt or a termination signal cancels,
// and stops listening for them when fn returns. The signals are taken by a
// thread of its own (sigwait), so nothing runs in a signal handler. A second
// signal ends the process at once, as it would without us: fn may be blocked
// where it cannot see the cancellation (reading a prompt's answer).
Error runCancellable(const std::function<Error(const Context&)>& fn);

}  // namespace corvane::agentcmd
