// Context: cancellation with a cause, deadlines, child contexts and callbacks.
//
// A Context is a cheap handle. Cancelling a context cancels every child.
// Callbacks run once, on the thread that cancels (at once when registered on
// a context that is already done), outside any lock: a callback that touches
// an Asio object must post to that object's executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"
#include "core/result.h"

namespace corvane {

namespace detail {
struct ContextState;
}

// Unregisters a cancellation callback when destroyed.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::weak_ptr<detail::ContextState> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept { *this = std::move(o); }
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // A context that is never cancelled.
  static Context Background();

  Context() : Context(Background()) {}

  bool Done() const;
  // kCanceled or kDeadlineExceeded once done; success before.
  Error Err() const;
  // The cause given to the cancel call; Err() when none was given.
  Error Cause() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Deadline> GetDeadline() const;

  // Runs fn once when the context is done. Keep the registration alive for as
  // long as fn may run.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  // Completes when the context is done. The current executor must not run its
  // handlers on several threads at once (an io_context run by one thread, or a
  // strand).
  boost::asio::awaitable<void> Wait() const { return WaitFor(*this); }

  const std::shared_ptr<detail::ContextState>& state() const { return state_; }

 private:
  friend class Canceler;
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  // Takes the context by value: the coroutine may outlive the object Wait
  // was called on (a temporary, or a member of something already gone).
  static boost::asio::awaitable<void> WaitFor(Context ctx);
  std::shared_ptr<detail::ContextState> state_;
  friend std::pair<Context, class Canceler> WithCancel(const Context&);
  friend std::pair<Context, class Canceler> WithDeadline(const Context&, const boost::asio::any_io_executor&,
                                                         Context::Deadline);
};

// Cancels its context; safe from any thread, any number of times (the first
// cause wins).
class Canceler {
 public:
  Canceler() = default;
  void operator()(Error cause = {}) const;

 private:
  friend std::pair<Context, Canceler> WithCancel(const Context&);
  friend std::pair<Context, Canceler> WithDeadline(const Context&, const boost::asio::any_io_executor&,
                                                   Context::Deadline);
  explicit Canceler(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

std::pair<Context, Canceler> WithCancel(const Context& parent);
// The deadline timer runs on `ex`; it fires kDeadlineExceeded.
std::pair<Context, Canceler> WithDeadline(const Context& parent, const boost::asio::any_io_executor& ex,
                                          Context::Deadline deadline);
std::pair<Context, Canceler> WithTimeout(const Context& parent, const boost::asio::any_io_executor& ex,
                                         std::chrono::nanoseconds timeout);

// A cancellation slot that fires when a context ends: an async operation
// bound to it ends with the context directly, which costs far less than
// racing a wait on the context beside it (two more coroutines and a
// parallel group). The context may end on any thread; the signal is emitted
// on ex, the operation's own executor. Forwarder() gives a handler that ends
// the operation too (the caller's own cancellation, say); it stays safe to
// call after this object is gone. A signal that comes after the operation
// finds nothing to cancel.
class ContextCancellation {
 public:
  ContextCancellation(const Context& ctx, const boost::asio::any_io_executor& ex);
  ~ContextCancellation() { signal_->slot().clear(); }
  ContextCancellation(const ContextCancellation&) = delete;
  ContextCancellation& operator=(const ContextCancellation&) = delete;

  boost::asio::cancellation_slot slot() { return signal_->slot(); }
  auto Forwarder() const {
    return [s = signal_](boost::asio::cancellation_type type) { s->emit(type); };
  }

 private:
  std::shared_ptr<boost::asio::cancellation_signal> signal_ = std::make_shared<boost::asio::cancellation_signal>();
  CancelRegistration reg_;
};

// Blocks the calling thread for d, or until ctx is done, whichever comes
// first; true when the whole time passed. For code that runs off the event
// loop (a service waiting to be paired).
bool SleepFor(const Context& ctx, std::chrono::nanoseconds d);

// Runs op until it finishes or ctx is done, whichever comes first; when ctx
// ends it, op is cancelled (terminal cancellation) and ctx.Cause() returned.
// Coroutines here take contexts by value, never by reference, so that a
// temporary passed in cannot dangle.
inline boost::asio::awaitable<Error> WithContext(Context ctx, boost::asio::awaitable<Error> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (ctx.Done()) co_return ctx.Cause();
  auto r = co_await (std::move(op) || ctx.Wait());
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return ctx.Cause();
}

template <typename T>
boost::asio::awaitable<Result<T>> WithContext(Context ctx, boost::asio::awaitable<Result<T>> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (ctx.Done()) co_return ctx.Cause();
  auto r = co_await (std::move(op) || ctx.Wait());
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return ctx.Cause();
}

}  // namespace corvane
