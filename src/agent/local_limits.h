// LocalLimits: the owner's limits file (limits.json). An absent field keeps
// the configuration's value; a present one overrides it, even when 0 or empty.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/instant.h"

namespace corvane::agent {

struct LocalLimits {
  std::optional<double> MaxMbps;
  std::optional<double> MonthlyGB;
  std::optional<int> MonthlyResetDay;
  // Present and empty means "no schedule" (always).
  std::optional<std::vector<std::string>> Schedule;
  Time UpdatedAt;  // shown only, never enforced

  // Checks the ranges and the schedule entries; stops at the first failure.
  Error Validate() const;
};

}  // namespace corvane::agent
