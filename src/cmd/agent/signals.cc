#include "cmd/agent/signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

namespace corvane::agentcmd {

Error runCancellable(const std::function<Error(const Context&)>& fn) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> returned{false};
  std::thread signals([&set, &returned, cancel = cancel] {
    for (bool first = true;; first = false) {
      int sig = 0;
      sigwait(&set, &sig);
      if (returned.load()) return;
      if (first) {
        cancel();
        continue;
      }
      // A second signal takes its default action and ends the process: fn
      // may be blocked where it cannot see the cancellation (reading a
      // prompt's answer).
      signal(sig, SIG_DFL);
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      raise(sig);
    }
  });
  Error err = fn(ctx);
  returned.store(true);
  pthread_kill(signals.native_handle(), SIGTERM);  // wakes the signal thread alone
  signals.join();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

}  // namespace corvane::agentcmd
