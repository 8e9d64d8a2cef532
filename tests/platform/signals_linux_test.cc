#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "platform/signals.h"

namespace corvane::platform {
namespace {

// Waits, without a time limit of its own, for the first request to arrive.
struct Stops {
  void Stop() {
    std::lock_guard lock(mu);
    ++count;
    cv.notify_all();
  }
  void WaitFor(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return count >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
};

// The first SIGINT or SIGTERM reaches the listener; a second one ends the
// process by its own default action.
TEST(StopSignalsDeathTest, FirstStopsSecondEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    EXPECT_EXIT(
        {
          Stops stops;
          StopSignals listener([&] { stops.Stop(); });
          ::kill(::getpid(), sig);
          stops.WaitFor(1);
          ::kill(::getpid(), sig);
          for (;;) ::pause();
        },
        ::testing::KilledBySignal(sig), "");
  }
}

// A listener that goes away leaves the process as it found it: a later one
// gets the first request again.
TEST(StopSignals, ListenersOneAfterAnother) {
  for (int round = 0; round < 2; ++round) {
    Stops stops;
    StopSignals listener([&] { stops.Stop(); });
    ::kill(::getpid(), SIGTERM);
    stops.WaitFor(1);
  }
}

}  // namespace
}  // namespace corvane::platform
