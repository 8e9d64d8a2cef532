/*
 * Grants tokens from a shared bucket by booking them first and sleeping afterwards. Wait and
 * WaitSome check the request under mu_ and call ReserveLocked, which debits the bucket and fixes
 * the time to act. WaitFor then sleeps with the lock released and, if the sleep fails, passes the
 * reservation to Cancel. No timer refills the bucket: AdvanceLocked works out the level from the
 * elapsed time when it is needed. Methods ending in Locked require mu_ to be held.
 */
#include "relay/limiter.h"

#include <algorithm>
#include <cmath>

namespace corvane::relay {

namespace asio = boost::asio;

const Error kZeroBurst = Error::New("relay: limiter has zero burst");

namespace {

// How long `limit` tokens per second take to produce `tokens`.
Duration DurationFromTokens(double tokens, double limit) {
  // A zero rate takes forever. The clamps below keep the cast to int64_t in range; 16384 tokens at
  // 8192 per second give 2 s.
  if (limit <= 0) return Duration::max();
  double ns = tokens / limit * 1e9;
  if (ns >= static_cast<double>(Duration::max().count())) return Duration::max();
  if (ns <= static_cast<double>(Duration::min().count())) return Duration::min();
  return Duration(static_cast<int64_t>(ns));
}

double TokensFromDuration(Duration d, double limit) { return Seconds(d) * limit; }

}  // namespace

// last_ calls clock_, so clock_ must stay declared before it in the class.
Limiter::Limiter(double limit, int64_t burst, Clock clock, std::shared_ptr<Sleeper> sleeper)
    : clock_(std::move(clock)),
      sleeper_(std::move(sleeper)),
      limit_(std::max(limit, 0.0)),
      burst_(burst),
      tokens_(static_cast<double>(std::max<int64_t>(burst, 0))),
      last_(clock_()),
      last_event_(last_) {}

double Limiter::Limit() const {
  std::lock_guard lock(mu_);
  return limit_;
}

int64_t Limiter::Burst() const {
  std::lock_guard lock(mu_);
  return burst_;
}

bool Limiter::Unlimited() const { return Limit() == kInf; }

double Limiter::Tokens() const {
  const Time now = clock_();
  std::lock_guard lock(mu_);
  Time at;
  return AdvanceLocked(now, &at);
}

void Limiter::SetLimit(double limit) {
  const Time now = clock_();
  std::lock_guard lock(mu_);
  // Bring the bucket up to date at the old rate before the new one applies.
  tokens_ = AdvanceLocked(now, &last_);
  limit_ = std::max(limit, 0.0);
}

void Limiter::SetBurst(int64_t burst) {
  const Time now = clock_();
  std::lock_guard lock(mu_);
  // Time already elapsed is credited under the old burst. If the new burst is lower, the next
  // AdvanceLocked trims the excess.
  tokens_ = AdvanceLocked(now, &last_);
  burst_ = burst;
}

double Limiter::AdvanceLocked(Time now, Time* at) const {
  const double cap = static_cast<double>(std::max<int64_t>(burst_, 0));
  *at = now;
  // An unlimited bucket is kept full, so a later finite rate starts full.
  if (limit_ == kInf) return cap;
  // Treats the elapsed time as zero, so a backward step takes no tokens away.
  Time last = std::min(last_, now);  // a clock that stepped back
  double tokens = tokens_ + TokensFromDuration(now - last, limit_);
  return std::min(tokens, cap);
}

Limiter::Reservation Limiter::ReserveLocked(Time now, int64_t n) {
  Reservation r;
  r.time_to_act = now;
  r.limit = limit_;
  if (limit_ == kInf) return r;
  Time at;
  // With 20 tokens at 10 per second, a request for 50 leaves -30 and waits 3 s.
  double tokens = AdvanceLocked(now, &at) - static_cast<double>(n);
  if (limit_ == 0 && tokens < 0) {
    // Nothing will ever accrue: no debit, and the wait lasts until cancelled.
    r.never = true;
    return r;
  }
  Duration wait = tokens < 0 ? DurationFromTokens(-tokens, limit_) : Duration::zero();
  // Never ahead of an earlier request, even when the rate has gone up since.
  r.time_to_act = std::max(at + wait, last_event_);
  r.tokens = n;
  tokens_ = tokens;
  last_ = at;
  last_event_ = r.time_to_act;
  return r;
}

void Limiter::Cancel(const Reservation& r, Time now) {
  std::lock_guard lock(mu_);
  // Nothing is returned once the time to act has passed, as the tokens then count as granted.
  if (limit_ == kInf || r.tokens == 0 || r.time_to_act < now) return;
  // Reservations made after this one have counted on its tokens being
  // spent; give back only the rest.
  double restore = static_cast<double>(r.tokens) - TokensFromDuration(last_event_ - r.time_to_act, r.limit);
  if (restore <= 0) return;
  Time at;
  double tokens = AdvanceLocked(now, &at) + restore;
  tokens_ = std::min(tokens, static_cast<double>(std::max<int64_t>(burst_, 0)));
  last_ = at;
  // No later time has been handed out, so last_event_ can move back and new requests need not
  // queue behind the cancelled one.
  if (r.time_to_act == last_event_) {
    Time prev = r.time_to_act - DurationFromTokens(static_cast<double>(r.tokens), r.limit);
    if (prev >= now) last_event_ = prev;
  }
}

asio::awaitable<Error> Limiter::WaitFor(const Context& ctx, Reservation r, Time now) {
  if (r.never) co_return co_await sleeper_->Sleep(ctx, Duration::max());
  Error err = co_await sleeper_->Sleep(ctx, r.time_to_act - now);
  // The clock is read again because the sleep may have lasted a while before it failed.
  if (err) Cancel(r, clock_());
  co_return err;
}

asio::awaitable<Error> Limiter::Wait(const Context& ctx, int64_t n) {
  if (n <= 0) co_return Error();
  const Time now = clock_();
  Reservation r;
  {
    std::lock_guard lock(mu_);
    if (limit_ == kInf) co_return Error();
    if (n > burst_) co_return Errorf("relay: wait for {} tokens exceeds the burst of {}", n, burst_);
    if (ctx.Done()) co_return ctx.Cause();
    r = ReserveLocked(now, n);
  }
  if (!r.never && r.time_to_act <= now) co_return Error();
  co_return co_await WaitFor(ctx, r, now);
}

asio::awaitable<corvane::Result<int64_t>> Limiter::WaitSome(const Context& ctx, int64_t n) {
  if (n <= 0) co_return int64_t{0};
  const Time now = clock_();
  Reservation r;
  int64_t k;
  {
    std::lock_guard lock(mu_);
    if (limit_ == kInf) co_return n;
    if (burst_ <= 0) co_return kZeroBurst;
    if (ctx.Done()) co_return ctx.Cause();
    // Capped under the same lock as the reservation, so k fits the burst that ReserveLocked sees.
    k = std::min(n, burst_);
    r = ReserveLocked(now, k);
  }
  if (!r.never && r.time_to_act <= now) co_return k;
  if (Error err = co_await WaitFor(ctx, r, now)) co_return err;
  co_return k;
}

asio::awaitable<Error> WaitTokens(Limiter& limiter, const Context& ctx, int64_t n) {
  while (n > 0) {
    auto got = co_await limiter.WaitSome(ctx, n);
    if (!got.ok()) co_return got.error();
    n -= *got;
  }
  co_return Error();
}

}  // namespace corvane::relay
