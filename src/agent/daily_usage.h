// The bytes shared per local calendar day, kept for usage-history.json
// (control/usage_history.h). The watcher feeds it the engine's running
// count of bytes (what the monthly counter counts) at every poll; the bytes
// since the previous poll go to the open day, the newest day the engine's
// clock has reached. Used by the watcher's thread only (and by the engine's
// constructor before that thread starts).
//
// Invariant: the open day never moves back. A clock set backwards keeps
// counting into the open day until the calendar passes it again, so bytes
// never land in a day that has ended. A day of 23 or 25 hours is one civil
// day of the zone like any other.
#pragma once

#include <absl/time/civil_time.h>
#include <absl/time/time.h>

#include <cstdint>
#include <optional>

#include "control/usage_history.h"
#include "core/instant.h"

namespace corvane::agent {

class DailyUsage {
 public:
  explicit DailyUsage(absl::TimeZone zone) : zone_(zone) {}

  // Takes the days of a saved history; the open day becomes the later of
  // now's day and the newest saved day. todayStart and todayUsed are the
  // engine's restored daily counter: when it holds more for the open day
  // than the history (it is saved more often), that count wins.
  void restore(const control::UsageHistory& saved, Time now, Time todayStart, int64_t todayUsed);

  // counted is the engine's total of bytes counted since it started. The
  // bytes since the previous call go to the open day, then the open day
  // moves on to now's day when that is later; true when it moved.
  bool advance(Time now, int64_t counted);

  // Whether the days changed since the last markSaved.
  bool dirty() const { return dirty_; }
  void markSaved() { dirty_ = false; }

  const control::UsageHistory& record() const { return h_; }
  std::optional<absl::CivilDay> openDay() const { return open_; }

 private:
  // Makes d the open day (with an entry, so the next restart knows it was
  // reached) and drops the days that fell out of the window.
  void open(absl::CivilDay d);

  absl::TimeZone zone_;
  control::UsageHistory h_;
  std::optional<absl::CivilDay> open_;
  int64_t counted_ = 0;
  bool dirty_ = false;
};

}  // namespace corvane::agent
