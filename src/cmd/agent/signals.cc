#include "cmd/agent/signals.h"

#include <signal.h>
#include <unistd.h>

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
  std::thread signals([&set, cancel = cancel, ctx = ctx] {
    int sig = 0;
    sigwait(&set, &sig);
    if (!ctx.Done()) cancel();
  });
  Error err = fn(ctx);
  if (!ctx.Done()) {
    cancel();
    ::kill(::getpid(), SIGTERM);  // wakes the signal thread, which takes it
  }
  signals.join();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

}  // namespace corvane::agentcmd
