// Driven time for tests: a clock that moves only when told and a Sleeper
// whose sleeps end when the clock reaches them. Run() alternates between
// running every ready handler and jumping to the next sleep's end, so a test
// of seconds of traffic takes milliseconds and never depends on the machine.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <map>
#include <memory>

#include "core/instant.h"
#include "relay/sleeper.h"

namespace corvane::relay::testing {

class ManualTime final : public Sleeper {
 public:
  explicit ManualTime(Time start = Time::FromUnix(1'700'000'000)) : now_(start), start_(start) {}

  corvane::Clock clock() {
    return [this] { return now_; };
  }
  Time now() const { return now_; }
  // Time moved since construction.
  Duration Elapsed() const { return now_ - start_; }
  size_t PendingSleeps() const { return sleeps_.size(); }

  boost::asio::awaitable<Error> Sleep(const Context& ctx, Duration d) override {
    namespace asio = boost::asio;
    if (ctx.Done()) co_return ctx.Cause();
    if (d <= Duration::zero()) co_return Error();
    auto entry = std::make_shared<Entry>(co_await asio::this_coro::executor);
    const bool forever = d >= Time::FromUnix(253'402'300'799) - now_;  // beyond year 9999
    // A sleep without an end is not queued: only ctx or cancellation ends it.
    auto it = forever ? sleeps_.end() : sleeps_.emplace(now_ + d, entry);
    Error err = co_await WithContext(ctx, WaitWoken(entry));
    if (!entry->woken && it != sleeps_.end()) sleeps_.erase(it);
    co_return err;
  }

  // Moves the clock by d, ending the sleeps it passes.
  void Advance(Duration d) {
    now_ = now_ + d;
    WakeDue();
  }

  // Runs io until done() holds or nothing can happen any more (no ready
  // handler, no sleep with an end). Returns done().
  bool Run(boost::asio::io_context& io, const std::function<bool()>& done) {
    for (;;) {
      io.restart();
      io.poll();
      if (done()) return true;
      if (sleeps_.empty()) return false;
      now_ = std::max(now_, sleeps_.begin()->first);
      WakeDue();
    }
  }

 private:
  struct Entry {
    explicit Entry(const boost::asio::any_io_executor& ex) : timer(ex, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::steady_timer timer;
    bool woken = false;
  };

  static boost::asio::awaitable<Error> WaitWoken(std::shared_ptr<Entry> e) {
    co_await e->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return e->woken ? Error() : kCanceled;
  }

  void WakeDue() {
    while (!sleeps_.empty() && sleeps_.begin()->first <= now_) {
      auto e = sleeps_.begin()->second;
      sleeps_.erase(sleeps_.begin());
      e->woken = true;
      e->timer.cancel();
    }
  }

  Time now_;
  const Time start_;
  std::multimap<Time, std::shared_ptr<Entry>> sleeps_;
};

}  // namespace corvane::relay::testing
