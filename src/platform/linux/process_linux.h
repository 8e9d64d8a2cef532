// The parsers behind the Linux side of process.h, exposed for tests.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.h"

namespace corvane::platform::linux_proc {

// The fields of /proc/<pid>/stat that the process statistics use.
struct StatFields {
  uint64_t utime_ticks = 0;
  uint64_t stime_ticks = 0;
  uint64_t start_ticks = 0;  // since boot
  uint64_t vsize_bytes = 0;
  uint64_t rss_pages = 0;
};

Result<StatFields> ParseStat(std::string_view text);

// The boot time in Unix seconds: the "btime" line of /proc/stat.
Result<int64_t> ParseBootTime(std::string_view text);

}  // namespace corvane::platform::linux_proc
