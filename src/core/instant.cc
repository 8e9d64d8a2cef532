/*
 * Holds the range and calendar logic of Time and converts instants to and from RFC 3339 text. The
 * public formatters share one Format and differ only in how they treat the fraction. ParseRFC3339
 * eats the text from left to right through a shrinking view, checks the fields, builds the instant
 * as if in UTC and then corrects it by the offset and the fraction.
 */
#include "core/instant.h"

#include <absl/time/civil_time.h>
#include <absl/time/clock.h>
#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "core/quote.h"

namespace corvane {

absl::Time Time::ZeroAbsl() {
  // Built on first use, so a Time default-constructed during another file's static initialization
  // still gets the right value.
  static const absl::Time zero = absl::FromCivil(absl::CivilSecond(1, 1, 1, 0, 0, 0), absl::UTCTimeZone());
  return zero;
}

Duration Time::operator-(Time o) const {
  absl::Duration d = t_ - o.t_;
  // Nanoseconds in 64 bits span about 292 years either way; a present-day instant minus an unset
  // Time covers some 2000 years and so gives Duration::max().
  if (d >= absl::Nanoseconds(std::numeric_limits<int64_t>::max())) return Duration::max();
  if (d <= absl::Nanoseconds(std::numeric_limits<int64_t>::min())) return Duration::min();
  return Duration(absl::ToInt64Nanoseconds(d));
}

Time Now() { return Time::FromAbsl(absl::Now()); }

namespace {

enum class Frac { kAsNeeded, kMillis, kNone };

std::string Format(Time t, const absl::TimeZone& zone, Frac frac) {
  absl::TimeZone::CivilInfo ci = zone.At(t.ToAbsl());
  const absl::CivilSecond& cs = ci.cs;
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", cs.year(), cs.month(), cs.day(),
                                cs.hour(), cs.minute(), cs.second());
  int64_t ns = absl::ToInt64Nanoseconds(ci.subsecond);
  if (frac == Frac::kMillis) {
    // Truncated, not rounded: 999999999 ns prints .999 and cannot carry into the seconds.
    out += fmt::format(".{:03d}", ns / 1'000'000);
  } else if (frac == Frac::kAsNeeded && ns != 0) {
    // Padding to nine digits keeps the leading zeros: 1000000 ns becomes 001000000, then .001.
    std::string digits = fmt::format("{:09d}", ns);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  int off = ci.offset;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    // Without this both fields would come out negative; -12600 must give 3 and 30 for -03:30.
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

}  // namespace

std::string FormatRFC3339(Time t, const absl::TimeZone& zone) { return Format(t, zone, Frac::kAsNeeded); }
std::string FormatRFC3339Millis(Time t, const absl::TimeZone& zone) { return Format(t, zone, Frac::kMillis); }
std::string FormatRFC3339Seconds(Time t, const absl::TimeZone& zone) { return Format(t, zone, Frac::kNone); }

Result<Time> ParseRFC3339(std::string_view s) {
  const std::string_view orig = s;
  constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";
  auto cannot = [&](std::string_view rest, std::string_view elem) {
    return Errorf("parsing time {} as {}: cannot parse {} as {}", Quote(orig), Quote(kLayout), Quote(rest),
                  Quote(elem));
  };
  auto out_of_range = [&](std::string_view what) {
    return Errorf("parsing time {}: {} out of range", Quote(orig), what);
  };
  // Reads exactly n digits and moves s on only on success, so an error quotes the text from the
  // failing field on.
  auto num = [&](size_t n, int& v) {
    if (s.size() < n) return false;
    v = 0;
    for (size_t i = 0; i < n; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return true;
  };
  auto lit = [&](char c) {
    if (s.empty() || s[0] != c) return false;
    s.remove_prefix(1);
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!num(4, year)) return cannot(s, "2006");
  if (!lit('-')) return cannot(s, "-");
  if (!num(2, month)) return cannot(s, "01");
  if (!lit('-')) return cannot(s, "-");
  if (!num(2, day)) return cannot(s, "02");
  if (!lit('T')) return cannot(s, "T");
  if (!num(2, hour)) return cannot(s, "15");
  if (!lit(':')) return cannot(s, ":");
  if (!num(2, minute)) return cannot(s, "04");
  if (!lit(':')) return cannot(s, ":");
  if (!num(2, second)) return cannot(s, "05");
  int64_t nanos = 0;
  if (!s.empty() && (s[0] == '.' || s[0] == ',')) {
    s.remove_prefix(1);
    size_t i = 0;
    // Nanoseconds per unit of the first digit: .25 gives 200000000 + 50000000. A tenth digit is
    // refused below.
    int64_t scale = 100'000'000;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      if (i >= 9) return cannot(s, "Z07:00");
    }
    if (i == 0) return cannot(s, "Z07:00");
    s.remove_prefix(i);
  }
  int offset = 0;
  if (lit('Z')) {
  } else if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    int sign = s[0] == '-' ? -1 : 1;
    s.remove_prefix(1);
    int oh, om;
    if (!num(2, oh) || !lit(':') || !num(2, om)) return cannot(s, "Z07:00");
    if (oh > 23 || om > 59) return Errorf("parsing time {}: time zone offset out of range", Quote(orig));
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return cannot(s, "Z07:00");
  }
  if (!s.empty()) return Errorf("parsing time {}: extra text: {}", Quote(orig), Quote(s));
  // Date and clock ranges wait until the whole text has the right shape, so a malformed tail is
  // reported before a bad month.
  if (month < 1 || month > 12) return out_of_range("month");
  // CivilDay normalizes an impossible date, turning 2026-02-30 into March 2, so a changed month or
  // day gives it away.
  if (absl::CivilDay cd(year, month, day); day < 1 || cd.month() != month || cd.day() != day)
    return out_of_range("day");
  if (hour > 23) return out_of_range("hour");
  if (minute > 59) return out_of_range("minute");
  // A leap second, :60, is refused here; CivilSecond would otherwise roll it into the next minute.
  if (second > 59) return out_of_range("second");
  absl::Time t = absl::FromCivil(absl::CivilSecond(year, month, day, hour, minute, second), absl::UTCTimeZone());
  // The fields are local to the offset, so 12:00:00+01:00 becomes 11:00:00Z.
  t -= absl::Seconds(offset);
  t += absl::Nanoseconds(nanos);
  return Time::FromAbsl(t);
}

}  // namespace corvane
