// Durations and their text, as the system writes them: "0s", "1.5ms", "10s",
// "5m0s", "6h0m0s", "1h30m0.5s"; read as "90s", "1h30m", "1.5h", "0".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/result.h"

namespace corvane {

using Duration = std::chrono::nanoseconds;

std::string FormatDuration(Duration d);

// Accepts an optional sign, then one or more decimal numbers with a unit among
// "ns", "us", "µs", "ms", "s", "m", "h"; a bare "0" is zero. Errors read
// "time: invalid duration \"x\"", "time: missing unit in duration \"x\"" or
// "time: unknown unit \"u\" in duration \"x\"".
Result<Duration> ParseDuration(std::string_view s);

// Seconds as a floating-point number (whole seconds plus the remainder / 1e9).
inline double Seconds(Duration d) {
  auto s = d.count() / 1'000'000'000;
  auto ns = d.count() % 1'000'000'000;
  return static_cast<double>(s) + static_cast<double>(ns) / 1e9;
}

}  // namespace corvane
