#include "relay/sleeper.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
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
    // One signal ends the wait: the context's end (from any thread, so
    // posted to the timer's executor) or the awaiting coroutine's
    // cancellation. Binding the wait to it costs far less than racing a wait
    // on the context beside the timer, which takes two more coroutines and a
    // parallel group on every sleep (each held stream's idle tick is one).
    asio::cancellation_state outer = co_await asio::this_coro::cancellation_state;
    if (outer.cancelled() != asio::cancellation_type::none) co_return kCanceled;
    auto ex = t.get_executor();
    auto stop = std::make_shared<asio::cancellation_signal>();
    CancelRegistration reg =
        ctx.OnCancel([ex, stop] { asio::post(ex, [stop] { stop->emit(asio::cancellation_type::terminal); }); });
    const bool forward = outer.slot().is_connected();
    if (forward) outer.slot().assign([stop](asio::cancellation_type type) { stop->emit(type); });
    auto [ec] = co_await t.async_wait(asio::bind_cancellation_slot(stop->slot(), asio::as_tuple(asio::use_awaitable)));
    // A late signal must find nothing to cancel.
    stop->slot().clear();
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
