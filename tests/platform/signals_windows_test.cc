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

// Moves the process to a console of its own, so that the Ctrl+C it sends
// there reaches nothing else (a Ctrl+C goes to every process of a console:
// the test runner too).
void OwnConsole() {
  ::FreeConsole();
  ::AllocConsole();
  ::SetConsoleCtrlHandler(nullptr, FALSE);  // Ctrl+C not ignored
}

// Whether this system can send the process a Ctrl+C (Wine sends none to the
// console a process inherits without a terminal; to one of its own it does).
// A listener takes the one sent to find out.
bool CanSendCtrlC() {
  OwnConsole();
  Stops stops;
  StopSignals listener([&] { stops.Stop(); });
  if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) return false;
  stops.WaitFor(1);
  return true;
}

// The first Ctrl+C reaches the listener; a second one goes on to the
// system's handler, which ends the process as Ctrl+C does. A listener that
// went away takes nothing more, and the next one gets the first again.
// Closing the console cannot be sent by a program, so it is not tested here.
TEST(StopSignalsDeathTest, FirstCtrlCStopsSecondEndsTheProcess) {
  if (!CanSendCtrlC()) GTEST_SKIP() << "this system cannot send a console event to this process";
  {
    Stops stops;
    StopSignals listener([&] { stops.Stop(); });
    ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << ::GetLastError();
    stops.WaitFor(1);
  }
  EXPECT_EXIT(
      {
        OwnConsole();
        Stops stops;
        StopSignals listener([&] { stops.Stop(); });
        if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) ::ExitProcess(3);
        stops.WaitFor(1);
        ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
        for (;;) ::Sleep(INFINITE);
      },
      // Windows's handler exits with STATUS_CONTROL_C_EXIT, Wine's with 0;
      // the statement itself never ends.
      [](int code) { return code == static_cast<int>(STATUS_CONTROL_C_EXIT) || code == 0; }, "");
}

}  // namespace
}  // namespace corvane::platform
