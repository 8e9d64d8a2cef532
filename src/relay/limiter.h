// Limiter: the token bucket every relayed chunk draws from.
//
// Tokens (bytes) accrue at the limit rate up to the burst. A request takes
// its tokens at once when they are there, else reserves them and waits until
// they will have accrued. Reservations debit the bucket immediately (it may
// go negative), so waiters are granted in the order they asked; a cancelled
// wait gives back what no later reservation has counted on. Rate and burst
// may change at any time and apply to later requests. One bucket is shared
// by every pipe of the agent, from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

#include "core/context.h"
#include "core/error.h"
#include "core/instant.h"
#include "core/result.h"
#include "relay/sleeper.h"

namespace corvane::relay {

// "relay: limiter has zero burst": a finite rate with no room for a token.
extern const Error kZeroBurst;

class Limiter {
 public:
  // The rate that grants everything at once.
  static constexpr double kInf = std::numeric_limits<double>::infinity();

  // Starts with a full bucket. `limit` is in tokens per second (kInf:
  // unlimited; negative reads as 0, where only the tokens in the bucket are
  // ever granted). The clock and the sleeper are seams for tests.
  Limiter(double limit, int64_t burst, Clock clock = Now, std::shared_ptr<Sleeper> sleeper = SystemSleeper());
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  double Limit() const;
  int64_t Burst() const;
  bool Unlimited() const;
  // The tokens in the bucket now; negative while reservations are pending.
  double Tokens() const;
  void SetLimit(double limit);
  void SetBurst(int64_t burst);

  // Waits for n tokens; n must not exceed the burst (unless unlimited).
  // Fails with ctx.Cause() (reservation given back) when ctx ends first,
  // or at once when it already has.
  boost::asio::awaitable<Error> Wait(const Context& ctx, int64_t n);

  // Waits for min(n, burst) tokens, the burst read together with the
  // reservation so a concurrent SetBurst cannot make the request too large;
  // returns how many were granted. Unlimited: n at once. kZeroBurst when the
  // rate is finite and the burst is 0 or less.
  boost::asio::awaitable<corvane::Result<int64_t>> WaitSome(const Context& ctx, int64_t n);

 private:
  struct Reservation {
    int64_t tokens = 0;  // reserved; 0 when nothing needs giving back
    Time time_to_act;
    double limit = 0;  // the rate the reservation was made at
    bool never = false;  // a zero rate that cannot grant it
  };

  // Reserves exactly n tokens (n <= burst checked by the caller).
  Reservation ReserveLocked(Time now, int64_t n);
  void Cancel(const Reservation& r, Time now);
  // The bucket's level at `now`, without storing it.
  double AdvanceLocked(Time now, Time* at) const;
  boost::asio::awaitable<Error> WaitFor(const Context& ctx, Reservation r, Time now);

  const Clock clock_;
  const std::shared_ptr<Sleeper> sleeper_;
  mutable std::mutex mu_;
  double limit_;       // guarded by mu_
  int64_t burst_;      // guarded by mu_
  double tokens_;      // guarded by mu_
  Time last_;          // when tokens_ was last brought up to date; guarded by mu_
  Time last_event_;    // the latest time_to_act handed out; guarded by mu_
};

// Draws n tokens in steps of at most the burst (a 30000-byte chunk with
// burst 16384 waits for 16384, then 13616). Returns at once when unlimited;
// kZeroBurst for a finite rate with no burst; a failed step ends the draw.
boost::asio::awaitable<Error> WaitTokens(Limiter& limiter, const Context& ctx, int64_t n);

}  // namespace corvane::relay
