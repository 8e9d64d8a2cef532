/*
 * Parses version texts strictly, orders them and tells releases from development builds.
 * ParseVersion cuts the text at its first "-" into core and pre-release and refuses it unless both
 * parts pass their checks, so Compare can order parsed versions without validating them again.
 * IsRelease, Newer and SameVersion take raw text, parse it themselves and answer false when it
 * does not parse. The helpers pass string_view pieces that point into the caller's text; only the
 * pre-release is copied, into the finished Version.
 */
#include "update/version.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include "core/quote.h"

namespace corvane::update {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }
bool isIdentChar(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

// Keeps empty pieces and returns at least one: "a..b" gives "a", "", "b", and "" gives one empty
// piece. ParseVersion relies on this to refuse empty fields and identifiers. The pieces live only
// as long as the text behind s.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

// A core field: decimal digits without a leading zero (a lone "0" is fine),
// within int64.
std::optional<int64_t> coreNumber(std::string_view s) {
  // The empty test is needed because all_of is true for an empty range; the digit test keeps out a
  // "-", which from_chars would accept.
  if (s.empty() || !std::all_of(s.begin(), s.end(), isDigit)) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A pre-release identifier read as an integer: an optional sign and digits
// within int64 (identifiers may hold "-", so "-1" reads as -1).
std::optional<int64_t> identNumber(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit)) return std::nullopt;
  int64_t v = 0;
  // from_chars reads a leading "-" but not a "+", so only the plus is skipped. s[0] exists because
  // digits is not empty here.
  const char* begin = s[0] == '+' ? s.data() + 1 : s.data();
  auto [end, ec] = std::from_chars(begin, s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The first differing pair decides: "rc.2" is below "rc.10" because 2 < 10. Numbers compare by
// value, so "rc.01" and "rc.1" come out equal although the texts differ.
int comparePre(std::string_view a, std::string_view b) {
  std::vector<std::string_view> as = split(a, '.'), bs = split(b, '.');
  for (size_t i = 0; i < as.size() && i < bs.size(); ++i) {
    std::optional<int64_t> an = identNumber(as[i]), bn = identNumber(bs[i]);
    if (an && bn) {
      if (*an != *bn) return *an < *bn ? -1 : 1;
    } else if (an || bn) {
      return an ? -1 : 1;
    } else if (int c = as[i].compare(bs[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  if (as.size() == bs.size()) return 0;
  return as.size() < bs.size() ? -1 : 1;
}

// (^|\.)\d{14}-[0-9a-f]{12}$: a version derived from an unreleased commit
// (a 14-digit timestamp and 12 hexadecimal digits of the commit).
bool endsWithCommitTimestamp(std::string_view pre) {
  constexpr size_t kLen = 14 + 1 + 12;
  if (pre.size() < kLen) return false;
  std::string_view tail = pre.substr(pre.size() - kLen);
  if (pre.size() > kLen && pre[pre.size() - kLen - 1] != '.') return false;
  return std::all_of(tail.begin(), tail.begin() + 14, isDigit) && tail[14] == '-' &&
         std::all_of(tail.begin() + 15, tail.end(), isLowerHex);
}

// (^|-)\d+-g[0-9a-f]{4,}$: a version described from the nearest tag (a
// count of commits since it and "g" with the abbreviated commit).
bool endsWithTagDescription(std::string_view pre) {
  // Scans backwards. In "3-g1a2b3c4" the hexadecimal run stops after the "g", which is no
  // hexadecimal digit; then "g", "-" and the count "3" are matched in turn.
  size_t hex = pre.size();
  while (hex > 0 && isLowerHex(pre[hex - 1])) --hex;
  if (pre.size() - hex < 4 || hex < 2 || pre[hex - 1] != 'g' || pre[hex - 2] != '-') return false;
  size_t countEnd = hex - 2, count = countEnd;
  while (count > 0 && isDigit(pre[count - 1])) --count;
  if (count == countEnd) return false;
  return count == 0 || pre[count - 1] == '-';
}

}  // namespace

int Version::Compare(const Version& o) const {
  for (auto [x, y] : {std::pair{Major, o.Major}, {Minor, o.Minor}, {Patch, o.Patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  if (Pre == o.Pre) return 0;
  // The empty cases must be settled before comparePre, which would see "" as one empty word, sort
  // it below "rc" and put 1.2.0 under 1.2.0-rc.
  if (Pre.empty()) return 1;
  if (o.Pre.empty()) return -1;
  return comparePre(Pre, o.Pre);
}

Result<Version> ParseVersion(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  std::string_view core = text, pre;
  const size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
  }
  std::vector<std::string_view> fields = split(core, '.');
  Version v;
  std::optional<int64_t> nums[3];
  // With more or fewer than three fields nums stays empty, and the next check refuses the text.
  if (fields.size() == 3) {
    for (size_t i = 0; i < 3; ++i) nums[i] = coreNumber(fields[i]);
  }
  if (!nums[0] || !nums[1] || !nums[2]) return Errorf("version {} is not MAJOR.MINOR.PATCH", Quote(text));
  v.Major = *nums[0];
  v.Minor = *nums[1];
  v.Patch = *nums[2];
  // Tests dash and not pre, so that "1.2.3-" reaches the loop and is refused for its one empty
  // identifier.
  if (dash != std::string_view::npos) {
    for (std::string_view id : split(pre, '.')) {
      if (id.empty() || !std::all_of(id.begin(), id.end(), isIdentChar)) {
        return Errorf("version {} has an invalid pre-release", Quote(text));
      }
    }
    v.Pre = std::string(pre);
  }
  return v;
}

bool IsRelease(std::string_view text) {
  auto v = ParseVersion(text);
  if (!v.ok()) return false;
  const std::string& pre = v->Pre;
  return pre.find("dirty") == std::string::npos && !endsWithCommitTimestamp(pre) && !endsWithTagDescription(pre);
}

// False also covers text that does not parse, so a false result does not mean that b is the same
// or later.
bool Newer(std::string_view a, std::string_view b) {
  auto va = ParseVersion(a), vb = ParseVersion(b);
  return va.ok() && vb.ok() && va->Compare(*vb) > 0;
}

bool SameVersion(std::string_view a, std::string_view b) {
  auto va = ParseVersion(a), vb = ParseVersion(b);
  return va.ok() && vb.ok() && va->Compare(*vb) == 0;
}

}  // namespace corvane::update
