// Clean-up that runs however a scope is left: a return, an exception, or the
// destruction of a suspended coroutine's frame (a stopped io_context destroys
// frames without resuming them, so clean-up written after a co_await would
// never run).
#pragma once

#include <utility>

namespace corvane {

template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() {
    if (armed_) f_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  // The clean-up will not run (the work it would undo is kept).
  void Dismiss() { armed_ = false; }

  // Runs the clean-up now instead of at the end of the scope.
  void Run() {
    if (armed_) {
      armed_ = false;
      f_();
    }
  }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace corvane
