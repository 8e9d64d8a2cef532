/*
 * Converts the owner's units to and from bytes, and checks the local limits against their bounds.
 * ParseLimits decodes and then validates, so a record it returns has passed Validate. The
 * conversions check no bounds themselves and rely on truncate to give an answer for every double.
 */
#include "control/limits.h"

#include <cmath>
#include <limits>

#include "control/records.h"
#include "control/schedule.h"
#include "core/quote.h"

namespace corvane::control {
namespace {

// Truncates toward zero; NaN gives 0 and values beyond int64 saturate, so a
// conversion never has undefined behaviour whatever the caller passes.
int64_t truncate(double v) {
  if (std::isnan(v)) return 0;
  // The bound is 2^63, one past the largest int64, so equality must saturate too.
  if (v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

bool between(double v, double lo, double hi) { return v >= lo && v <= hi; }  // false for NaN

}  // namespace

// 100 Mbps gives 100,000,000 / 8 = 12,500,000 bytes per second.
int64_t MbpsToBytesPerSec(double mbps) { return truncate(mbps * 1'000'000 / 8); }
double BytesPerSecToMbps(int64_t bytesPerSec) { return static_cast<double>(bytesPerSec) * 8 / 1'000'000; }
int64_t GBToBytes(double gb) { return truncate(gb * 1'000'000'000); }
double BytesToGB(int64_t bytes) { return static_cast<double>(bytes) / 1'000'000'000; }

Error LocalLimits::Validate() const {
  // An absent limit skips its check, and 0 passes as a valid override.
  if (MaxMbps && !between(*MaxMbps, 0, kMaxLocalMbps)) {
    return Errorf("max_mbps must be between 0 and {}", static_cast<int64_t>(kMaxLocalMbps));
  }
  if (MonthlyGB && !between(*MonthlyGB, 0, kMaxLocalMonthlyGB)) {
    return Errorf("monthly_gb must be between 0 and {}", static_cast<int64_t>(kMaxLocalMonthlyGB));
  }
  // 28 is the last day that every month has.
  if (MonthlyResetDay && (*MonthlyResetDay < 1 || *MonthlyResetDay > 28)) {
    return Error::New("monthly_reset_day must be between 1 and 28");
  }
  if (Schedule) {
    // The count and length checks run before ParseSchedule, which bounds the text it has to parse.
    if (Schedule->size() > kMaxScheduleEntries) {
      return Errorf("schedule has more than {} entries", kMaxScheduleEntries);
    }
    for (const std::string& e : *Schedule) {
      if (e.size() > kMaxScheduleEntryBytes) {
        return Errorf("schedule entry {}\u2026 is too long", QuotePrefix(e, 20));
      }
    }
    if (Result<control::Schedule> s = ParseSchedule(*Schedule); !s.ok()) return s.error();
  }
  return {};
}

Result<LocalLimits> ParseLimits(std::string_view data) {
  LocalLimits l;
  Error err = DecodeRecord(data, l);
  if (!err) err = l.Validate();
  if (err) return Errorf("agent: {}: {}", kLimitsFile, err);
  return l;
}

}  // namespace corvane::control
