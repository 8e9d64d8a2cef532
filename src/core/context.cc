/*
 * Implements a tree of cancellable contexts whose shared state holds a done flag, an error, a
 * cause and callbacks to run on cancellation. WithCancel and WithDeadline create a child and hook
 * it into its parent, so cancelling the parent passes its error and cause down, while cancelling a
 * child leaves the parent alone. A Canceler, a deadline timer or the parent may cancel first;
 * later attempts change nothing. Callbacks run on the cancelling thread, so those that touch a
 * timer or signal post to its executor.
 */
#include "core/context.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <map>
#include <mutex>

namespace asio = boost::asio;

namespace corvane {
namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::atomic<bool> done{false};
  bool cancellable = true;
  Error err;    // guarded by mu; kCanceled or kDeadlineExceeded
  Error cause;  // guarded by mu
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  // Starts at 1 because Add returns 0 to say that the context is already done.
  uint64_t next_id = 1;
  std::optional<Context::Deadline> deadline;  // fixed at creation
  std::shared_ptr<ContextState> parent;       // for deadline lookups
  CancelRegistration parent_reg;              // guarded by mu
  std::shared_ptr<asio::steady_timer> timer;  // deadline timer, fixed at creation
  asio::any_io_executor timer_ex;

  ~ContextState() {
    // Nothing left to notify; drop our hook in the parent so long-lived
    // parents do not collect callbacks of children that were never cancelled.
    parent_reg.Reset();
  }

  void Cancel(Error e, Error c) {
    std::map<uint64_t, std::function<void()>> cbs;
    CancelRegistration preg;
    {
      std::lock_guard lock(mu);
      if (done.load(std::memory_order_relaxed) || !cancellable) return;
      err = std::move(e);
      // Without a cause of its own, the cancellation reports its error as the cause.
      cause = c ? std::move(c) : err;
      cbs.swap(callbacks);
      preg = std::move(parent_reg);
      done.store(true, std::memory_order_release);
    }
    // This and the callbacks run after mu is released: Reset locks the parent's state, and a
    // child's callback locks this one to read err and cause, which would deadlock under mu.
    preg.Reset();
    if (timer) {
      // The timer is not thread-safe, so it is cancelled on its own executor; the copy keeps it
      // alive until then.
      auto t = timer;
      asio::post(timer_ex, [t] { t->cancel(); });
    }
    for (auto& [id, fn] : cbs) fn();
  }

  // fn is moved from only when it is stored. When 0 is returned the caller still holds it and can
  // run it.
  uint64_t Add(std::function<void()>& fn) {
    std::lock_guard lock(mu);
    if (done.load(std::memory_order_relaxed)) return 0;
    uint64_t id = next_id++;
    callbacks.emplace(id, std::move(fn));
    return id;
  }

  void Remove(uint64_t id) {
    std::lock_guard lock(mu);
    // After Cancel has taken the callbacks the id is no longer present, and erasing it does
    // nothing.
    callbacks.erase(id);
  }
};

}  // namespace detail

using detail::ContextState;

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    // Clears the source's id so that its destructor does not remove the callback now owned here.
    o.id_ = 0;
  }
  return *this;
}

void CancelRegistration::Reset() {
  if (id_ != 0) {
    if (auto s = state_.lock()) s->Remove(id_);
  }
  id_ = 0;
  state_.reset();
}

Context Context::Background() {
  static const std::shared_ptr<ContextState> bg = [] {
    auto s = std::make_shared<ContextState>();
    s->cancellable = false;
    return s;
  }();
  return Context(bg);
}

bool Context::Done() const { return state_->done.load(std::memory_order_acquire); }

Error Context::Err() const {
  if (!Done()) return {};
  std::lock_guard lock(state_->mu);
  return state_->err;
}

Error Context::Cause() const {
  if (!Done()) return {};
  std::lock_guard lock(state_->mu);
  return state_->cause;
}

