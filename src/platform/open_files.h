// The limit on files the process may hold open. Every relayed stream holds a
// socket, so the agent raises this limit as far as it may before it starts
// and checks its stream limit against the result.
#pragma once

#include <cstdint>

#include "core/error.h"

namespace corvane::platform {

// The limit when the system sets none (Windows: handles are bounded only by
// memory).
inline constexpr uint64_t kNoOpenFilesLimit = UINT64_MAX;

struct OpenFilesLimit {
  uint64_t before = kNoOpenFilesLimit;  // the soft limit found
  uint64_t limit = kNoOpenFilesLimit;   // the soft limit in force now
  Error err;                            // why it could not be raised
};

// Raises the soft limit on open files to the hard limit, as Go programs do
// when they start. Programs this process starts later inherit the raised
// limit. On Windows there is nothing to raise.
OpenFilesLimit RaiseOpenFilesLimit();

}  // namespace corvane::platform
