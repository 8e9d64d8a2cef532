// Process statistics from the kernel's own counters: times in 100-ns units
// since 1601, and the memory counters of the process.
#include <windows.h>

#include <psapi.h>

#include "core/error.h"
#include "platform/process.h"
#include "platform/windows/text_windows.h"

namespace corvane::platform {

namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr uint64_t kUnixEpochTicks = 116444736000000000ULL;

uint64_t Ticks(const FILETIME& ft) { return (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime; }

struct Times {
  FILETIME creation{}, exit{}, kernel{}, user{};
};

Result<Times> ReadTimes() {
  Times t;
  if (!::GetProcessTimes(::GetCurrentProcess(), &t.creation, &t.exit, &t.kernel, &t.user)) {
    return Errorf("GetProcessTimes: {}", WindowsError(::GetLastError()));
  }
  return t;
}

Duration CPU(const Times& t) { return Duration((Ticks(t.kernel) + Ticks(t.user)) * 100); }

}  // namespace

ProcessStats ReadProcessStats() {
  ProcessStats s;
  if (auto t = ReadTimes(); t.ok()) {
    s.cpu = CPU(*t);
    const uint64_t created = Ticks(t->creation);
    if (created >= kUnixEpochTicks) {
      const uint64_t since = created - kUnixEpochTicks;
      s.start = Time::FromUnix(static_cast<int64_t>(since / 10'000'000),
                               static_cast<int64_t>(since % 10'000'000) * 100);
    }
  }
  if (auto rss = ProcessResidentBytes(); rss.ok()) s.resident_bytes = *rss;
  // The process's share of its address space in use, reserved or committed:
  // what is not available of the user-mode virtual space.
  MEMORYSTATUSEX mem{};
  mem.dwLength = sizeof mem;
  if (::GlobalMemoryStatusEx(&mem) && mem.ullTotalVirtual >= mem.ullAvailVirtual) {
    s.virtual_bytes = mem.ullTotalVirtual - mem.ullAvailVirtual;
  }
  // Handles stand in for descriptors; nothing limits them but memory, so
  // max_fds stays empty. A running process holds some: a count of none is a
  // system that does not count them (Wine).
  DWORD handles = 0;
  if (::GetProcessHandleCount(::GetCurrentProcess(), &handles) && handles > 0) s.open_fds = handles;
  return s;
}

Result<Duration> ProcessCPUTime() {
  auto t = ReadTimes();
  if (!t.ok()) return t.error();
  return CPU(*t);
}

Result<uint64_t> ProcessResidentBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!::K32GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) {
    return Errorf("K32GetProcessMemoryInfo: {}", WindowsError(::GetLastError()));
  }
  if (counters.WorkingSetSize == 0) return Error::New("K32GetProcessMemoryInfo: no working set");
  return static_cast<uint64_t>(counters.WorkingSetSize);
}

// The process heap coalesces its free blocks and gives whole free pages
// back; the C runtime's allocator draws from it.
void ReturnFreedMemory() { ::HeapCompact(::GetProcessHeap(), 0); }

}  // namespace corvane::platform
