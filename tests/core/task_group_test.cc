/*
 * Drives coroutines by hand on a single-threaded io_context to check when a TaskGroup's Wait ends
 * and when a ScopeExit runs its function. Timers that never expire serve as gates: cancelling one
 * lets its task finish, and polling the context then runs it, so the order of events is fixed.
 */
#include "core/task_group.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/scope_exit.h"

namespace corvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// A task that finishes when its gate opens.
asio::awaitable<void> WaitFor(std::shared_ptr<asio::steady_timer> gate, std::shared_ptr<int> done) {
  // as_tuple delivers the cancellation as a result; as an exception it would skip the count below.
  co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
  ++*done;
}

TEST(TaskGroup, WaitEndsWhenTheLastTaskEnds) {
  asio::io_context io;
  TaskGroup g(io.get_executor());
  auto done = std::make_shared<int>(0);
  std::vector<std::shared_ptr<asio::steady_timer>> gates;
  for (int i = 0; i < 3; i++) {
    gates.push_back(std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max()));
    g.Spawn(WaitFor(gates.back(), done));
  }
  bool waited = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await g.Wait();
    waited = true;
  }, asio::detached);
  // Runs what is ready without blocking: the three tasks and the waiter start and suspend, so the
  // checks below see them all pending.
  io.poll();
  ASSERT_EQ(g.Size(), 3);
  for (size_t i = 0; i < gates.size(); i++) {
    EXPECT_FALSE(waited) << "before task " << i << " ended";
    // Cancelling only queues the task's completion; the poll after it is what lets the task end.
    gates[i]->cancel();
    io.poll();
  }
  EXPECT_TRUE(waited);
  EXPECT_EQ(*done, 3);
  EXPECT_EQ(g.Size(), 0);
}

TEST(TaskGroup, EmptyGroupWaitsNotAtAllAndACancelledWaitLeavesTheTasks) {
  asio::io_context io;
  TaskGroup g(io.get_executor());
  bool waited = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await g.Wait();
    waited = true;
  }, asio::detached);
  io.poll();
  EXPECT_TRUE(waited);
  io.restart();  // it ran out of work

  auto gate = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
  auto done = std::make_shared<int>(0);
  g.Spawn(WaitFor(gate, done));
  int which = -1;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer t(io, 1ms);
    // The || operator cancels the side that loses and gives the winner's index: 0 for the group, 1
    // for the timer. The gate is still closed, so the timer wins.
    auto r = co_await (g.Wait() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
    which = static_cast<int>(r.index());
  }, asio::detached);
  while (which < 0) io.run_one();
  EXPECT_EQ(which, 1);
  EXPECT_EQ(g.Size(), 1) << "the task goes on after the wait is cancelled";
  // Lets the task finish, which shows that it survived the cancelled wait.
  gate->cancel();
  io.poll();
  EXPECT_EQ(*done, 1);
}

TEST(ScopeExit, RunsOnceWhetherRunEarlyOrAtTheEndOfTheScope) {
  int runs = 0;
  {
    ScopeExit s([&] { ++runs; });
    // An early run uses up the guard, so leaving the scope adds nothing to the count.
    s.Run();
    EXPECT_EQ(runs, 1);
  }
  EXPECT_EQ(runs, 1);
  {
    ScopeExit s([&] { ++runs; });
  }
  EXPECT_EQ(runs, 2);
}

TEST(ScopeExit, RunsWhenASuspendedCoroutineFrameIsDestroyed) {
  bool cleaned = false;
  {
    // Declared inside the block so that its destruction, with the coroutine still suspended,
    // destroys the frame and the guard in it. The flag lives outside because the guard writes to
    // it then.
    asio::io_context io;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      ScopeExit s([&] { cleaned = true; });
      asio::steady_timer never(io, asio::steady_timer::time_point::max());
      co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    }, asio::detached);
    io.poll();
    EXPECT_FALSE(cleaned);
  }
  EXPECT_TRUE(cleaned);
}

}  // namespace
}  // namespace corvane
