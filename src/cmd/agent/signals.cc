#include "cmd/agent/signals.h"

#include <pthread.h>

namespace corvane::agentcmd {

SignalContext::SignalContext() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  thread_ = std::thread([this] {
    for (int count = 0;; ++count) {
      int sig = 0;
      sigwait(&set_, &sig);
      if (stopping_.load()) return;
      if (count == 0) {
        cancel_();
        continue;
      }
      // The second signal: its own default action, which ends the process.
      signal(sig, SIG_DFL);
      pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
      raise(sig);
    }
  });
}

SignalContext::~SignalContext() {
  // The listener is woken by a signal sent to it alone, and told to leave.
  stopping_.store(true);
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

Error runCancellable(const std::function<Error(const Context&)>& fn) {
  SignalContext signals;
  return fn(signals.ctx());
}

}  // namespace corvane::agentcmd
