// Sleeper: how the relay waits for time to pass (limiter waits, the idle
// ticker). The system one uses Asio timers; tests drive a manual one, so
// nothing in a test sleeps for real.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"

namespace corvane::relay {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Completes with success after d (at once when d <= 0), with ctx.Cause()
  // as soon as ctx is done, or with kCanceled when the awaiting coroutine is
  // cancelled. Runs on the awaiting coroutine's executor. Duration::max()
  // sleeps until one of the other two happens.
  virtual boost::asio::awaitable<Error> Sleep(const Context& ctx, Duration d) = 0;
};

// Steady-clock timers on the caller's executor; one shared instance.
std::shared_ptr<Sleeper> SystemSleeper();

}  // namespace corvane::relay
