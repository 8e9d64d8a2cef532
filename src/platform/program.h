// Running a program by path and reading what it prints: the self-updater
// runs a freshly downloaded executable once this way before trusting it to
// start, and finds its own executable to tell whether it runs from the
// install slot.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/file.h"
#include "core/result.h"

namespace corvane::platform {

// Runs argv[0] (a path; PATH is not searched, no shell) with the rest as its
// arguments, standard input and standard error on the null device, and
// returns what it wrote to standard output (at most maxOutput bytes are kept;
// the rest is read and dropped). The program runs in a process group of its
// own: when it ends, or is killed because ctx ended or the timeout passed,
// whatever it started and left running is killed with it. Errors: "fork/exec PATH: ..." (it did not start), "exit
// status N", "signal: NAME", or the context's error (kCanceled, or
// kDeadlineExceeded for the timeout).
Result<std::string> RunProgram(const Context& ctx, const std::vector<std::string>& argv, Duration timeout,
                               size_t maxOutput);

// Runs the executable held open in `executable`, as RunProgram runs a path:
// what runs is the very file that was opened and examined, whatever happens
// to its name meanwhile. argv[0] is the name the program is given, and the
// one errors name.
Result<std::string> RunOpenedProgram(const Context& ctx, const File& executable, const std::vector<std::string>& argv,
                                     Duration timeout, size_t maxOutput);

// The absolute path of the running program's executable.
Result<std::string> ExecutablePath();

}  // namespace corvane::platform
