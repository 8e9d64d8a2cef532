/*
 * Turns text such as "fri 22:00-02:00" into weekly windows and answers, for an instant and a zone,
 * whether sharing is allowed and when that answer next flips. ParseSchedule trims each entry and
 * hands it to parseEntry, which fills a window from day names and clock times; Allows and
 * NextChange work on those windows. Intersect takes another path: it turns two schedules into
 * minute-of-week masks, ANDs them, writes the result as entries through MaskEntries and parses
 * these again. A schedule without windows means always, so allowing nothing needs the separate
 * never_ flag, which has to be tested before the windows.
 */
#include "control/schedule.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <string_view>

#include "core/quote.h"

namespace corvane::control {
namespace {

// Monday first, the order days are printed in.
constexpr std::array<std::string_view, 7> kDayNames = {"mon", "tue", "wed", "thu",
                                                      "fri", "sat", "sun"};

// Sunday = 0 ... Saturday = 6, or -1 for an unknown name.
int dayNumber(std::string_view name) {
  for (int i = 0; i < 7; i++) {
    // The table starts at Monday, so the index shifts by one: "mon" at 0 gives 1, and "sun" at 6
    // gives 7 % 7 = 0.
    if (kDayNames[i] == name) return (i + 1) % 7;
  }
  return -1;
}

int sundayFirst(absl::Weekday wd) {
  // absl numbers Monday = 0 ... Sunday = 6.
  return (static_cast<int>(wd) + 1) % 7;
}

// White space in the Unicode sense, so a no-break space separates fields the
// same way a plain space does.
bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length of the white-space rune at the front of s, or 0.
size_t spaceAt(std::string_view s) {
  size_t len = 0;
  char32_t r = DecodeRune(s, len);
  return (!s.empty() && isSpaceRune(r)) ? len : 0;
}

std::string_view trimSpace(std::string_view s) {
  while (size_t n = spaceAt(s)) s.remove_prefix(n);
  // Walk forward to find where the trailing white space begins; runes are
  // only decodable from their first byte.
  size_t keep = 0;
  // For "a b " keep becomes 1 after the a, 3 after the b, and stays 3 over the last space, so
  // inner white space survives.
  for (size_t i = 0; i < s.size();) {
    size_t n = spaceAt(s.substr(i));
    if (n == 0) {
      size_t len = 0;
      DecodeRune(s.substr(i), len);
      i += len;
      keep = i;
    } else {
      i += n;
    }
  }
  return s.substr(0, keep);
}

// The fields are views into s, so the text behind s has to outlive them.
std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, begin = std::string_view::npos;
  while (i < s.size()) {
    if (size_t n = spaceAt(s.substr(i))) {
      // begin is npos while no field is open, so a run of white space adds no empty fields.
      if (begin != std::string_view::npos) out.push_back(s.substr(begin, i - begin));
      begin = std::string_view::npos;
      i += n;
      continue;
    }
    if (begin == std::string_view::npos) begin = i;
    size_t len = 0;
    DecodeRune(s.substr(i), len);
    i += len;
  }
  if (begin != std::string_view::npos) out.push_back(s.substr(begin));
  return out;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Empty pieces are kept: "mon,,tue" gives "mon", "" and "tue", which lets parseDays refuse a stray
// comma as an unknown day.
std::vector<std::string_view> splitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

Error unknownDay(std::string_view name) {
  return Errorf("unknown day {} (use mon, tue, wed, thu, fri, sat, sun or daily)", Quote(name));
}

// Days are only switched on here, so repeated or overlapping items do no harm. On an error days
// may be partly filled, and the caller has to drop it.
Error parseDays(std::string_view s, std::array<bool, 7>& days) {
  if (s == "daily" || s == "*") {
    days.fill(true);
    return {};
  }
  for (std::string_view item : splitAll(s, ',')) {
    size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      int d = dayNumber(item);
      if (d < 0) return unknownDay(item);
      days[d] = true;
      continue;
    }
    // The item is cut at its first dash, so "mon-wed-fri" leaves "wed-fri" as the second name and
    // is refused.
    std::string_view a = item.substr(0, dash), b = item.substr(dash + 1);
    int from = dayNumber(a);
    if (from < 0) return unknownDay(a);
    int to = dayNumber(b);
    if (to < 0) return unknownDay(b);
    // The day is set before the end test and the step wraps at 7: "mon-mon" is one day, and
    // "fri-mon" visits 5, 6, 0 and 1.
    for (int d = from;; d = (d + 1) % 7) {
      days[d] = true;
      if (d == to) break;
    }
  }
  return {};
}

// Decimal integer with an optional sign, as the system's number reading
// accepts it.
bool readInt(std::string_view s, int& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // v stays small because parseClock lets at most two characters through; longer text would need
    // an overflow check.
    v = v * 10 + (c - '0');
  }
  out = neg ? -v : v;
  return true;
}

