// What the Linux and macOS service managers share.
#pragma once

#include <functional>
#include <memory>

#include "platform/service.h"

namespace corvane::platform::posix {

// Log lines on standard error, "LEVEL: line", whole lines from any thread.
std::shared_ptr<SystemLog> NewStandardErrorLog();

// Starts program, calls ready, waits for SIGTERM or SIGINT (taken by sigwait,
// so nothing runs in a signal handler), calls stopping and stops program.
Error RunUntilSignal(ServiceProgram& program, const std::function<void()>& ready,
                     const std::function<void()>& stopping);

}  // namespace corvane::platform::posix
