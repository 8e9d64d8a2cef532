#include "relay/sleeper.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::relay {

namespace asio = boost::asio;

namespace {

class SteadySleeper final : public Sleeper {
 public:
  asio::awaitable<Error> Sleep(const Context& ctx, Duration d) override {
    if (ctx.Done()) co_return ctx.Cause();
    if (d <= Duration::zero()) co_return Error();
    asio::steady_timer t(co_await asio::this_coro::executor);
    // Far-off ends (Duration::max()) would overflow the clock: wait forever.
    const auto now = asio::steady_timer::clock_type::now();
    if (d >= asio::steady_timer::time_point::max() - now) {
      t.expires_at(asio::steady_timer::time_point::max());
    } else {
      t.expires_at(now + d);
    }
    // The context's end or the awaiting coroutine's cancellation ends the
    // wait (each held stream's idle tick is one of these sleeps).
    asio::cancellation_state outer = co_await asio::this_coro::cancellation_state;
    if (outer.cancelled() != asio::cancellation_type::none) co_return kCanceled;
    ContextCancellation stop(ctx, t.get_executor());
    const bool forward = outer.slot().is_connected();
    if (forward) outer.slot().assign(stop.Forwarder());
    auto [ec] = co_await t.async_wait(asio::bind_cancellation_slot(stop.slot(), asio::as_tuple(asio::use_awaitable)));
    if (forward) outer.slot().clear();
    if (ctx.Done()) co_return ctx.Cause();
    co_return ec ? kCanceled : Error();
  }
};

}  // namespace

std::shared_ptr<Sleeper> SystemSleeper() {
  static const std::shared_ptr<Sleeper> s = std::make_shared<SteadySleeper>();
  return s;
}

}  // namespace corvane::relay
