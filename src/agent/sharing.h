// The sharing state and usage accounting: whether the engine may accept new
// streams at an instant (and why not, and until when), the engine's clock in
// the owner's zone, the daily and monthly byte counters with the monthly
// period and its reset day, the monthly cap, restoring the counts after a
// restart, and the transfer-rate meter.
//
// Sharing is shared by every stream task, the control loop and the watcher:
// its counters are atomics and its records are published through atomic
// pointers and never changed after publication, so no call takes a lock.
#pragma once

#include <absl/time/time.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "control/files.h"
#include "agent/limits.h"
#include "core/instant.h"
#include "core/result.h"
#include "obs/logger.h"
#include "tunnel/pb.h"

namespace corvane::agent {

using pb::SharingState;

// "active", "paused", "off_schedule", "data_cap" ("unspecified" for 0): the
// word of the status file.
std::string SharingName(SharingState s);
// The reason shown in logs and refusals: "sharing is paused", "outside the
// sharing schedule", "monthly data cap reached", else "sharing".
std::string sharingText(SharingState s);

// Midnight (the first instant) of t's date in zone.
Time dayStart(Time t, const absl::TimeZone& zone);
// Midnight at the start of the monthly period containing t: day resetDay
// (1-28) of t's month when t's day has reached it, else of the month before.
Time periodStart(Time t, const absl::TimeZone& zone, int resetDay);
// Midnight of p's day number one calendar month after p.
Time nextPeriodStart(Time p, const absl::TimeZone& zone);

// The bytes per second moved recently, from the last few samples of a
// cumulative total. Used by one task only.
class rateMeter {
 public:
  // Adds a sample and returns the rate over the samples kept (at most 4).
  int64_t add(Time t, int64_t total);

 private:
  struct sample {
    Time at;
    int64_t total;
  };
  std::deque<sample> samples_;
};

class Sharing {
 public:
  struct decision {
    SharingState state;
    Time changesAt;  // zero when no end is known
  };

  // clock is the configured clock; zone the configured zone (none = the
  // machine's local zone). closeLiveStreams is called, once per crossing of
  // the cap, from whichever task counted the crossing byte: it must not
  // block, so it should hand the closing to a task of its own.
  Sharing(Clock clock, const std::optional<absl::TimeZone>& zone, obs::Logger log,
          std::function<void()> closeLiveStreams);

  // The configured clock; every day, month and schedule computation reads
  // its instants in zone().
  Time now() const { return clock_(); }
  const absl::TimeZone& zone() const { return zone_; }

  // Pauses: SetPaused while draining before a restart, the edge's pause
  // flag, and the pause merged from the control directories (none = no file).
  void SetPaused(bool p) { paused_.store(p); }
  bool paused() const { return paused_.load(); }
  void setEdgePaused(bool p) { edgePaused_.store(p); }
  bool edgePaused() const { return edgePaused_.load(); }
  void setFilePause(std::optional<control::PauseState> p);
  std::shared_ptr<const control::PauseState> filePause() const { return filePause_.load(); }

  // The local side (its err pauses sharing) and the effective limits.
  void setLimits(std::shared_ptr<const activeLimits> l) { lim_.store(std::move(l)); }
  std::shared_ptr<const activeLimits> limits() const { return lim_.load(); }
  void setEffective(std::shared_ptr<const effLimits> e) { eff_.store(std::move(e)); }
  // A zero record with reset day 1 until limits have been merged.
  std::shared_ptr<const effLimits> effective() const;

  // Whether new streams may be accepted at now, and when that changes.
  decision sharing(Time now) const;

  // The start of the current period, keeping a running count whose recorded
  // start lies after the computed one until the next computed boundary.
  Time period(Time now) const;
  // The bytes counted in the period that starts at periodStart, else 0.
  int64_t monthUsed(Time periodStart) const;
  // Move the counters to a new day or period; true when they moved.
  bool rollDay(Time now);
  bool rollPeriod(Time now);
  // The effective reset day changed: a running period now starts on the new
  // day (the count is kept). The caller runs checkCap afterwards.
  void resetDayChanged(Time now, int resetDay);

  // Counts n bytes moved in either direction, then checks the cap.
  void countBytes(int64_t n);
  // Clears the cap state below the cap; at or above it, exactly one caller
  // per crossing logs and closes the live streams.
  void checkCap();

  // At start-up: rolls the counters, then takes the counts of the last
  // status file when they belong to the current period and day. readStatus
  // is empty when no state directory is configured.
  void restoreMonth(Time now, const std::function<Result<control::Status>()>& readStatus);

  // The counters, for statistics and the status file.
  Time monthStart() const { return Time::FromUnix(monthStart_.load()); }
  int64_t monthCount() const { return monthUsed_.load(); }
  bool capHit() const { return capHit_.load(); }
  Time todayStart() const { return Time::FromUnix(dayStart_.load()); }
  int64_t todayUsed() const { return dayUsed_.load(); }
  // Every byte countBytes counted since the engine started, for the daily
  // history, which splits it into days itself.
  int64_t counted() const { return counted_.load(); }
  // Bytes per second, as the watcher's rate meter last measured.
  int64_t rate() const { return rate_.load(); }
  void setRate(int64_t r) { rate_.store(r); }

 private:
  Time period(Time now, int resetDay) const;

  Clock clock_;
  absl::TimeZone zone_;
  obs::Logger log_;
  std::function<void()> closeLiveStreams_;

  std::atomic<bool> paused_{false};
  std::atomic<bool> edgePaused_{false};
  std::atomic<std::shared_ptr<const control::PauseState>> filePause_;
  std::atomic<std::shared_ptr<const activeLimits>> lim_;
  std::atomic<std::shared_ptr<const effLimits>> eff_;

  // Monthly counter: start in Unix seconds (0 = not yet set).
  std::atomic<int64_t> monthStart_{0};
  std::atomic<int64_t> monthUsed_{0};
  std::atomic<bool> capHit_{false};
  // Daily counter: start of the current day in Unix seconds.
  std::atomic<int64_t> dayStart_{0};
  std::atomic<int64_t> dayUsed_{0};
  std::atomic<int64_t> counted_{0};
  std::atomic<int64_t> rate_{0};
};

}  // namespace corvane::agent
