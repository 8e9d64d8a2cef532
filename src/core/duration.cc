/*
 * Converts between nanosecond counts and duration text in both directions. Formatting fills a
 * fixed buffer from its end towards its start, so the smallest unit is written first and the index
 * w marks the first character used. Parsing consumes the view from the front, one number and unit
 * per pass, and adds up an unsigned magnitude. Both directions keep the sign apart from that
 * magnitude, so the most negative count needs no special case.
 */
#include "core/duration.h"

#include <cstdint>
#include <limits>

#include "core/quote.h"

namespace corvane {

namespace {

// Writes the fraction of v with prec digits into buf ending at w, omitting
// trailing zeros (and the point when all are zero); returns v / 10^prec.
uint64_t FmtFrac(char* buf, int& w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    // Once a nonzero digit is seen, later zeros are kept: 1050 with prec 3 writes ".05" and
    // returns 1.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void FmtInt(char* buf, int& w, uint64_t v) {
  // The loop below writes nothing for zero, which would lose the 0 in "5m0s".
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[40];
  int w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating as unsigned is defined even for the smallest int64_t, where -n would overflow.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1'000'000'000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000ULL) {
      buf[--w] = 'n';
    } else if (u < 1'000'000ULL) {
      prec = 3;
      buf[--w] = '\xB5';  // "µ" is C2 B5 in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    // For 1500000 ns, prec is 6: the fraction gives ".5", 1 is left, and the text is "1.5ms".
    u = FmtFrac(buf, w, u, prec);
    FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = FmtFrac(buf, w, u, 9);
    FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

namespace {

// The magnitude of the smallest int64_t, one more than the largest positive count; only a negative
// result may reach it.
constexpr uint64_t kLimit = uint64_t{1} << 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

uint64_t UnitValue(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000ULL;
  if (u == "m") return 60'000'000'000ULL;
  if (u == "h") return 3'600'000'000'000ULL;
  return 0;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Errorf("time: invalid duration {}", Quote(orig)); };
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); i++) {
      // Checked before multiplying, so that v * 10 plus a digit cannot wrap.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i != 0;
    s.remove_prefix(i);
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      i = 0;
      for (; i < s.size() && IsDigit(s[i]); i++) {
        // Digits beyond the range are consumed but ignored; f and scale stop together, so only
        // precision is lost.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i != 0;
      s.remove_prefix(i);
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    i = 0;
    // The unit runs to the next digit or point, so a sign inside the text joins it: "1h-30m" fails
    // on unit "h-".
    for (; i < s.size(); i++) {
      if (s[i] == '.' || IsDigit(s[i])) break;
    }
    if (i == 0) return Errorf("time: missing unit in duration {}", Quote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitValue(u);
    if (unit == 0) return Errorf("time: unknown unit {} in duration {}", Quote(u), Quote(orig));
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, adding 1.8e12 ns to 3.6e12; anything below a nanosecond
      // is truncated.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  // Negated while unsigned, so a magnitude of exactly kLimit becomes the smallest count.
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

}  // namespace corvane
