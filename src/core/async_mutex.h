// A mutex for coroutines: Lock suspends instead of blocking the thread, so a
// task may hold it across one asynchronous write (the control stream's send
// lock) without stalling the other tasks of its executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>

namespace corvane {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        Unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { Unlock(); }
    void Unlock() {
      if (m_) std::exchange(m_, nullptr)->Unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  // Waits for the lock. If the waiting coroutine is cancelled, it gives up its
  // place and the cancellation propagates as an exception from co_await
  // (operation_aborted).
  boost::asio::awaitable<Guard> Lock() {
    using Channel = boost::asio::experimental::channel<void(boost::system::error_code)>;
    std::shared_ptr<Channel> ch;
    {
      std::lock_guard l(mu_);
      if (!locked_) {
        locked_ = true;
        co_return Guard(this);
      }
      ch = std::make_shared<Channel>(co_await boost::asio::this_coro::executor, 1);
      waiters_.push_back(ch);
    }
    try {
      co_await ch->async_receive(boost::asio::use_awaitable);
    } catch (...) {
      std::lock_guard l(mu_);
      // Either we are still queued (drop out) or the lock was handed to us
      // just as we were cancelled (pass it on).
      auto it = std::find(waiters_.begin(), waiters_.end(), ch);
      if (it != waiters_.end()) {
        waiters_.erase(it);
      } else {
        HandOffLocked();
      }
      throw;
    }
    co_return Guard(this);
  }

 private:
  void Unlock() {
    std::lock_guard l(mu_);
    HandOffLocked();
  }
  void HandOffLocked() {
    while (!waiters_.empty()) {
      auto next = std::move(waiters_.front());
      waiters_.pop_front();
      if (next->try_send(boost::system::error_code{})) return;  // ownership passes on
    }
    locked_ = false;
  }

  std::mutex mu_;
  bool locked_ = false;
  std::deque<std::shared_ptr<boost::asio::experimental::channel<void(boost::system::error_code)>>> waiters_;
};

}  // namespace corvane
