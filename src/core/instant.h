// Instants (Time), the clock seam and RFC 3339 text.
//
// Time's zero value is the instant 0001-01-01T00:00:00Z, as the records
// write it, so a default-constructed Time reads as "not set" (IsZero).
#pragma once

#include <absl/time/time.h>

#include <compare>
#include <functional>
#include <string>
#include <string_view>

#include "core/duration.h"
#include "core/result.h"

namespace corvane {

class Time {
 public:
  Time() : t_(ZeroAbsl()) {}
  static Time FromAbsl(absl::Time t) { return Time(t); }
  static Time FromUnix(int64_t sec, int64_t nsec = 0) {
    return Time(absl::FromUnixSeconds(sec) + absl::Nanoseconds(nsec));
  }
  static Time FromUnixNanos(int64_t ns) { return Time(absl::FromUnixNanos(ns)); }

  absl::Time ToAbsl() const { return t_; }
  bool IsZero() const { return t_ == ZeroAbsl(); }
  int64_t Unix() const { return absl::ToUnixSeconds(t_); }
  int64_t UnixMilli() const { return absl::ToUnixMillis(t_); }
  int64_t UnixNano() const { return absl::ToUnixNanos(t_); }

  Time operator+(Duration d) const { return Time(t_ + absl::Nanoseconds(d.count())); }
  Time operator-(Duration d) const { return Time(t_ - absl::Nanoseconds(d.count())); }
  // Saturates at the range of Duration, like Go's Sub.
  Duration operator-(Time o) const;
  auto operator<=>(const Time& o) const {
    return t_ < o.t_ ? std::strong_ordering::less
                     : (t_ == o.t_ ? std::strong_ordering::equal : std::strong_ordering::greater);
  }
  bool operator==(const Time& o) const { return t_ == o.t_; }

  static absl::Time ZeroAbsl();

 private:
  explicit Time(absl::Time t) : t_(t) {}
  absl::Time t_;
};

// The system's wall clock.
Time Now();

// The clock seam: engine code reads time only through one of these.
using Clock = std::function<Time()>;

// RFC 3339 with as many fractional digits as needed (at most nine), and "Z"
// when the offset in `zone` is zero.
std::string FormatRFC3339(Time t, const absl::TimeZone& zone = absl::UTCTimeZone());
// RFC 3339 with exactly three fractional digits (text log records).
std::string FormatRFC3339Millis(Time t, const absl::TimeZone& zone = absl::UTCTimeZone());
// RFC 3339 without fraction (whole seconds).
std::string FormatRFC3339Seconds(Time t, const absl::TimeZone& zone = absl::UTCTimeZone());

// Reads RFC 3339 text ("2026-12-15T11:50:01.5+01:00", "...Z"); a fraction is
// optional. Errors read `parsing time "x" as "2006-01-02T15:04:05Z07:00": ...`.
Result<Time> ParseRFC3339(std::string_view s);

}  // namespace corvane