// Gives minutes after midnight: "9:30" is 570 and "24:00" is 1440. Without a colon the minute part
// is empty and fails the length test.
Result<int> parseClock(std::string_view s) {
  size_t colon = s.find(':');
  std::string_view hour = s.substr(0, colon);
  std::string_view minute = colon == std::string_view::npos ? std::string_view() : s.substr(colon + 1);
  if (hour.empty() || hour.size() > 2 || minute.size() != 2) {
    return Errorf("time {} must be HH:MM", Quote(s));
  }
  int h = 0, m = 0;
  if (!readInt(hour, h) || !readInt(minute, m) || h < 0 || h > 24 || m < 0 || m > 59 ||
      (h == 24 && m != 0)) {
    return Errorf("time {} is not a valid HH:MM between 00:00 and 24:00", Quote(s));
  }
  return h * 60 + m;
}

Error parseEntry(std::string_view entry, window& w) {
  // f holds views into lower, so lower has to live as long as they are used. Only this copy loses
  // its capitals; the caller stores the entry as it was written.
  std::string lower = lowerASCII(entry);
  std::vector<std::string_view> f = splitFields(lower);
  if (f.size() != 2) {
    return Error::New(R"(want "DAYS HH:MM-HH:MM", for example "mon-fri 18:00-23:00")");
  }
  if (Error err = parseDays(f[0], w.days)) return err;
  std::string_view hours = f[1];
  size_t dash = hours.find('-');
  if (dash == std::string_view::npos) return Errorf("hours {} must be HH:MM-HH:MM", Quote(hours));
  std::string_view startText = hours.substr(0, dash);
  Result<int> start = parseClock(startText);
  if (!start.ok()) return start.error();
  // 24:00 is valid as an end, but a start has to stay within 0-1439.
  if (*start == kMinutesPerDay) return Error::New("a window cannot start at 24:00");
  Result<int> end = parseClock(hours.substr(dash + 1));
  if (!end.ok()) return end.error();
  // windowAllows reads an end that is not above the start as running past midnight, so equal times
  // would silently cover 24 hours.
  if (*end == *start) {
    return Errorf("start and end are both {}; use 00:00-24:00 for the whole day", startText);
  }
  w.start = *start;
  w.end = *end;
  return {};
}

bool windowAllows(const window& w, int wd, int m) {
  // The day before wd, with Sunday (0) going back to Saturday (6).
  int prev = (wd + 6) % 7;
  if (w.start < w.end) return w.days[wd] && w.start <= m && m < w.end;
  // The part after midnight belongs to the day the window started on. With "fri 22:00-02:00",
  // Saturday 01:00 is m = 60, and it is allowed because days[5] is set and 60 < 120.
  return (w.days[wd] && m >= w.start) || (w.days[prev] && m < w.end);
}

}  // namespace

Time WallClockInstant(const absl::CivilSecond& ct, const absl::TimeZone& zone) {
  absl::TimeZone::TimeInfo ti = zone.At(ct);
  switch (ti.kind) {
    case absl::TimeZone::TimeInfo::SKIPPED:
      // For a skipped time, pre would lie past the jump: 02:30 in a gap from 02:00 to 03:00
      // becomes 03:30. trans is the jump itself, where the clock reads 03:00.
      return Time::FromAbsl(ti.trans);
    case absl::TimeZone::TimeInfo::REPEATED:
    case absl::TimeZone::TimeInfo::UNIQUE:
      break;
  }
  return Time::FromAbsl(ti.pre);
}

Schedule Schedule::NeverSchedule() {
  Schedule s;
  s.never_ = true;
  return s;
}

