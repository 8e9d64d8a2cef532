#include "core/context.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>

#include "core/async_mutex.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace corvane {
namespace {

const Error kShutdown = Error::New("shutting down");

TEST(Context, CancelReachesChildrenWithItsCause) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  int fired = 0;
  auto reg = grandchild.OnCancel([&] { fired++; });
  EXPECT_FALSE(grandchild.Done());
  cancel_parent(kShutdown);
  cancel_parent(Error::New("second cause is ignored"));
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(Is(grandchild.Err(), kCanceled));
  EXPECT_TRUE(Is(grandchild.Cause(), kShutdown));
  // Registering on a done context runs the callback at once.
  auto late = grandchild.OnCancel([&] { fired++; });
  EXPECT_EQ(fired, 2);
}

TEST(Context, ChildCancelLeavesParentAndDroppedRegistrationDoesNotFire) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  int fired = 0;
  {
    auto reg = parent.OnCancel([&] { fired++; });
  }
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(Is(child.Cause(), kCanceled));
  cancel_parent();
  EXPECT_EQ(fired, 0);
}

TEST(Context, DeadlineFiresAndAbortsAPendingWait) {
  asio::io_context io;
  auto [ctx, cancel] = WithTimeout(Context::Background(), io.get_executor(), 20ms);
  ASSERT_TRUE(ctx.GetDeadline().has_value());
  auto [child, cancel_child] = WithCancel(ctx);
  Error got;
  asio::co_spawn(
      io,
      [&, c = child]() -> asio::awaitable<void> {
        // An operation that would take a minute, bound to the context.
        got = co_await WithContext(c, []() -> asio::awaitable<Error> {
          asio::steady_timer t(co_await asio::this_coro::executor, 60s);
          co_await t.async_wait(asio::use_awaitable);
          co_return Error{};
        }());
      },
      asio::detached);
  auto start = std::chrono::steady_clock::now();
  io.run();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(Is(got, kDeadlineExceeded)) << got.Message();
  EXPECT_EQ(child.GetDeadline(), ctx.GetDeadline());
}

TEST(Context, CancelFromAnotherThreadWakesWait) {
  asio::io_context io;
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool woke = false;
  asio::co_spawn(
      io,
      [&, c = ctx]() -> asio::awaitable<void> {
        co_await c.Wait();
        woke = true;
      },
      asio::detached);
  std::thread t([&, cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel(kShutdown);
  });
  io.run();
  t.join();
  EXPECT_TRUE(woke);
}

TEST(AsyncMutex, SerialisesHoldersAcrossSuspension) {
  asio::io_context io;
  AsyncMutex mu;
  std::string log;
  auto worker = [&](char id) -> asio::awaitable<void> {
    auto g = co_await mu.Lock();
    log.push_back(id);
    asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
    co_await t.async_wait(asio::use_awaitable);
    log.push_back(id);
  };
  for (char c : std::string("abc")) asio::co_spawn(io, worker(c), asio::detached);
  io.run();
  EXPECT_EQ(log, "aabbcc");
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// A blocking sleep ends at its time, or at once when its context ends: from
// another thread while it sleeps, or before it began.
TEST(Context, SleepForEndsAtItsTimeOrAtCancellation) {
  EXPECT_TRUE(SleepFor(Context::Background(), std::chrono::milliseconds(1)));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  EXPECT_FALSE(SleepFor(ctx, std::chrono::hours(24)));
  canceller.join();
  EXPECT_FALSE(SleepFor(ctx, std::chrono::hours(24)));
}

}  // namespace
}  // namespace corvane
