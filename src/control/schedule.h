// Schedule: the owner's weekly sharing windows, written as entries such as
// "mon-fri 18:00-23:00" or "sat,sun 08:00-24:00".
//
// Times are wall-clock times of the zone the caller passes with each instant;
// the engine passes its configured zone. A Schedule is an immutable value.
#pragma once

#include <absl/time/civil_time.h>
#include <absl/time/time.h>

#include <array>
#include <bitset>
#include <string>
#include <vector>

#include "core/instant.h"
#include "core/result.h"

namespace corvane::control {

inline constexpr int kMinutesPerDay = 1440;
inline constexpr int kMinutesPerWeek = 7 * kMinutesPerDay;

// Minute-of-week mask: index = day * 1440 + minute, Sunday = day 0.
using WeekMask = std::bitset<kMinutesPerWeek>;

// One parsed entry: the days it starts on and its time-of-day span.
struct window {
  std::array<bool, 7> days{};  // Sunday = 0 ... Saturday = 6
  int start = 0;               // minutes after midnight, 0-1439
  int end = 0;                 // 0-1440, never equal to start; below start = runs past midnight
};

class Schedule {
 public:
  // The empty schedule: always allowed.
  Schedule() = default;
  // The schedule that allows no minute at all.
  static Schedule NeverSchedule();

  // "never", the entries joined with "; ", or "always".
  std::string String() const;
  bool Always() const { return windows_.empty() && !never_; }
  bool Never() const { return never_; }
  // What the status file shows: ["never"], the entries as written, or [].
  std::vector<std::string> Entries() const;

  // Whether sharing is allowed at t, reading t's wall clock in zone.
  bool Allows(Time t, const absl::TimeZone& zone) const;
  // The next instant after t at which Allows answers differently, or the zero
  // instant when the answer never changes.
  Time NextChange(Time t, const absl::TimeZone& zone) const;

  WeekMask mask() const;
  // The minutes allowed by both, in canonical entries.
  Schedule Intersect(const Schedule& other) const;

  const std::vector<window>& windows() const { return windows_; }

 private:
  friend Result<Schedule> ParseSchedule(const std::vector<std::string>& entries);

  std::vector<window> windows_;
  std::vector<std::string> src_;  // trimmed entries, same order and length as windows_
  bool never_ = false;
};

// Parses a list of entries; blank entries are skipped. The first faulty entry
// gives the error "schedule \"<entry>\": <reason>".
Result<Schedule> ParseSchedule(const std::vector<std::string>& entries);

// Canonical entries describing a mask: days with the same runs grouped,
// Monday first, runs cut at midnight.
std::vector<std::string> MaskEntries(const WeekMask& mask);

// "HH:MM-HH:MM"; 1440 prints as 24:00.
std::string ClockRange(int start, int end);

// Compact day list, Monday first: "daily", "mon-fri", "mon,wed-fri,sun".
std::string DayNamesOf(const std::vector<int>& days);

// The first instant at which the wall clock in zone reads ct or later: the
// instant itself when it is unique, the earlier one when the clock repeats
// it, and the end of the gap when the clock skips it. Day, period and window
// boundaries are all placed this way.
Time WallClockInstant(const absl::CivilSecond& ct, const absl::TimeZone& zone);

}  // namespace corvane::control
