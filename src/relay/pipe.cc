/*
 * Holds the pipe's non-template code: the idle check's interval and the setup of the state both
 * directions share.
 */
#include "relay/pipe.h"

#include <algorithm>

namespace corvane::relay {

using namespace std::chrono_literals;

Duration TickPeriod(Duration idle_timeout) {
  return std::clamp<Duration>(idle_timeout / 4, Duration(10ms), Duration(5s));
}

namespace detail {

PipeCore::PipeCore(const Options& opts)
    : clock_(opts.Clock ? opts.Clock : corvane::Clock(Now)),
      sleeper_(opts.Sleeper ? opts.Sleeper : SystemSleeper()),
      limiter_(opts.Limiter),
      track_activity_(opts.IdleTimeout > Duration::zero()) {
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  // Counted from creation, so a pipe that never moves a byte still times out.
  if (track_activity_) last_activity_ = clock_();
}

}  // namespace detail

}  // namespace corvane::relay
