// What the operating system tells about the running process: CPU time,
// memory, start time and file descriptors. The metrics' process collector and
// the engine's process sample read it here.
#pragma once

#include <cstdint>
#include <optional>

#include "core/duration.h"
#include "core/instant.h"
#include "core/result.h"

namespace corvane::platform {

// A snapshot of the process. A value the system would not give is empty, so
// one unreadable source never hides the others.
struct ProcessStats {
  std::optional<Duration> cpu;  // user plus kernel time
  std::optional<uint64_t> resident_bytes;
  std::optional<uint64_t> virtual_bytes;
  std::optional<Time> start;
  std::optional<uint64_t> open_fds;
  std::optional<uint64_t> max_fds;  // the soft limit
};

ProcessStats ReadProcessStats();

// The two values the engine samples at every ping; cheaper than a full
// snapshot.
Result<Duration> ProcessCPUTime();
Result<uint64_t> ProcessResidentBytes();

// Hands the memory the allocator keeps for reuse back to the system, after a
// burst has left the heap at its peak.
void ReturnFreedMemory();

}  // namespace corvane::platform