Result<Schedule> ParseSchedule(const std::vector<std::string>& entries) {
  Schedule s;
  for (const std::string& raw : entries) {
    std::string_view entry = trimSpace(raw);
    // A list holding nothing but blank entries therefore gives the schedule that is always
    // allowed.
    if (entry.empty()) continue;
    // A fresh window for each entry, since parseDays does not clear days set earlier.
    window w;
    if (Error err = parseEntry(entry, w)) return Errorf("schedule {}: {}", Quote(entry), err);
    s.windows_.push_back(w);
    s.src_.emplace_back(entry);
  }
  return s;
}

std::string Schedule::String() const {
  if (never_) return "never";
  if (windows_.empty()) return "always";
  return fmt::format("{}", fmt::join(src_, "; "));
}

std::vector<std::string> Schedule::Entries() const {
  if (never_) return {"never"};
  return src_;
}

bool Schedule::Allows(Time t, const absl::TimeZone& zone) const {
  if (never_) return false;
  if (windows_.empty()) return true;
  // Seconds are dropped and the end is exclusive, so 22:59:59 is still inside 18:00-23:00 while
  // 23:00:00 is not.
  absl::CivilMinute cm = absl::ToCivilMinute(t.ToAbsl(), zone);
  int wd = sundayFirst(absl::GetWeekday(cm));
  int m = cm.hour() * 60 + cm.minute();
  return std::any_of(windows_.begin(), windows_.end(),
                     [&](const window& w) { return windowAllows(w, wd, m); });
}

Time Schedule::NextChange(Time t, const absl::TimeZone& zone) const {
  if (never_ || windows_.empty()) return Time();
  bool a = Allows(t, zone);
  absl::CivilDay date = absl::ToCivilDay(t.ToAbsl(), zone);

  // Window boundaries on the nine days from today. A boundary the clock
  // repeats is crossed twice, one it skips is crossed at the jump, and a jump
  // back can cross a boundary by itself, so the zone's transitions are
  // candidates too: between two candidates the answer cannot change.
  std::vector<Time> cands;
  auto add = [&](Time c) {
    // Boundaries from earlier today, and t itself, are left out because the result has to lie
    // after t.
    if (c > t) cands.push_back(c);
  };
  for (int i = 0; i <= 8; i++) {
    absl::CivilMinute midnight(date + i);
    for (const window& w : windows_) {
      // Both times are placed on each date, whatever days the window names. Surplus candidates are
      // harmless, since the Allows test at the end discards those that change nothing. An end of
      // 1440 lands on the next midnight.
      for (int minute : {w.start, w.end}) {
        absl::CivilSecond boundary(midnight + minute);
        add(WallClockInstant(boundary, zone));
        absl::TimeZone::TimeInfo ti = zone.At(boundary);
        if (ti.kind == absl::TimeZone::TimeInfo::REPEATED) add(Time::FromAbsl(ti.post));
      }
    }
  }
  Time horizon = WallClockInstant(absl::CivilSecond(date + 9), zone);
  absl::Time cur = t.ToAbsl();
  absl::TimeZone::CivilTransition tr;
  while (zone.NextTransition(cur, &tr)) {
    // The transition is reported in civil times; looking up the one it leads to gives the instant
    // of the change.
    absl::Time at = zone.At(tr.to).trans;
    // Stops at the horizon, and also if a lookup fails to move forward, which would otherwise loop
    // forever.
    if (at <= cur || Time::FromAbsl(at) > horizon) break;
    add(Time::FromAbsl(at));
    cur = at;
  }

  // Candidates were gathered by day, window and transition, so they need sorting before the first
  // one that flips the answer is the earliest.
  std::sort(cands.begin(), cands.end());
  for (Time c : cands) {
    if (Allows(c, zone) != a) return c;
  }
  return Time();
}

WeekMask Schedule::mask() const {
  WeekMask m;
  if (never_) return m;
  if (windows_.empty()) return m.set();
  for (const window& w : windows_) {
    // A window from 22:00 to 02:00 has length 120 - 1320 + 1440 = 240.
    int length = w.end - w.start + (w.end <= w.start ? kMinutesPerDay : 0);
    for (int d = 0; d < 7; d++) {
      if (!w.days[d]) continue;
      // The modulo carries Saturday night into Sunday: day 6 at 22:00 is minute 9960, and 120
      // minutes later the index is 10080 % 10080 = 0.
      for (int k = 0; k < length; k++) m.set((d * kMinutesPerDay + w.start + k) % kMinutesPerWeek);
    }
  }
  return m;
}