std::optional<Context::Deadline> Context::GetDeadline() const {
  std::optional<Deadline> best;
  // A child may ask for more time than its parent has: 10 s under a parent with 3 s left ends with
  // the parent, so the earliest deadline on the chain counts.
  for (const ContextState* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->deadline && (!best || *s->deadline < *best)) best = s->deadline;
  }
  return best;
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  if (!state_->cancellable) return {};
  uint64_t id = state_->Add(fn);
  if (id == 0) {
    // The context was already done, so the callback runs here, before OnCancel returns.
    fn();
    return {};
  }
  return CancelRegistration(state_, id);
}

asio::awaitable<void> Context::WaitFor(Context ctx) {
  const auto& state_ = ctx.state_;
  if (!state_->cancellable) {
    // Never done: wait until this wait itself is cancelled.
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  auto reg = ctx.OnCancel([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  // If ctx was done before the registration, the cancel may find no wait to end, so waiting now
  // could last forever.
  if (ctx.Done()) co_return;
  boost::system::error_code ec;
  // The abort lands in ec instead of being thrown.
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The lambda copies signal_, so signal_ has to be initialised before reg_.
ContextCancellation::ContextCancellation(const Context& ctx, const asio::any_io_executor& ex)
    : reg_(ctx.OnCancel([ex, s = signal_] { asio::post(ex, [s] { s->emit(asio::cancellation_type::terminal); }); })) {}

void Canceler::operator()(Error cause) const {
  if (state_) state_->Cancel(kCanceled, std::move(cause));
}

namespace {

std::shared_ptr<ContextState> NewChild(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.state();
  return s;
}

void Attach(const Context& parent, const std::shared_ptr<ContextState>& child) {
  // The parent's callback holds the child weakly, so an abandoned child can be destroyed while its
  // parent lives on.
  std::weak_ptr<ContextState> weak = child;
  auto reg = parent.OnCancel([weak, parent_state = std::weak_ptr<ContextState>(parent.state())] {
    auto c = weak.lock();
    auto p = parent_state.lock();
    if (!c || !p) return;
    Error e, cause;
    {
      std::lock_guard lock(p->mu);
      e = p->err;
      cause = p->cause;
    }
    c->Cancel(e, cause);
  });
  std::lock_guard lock(child->mu);
  // With a parent already done, OnCancel has cancelled the child by now, and there is no hook left
  // to keep.
  if (!child->done) child->parent_reg = std::move(reg);
}

}  // namespace

std::pair<Context, Canceler> WithCancel(const Context& parent) {
  auto s = NewChild(parent);
  Attach(parent, s);
  return {Context(s), Canceler(s)};
}

std::pair<Context, Canceler> WithDeadline(const Context& parent, const asio::any_io_executor& ex,
                                          Context::Deadline deadline) {
  auto s = NewChild(parent);
  s->deadline = deadline;
  s->timer = std::make_shared<asio::steady_timer>(ex, deadline);
  // Timer and executor are set before Attach, since a parent already done cancels the child at
  // once and Cancel uses both.
  s->timer_ex = ex;
  std::weak_ptr<ContextState> weak = s;
  s->timer->async_wait([weak](const boost::system::error_code& ec) {
    // An error means the timer was cancelled, not that the deadline passed.
    if (ec) return;
    if (auto c = weak.lock()) c->Cancel(kDeadlineExceeded, {});
  });
  Attach(parent, s);
  return {Context(s), Canceler(s)};
}

std::pair<Context, Canceler> WithTimeout(const Context& parent, const asio::any_io_executor& ex,
                                         std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, ex,
                      std::chrono::steady_clock::now() + std::chrono::duration_cast<Context::Deadline::duration>(timeout));
}

bool SleepFor(const Context& ctx, std::chrono::nanoseconds d) {
  std::mutex mu;
  std::condition_variable cv;
  auto reg = ctx.OnCancel([&] {
    std::lock_guard l(mu);
    cv.notify_all();
  });
  // Locked only after registering: if ctx is already done, the callback runs on this thread and
  // takes mu itself.
  std::unique_lock l(mu);
  // True when the whole time passed, false once ctx is done. The predicate is tested before
  // waiting, so a context already done returns at once.
  return !cv.wait_for(l, d, [&] { return ctx.Done(); });
}

}  // namespace corvane
