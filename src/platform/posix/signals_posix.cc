#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "platform/signals.h"

namespace corvane::platform {

struct StopSignals::State {
  sigset_t set;
  std::function<void()> onStop;
  std::atomic<bool> stopping{false};
  std::thread thread;
};

StopSignals::StopSignals(std::function<void()> onStop) : state_(std::make_unique<State>()) {
  State* s = state_.get();
  s->onStop = std::move(onStop);
  sigemptyset(&s->set);
  sigaddset(&s->set, SIGINT);
  sigaddset(&s->set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &s->set, nullptr);
  s->thread = std::thread([s] {
    for (int count = 0;; ++count) {
      int sig = 0;
      sigwait(&s->set, &sig);
      if (s->stopping.load()) return;
      if (count == 0) {
        s->onStop();
        continue;
      }
      // The second signal: its own default action, which ends the process.
      signal(sig, SIG_DFL);
      pthread_sigmask(SIG_UNBLOCK, &s->set, nullptr);
      raise(sig);
    }
  });
}

StopSignals::~StopSignals() {
  // The listener is woken by a signal sent to it alone, and told to leave.
  state_->stopping.store(true);
  pthread_kill(state_->thread.native_handle(), SIGTERM);
  state_->thread.join();
}

}  // namespace corvane::platform