Schedule Schedule::Intersect(const Schedule& other) const {
  if (never_ || other.never_) return NeverSchedule();
  // Returning the other side as it is keeps its entries as written; the mask route rewrites them
  // in canonical form.
  if (Always()) return other;
  if (other.Always()) return *this;
  WeekMask both = mask() & other.mask();
  // An empty mask gives no entries, and parsing an empty list would mean always allowed, the
  // opposite of this result.
  if (both.none()) return NeverSchedule();
  Result<Schedule> s = ParseSchedule(MaskEntries(both));
  // Canonical entries always parse; a failure would be a fault in MaskEntries.
  assert(s.ok());
  return s.ok() ? *s : NeverSchedule();
}

std::string ClockRange(int start, int end) {
  return fmt::format("{:02d}:{:02d}-{:02d}:{:02d}", start / 60, start % 60, end / 60, end % 60);
}

std::string DayNamesOf(const std::vector<int>& days) {
  std::vector<int> mondayFirst;
  // Sunday 0 becomes 13 % 7 = 6 and Monday 1 becomes 14 % 7 = 0. Adding 13 rather than 6 keeps
  // negative input in range too: -1 gives 5, Saturday.
  for (int d : days) mondayFirst.push_back(((d % 7) + 13) % 7);
  std::sort(mondayFirst.begin(), mondayFirst.end());
  mondayFirst.erase(std::unique(mondayFirst.begin(), mondayFirst.end()), mondayFirst.end());
  if (mondayFirst.size() == 7) return "daily";
  std::vector<std::string> parts;
  for (size_t i = 0; i < mondayFirst.size();) {
    size_t j = i;
    while (j + 1 < mondayFirst.size() && mondayFirst[j + 1] == mondayFirst[j] + 1) j++;
    // A dash is used from three days in a row; two are listed, as in "sat,sun". Runs do not wrap
    // round the week, so Sunday to Wednesday prints as "mon-wed,sun".
    if (j - i >= 2) {
      parts.push_back(fmt::format("{}-{}", kDayNames[mondayFirst[i]], kDayNames[mondayFirst[j]]));
    } else {
      for (size_t k = i; k <= j; k++) parts.emplace_back(kDayNames[mondayFirst[k]]);
    }
    i = j + 1;
  }
  return fmt::format("{}", fmt::join(parts, ","));
}

std::vector<std::string> MaskEntries(const WeekMask& mask) {
  std::array<std::vector<std::pair<int, int>>, 7> runs;
  std::array<std::string, 7> keys;
  for (int d = 0; d < 7; d++) {
    std::vector<std::string> texts;
    for (int m = 0; m < kMinutesPerDay;) {
      if (!mask[d * kMinutesPerDay + m]) {
        m++;
        continue;
      }
      int start = m;
      while (m < kMinutesPerDay && mask[d * kMinutesPerDay + m]) m++;
      runs[d].emplace_back(start, m);
      texts.push_back(ClockRange(start, m));
    }
    // The joined ranges serve as the key for comparing days; a day with no allowed minute has an
    // empty key and is left out below.
    keys[d] = fmt::format("{}", fmt::join(texts, " "));
  }

  // Groups of days sharing a key, ordered by their first day, Monday first.
  std::vector<std::vector<int>> groups;
  std::vector<std::string> groupKeys;
  for (int i = 0; i < 7; i++) {
    int d = (i + 1) % 7;
    if (keys[d].empty()) continue;
    auto it = std::find(groupKeys.begin(), groupKeys.end(), keys[d]);
    if (it == groupKeys.end()) {
      groupKeys.push_back(keys[d]);
      groups.push_back({d});
    } else {
      groups[it - groupKeys.begin()].push_back(d);
    }
  }

  std::vector<std::string> out;
  for (const std::vector<int>& g : groups) {
    std::string days = DayNamesOf(g);
    // Days in a group have identical runs, so those of the first stand for all. A window "fri
    // 22:00-02:00" comes out as "fri 22:00-24:00" and "sat 00:00-02:00".
    for (auto [start, end] : runs[g.front()]) out.push_back(days + " " + ClockRange(start, end));
  }
  return out;
}

}  // namespace corvane::control
