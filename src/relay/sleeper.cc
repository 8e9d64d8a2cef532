#include "relay/sleeper.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::relay {

namespace asio = boost::asio;

namespace {

asio::awaitable<Error> WaitTimer(asio::steady_timer& t) {
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ec ? kCanceled : Error();
}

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
    co_return co_await WithContext(ctx, WaitTimer(t));
  }
};

}  // namespace

std::shared_ptr<Sleeper> SystemSleeper() {
  static const std::shared_ptr<Sleeper> s = std::make_shared<SteadySleeper>();
  return s;
}

}  // namespace corvane::relay
