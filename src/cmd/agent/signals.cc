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
    int sig = 0;
    sigwait(&set_, &sig);
    cancel_();
  });
}

SignalContext::~SignalContext() {
  // The listener is woken by a signal sent to it alone; it cancels the
  // context, which ends nothing any more.
  if (!ctx_.Done()) pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

}  // namespace corvane::agentcmd
