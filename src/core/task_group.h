// A group of child coroutines that a parent can wait for.
//
// Spawn starts a task on the group's executor; Wait completes once no task of
// the group is running (at once when none is). The group's state is shared
// with its tasks, so a task may outlive the TaskGroup object, and a parent
// whose frame is destroyed leaves its children running to their own end.
//
// Invariant: the group, its tasks and its waiters all run on one executor (a
// strand or a single-threaded io_context), so the count needs no lock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <vector>

namespace corvane {

class TaskGroup {
 public:
  explicit TaskGroup(boost::asio::any_io_executor ex) : state_(std::make_shared<State>(std::move(ex))) {}

  // Starts task as a member of the group. An exception that escapes the task
  // ends only that task, as with a detached task.
  void Spawn(boost::asio::awaitable<void> task) {
    auto st = state_;
    ++st->running;
    boost::asio::co_spawn(st->ex, std::move(task), [st](std::exception_ptr) {
      if (--st->running == 0) st->WakeAll();
    });
  }

  // Tasks still running.
  int Size() const { return state_->running; }

  // Completes when no task is running. Cancelling the awaiting coroutine
  // (for example through `||`) ends the wait, not the tasks.
  boost::asio::awaitable<void> Wait() {
    auto st = state_;
    if (st->running == 0) co_return;
    auto timer = std::make_shared<boost::asio::steady_timer>(st->ex, boost::asio::steady_timer::time_point::max());
    std::erase_if(st->waiters, [](const auto& w) { return w.expired(); });  // waits that were cancelled
    st->waiters.push_back(timer);
    co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  struct State {
    explicit State(boost::asio::any_io_executor e) : ex(std::move(e)) {}
    void WakeAll() {
      for (auto& w : waiters) {
        if (auto t = w.lock()) t->cancel();
      }
      waiters.clear();
    }
    boost::asio::any_io_executor ex;
    int running = 0;
    std::vector<std::weak_ptr<boost::asio::steady_timer>> waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace corvane
