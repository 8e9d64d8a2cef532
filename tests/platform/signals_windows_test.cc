#include <windows.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/signals.h"

namespace corvane::platform {
namespace {

// Waits, without a time limit of its own, for the requests to arrive.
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

// Ctrl+Break is sent to every process of the console; a test run without
// one (under ctest) gets its own.
void EnsureConsole() {
  if (::GetConsoleWindow() == nullptr && !::AttachConsole(ATTACH_PARENT_PROCESS)) ::AllocConsole();
}

// The first Ctrl+Break reaches the listener; a second one goes on to the
// system's handler, which ends the process as Ctrl+Break does. Closing the
// console cannot be sent by a program, so it is not tested here.
TEST(StopSignalsDeathTest, FirstStopsSecondEndsTheProcess) {
  EXPECT_EXIT(
      {
        EnsureConsole();
        Stops stops;
        StopSignals listener([&] { stops.Stop(); });
        if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) ::ExitProcess(3);
        stops.WaitFor(1);
        ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0);
        for (;;) ::Sleep(INFINITE);
      },
      ::testing::ExitedWithCode(static_cast<int>(STATUS_CONTROL_C_EXIT)), "");
}

// A listener that goes away stops taking the requests: a later one gets the
// first again.
TEST(StopSignals, ListenersOneAfterAnother) {
  EnsureConsole();
  for (int round = 0; round < 2; ++round) {
    Stops stops;
    StopSignals listener([&] { stops.Stop(); });
    ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) << ::GetLastError();
    stops.WaitFor(1);
  }
}

}  // namespace
}  // namespace corvane::platform
