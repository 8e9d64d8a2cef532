/*
 * Turns arbitrary text into a quoted form in which control characters and invalid bytes show as
 * escapes. The quoting functions walk the text one decoded UTF-8 sequence at a time and let a
 * range test decide what may appear raw. Full and shortened quoting share one loop that stops at a
 * character limit.
 */
#include "core/quote.h"

namespace corvane {

// Each failure leaves len at 1, so a caller that skips len bytes resumes at the next byte. Empty
// input gives 1 too, so callers must test for it before skipping. The bytes E2 82 AC build up 2,
// then 0x82, then 0x20AC.
char32_t DecodeRune(std::string_view s, size_t& len) {
  len = 1;
  if (s.empty()) return 0xFFFD;
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return b0;
  int n;
  char32_t r, min;
  // C0 and C1 could only start overlong forms, and F5 upward would pass U+10FFFF, so neither is
  // taken as a lead byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    r = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    r = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    r = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0xFFFD;
  }
  if (s.size() < static_cast<size_t>(n)) return 0xFFFD;
  for (int i = 1; i < n; i++) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (b & 0x3F);
  }
  // E0 80 AF decodes to 0x2F, below the 0x800 minimum for three bytes, and is refused as overlong.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
  len = static_cast<size_t>(n);
  return r;
}

bool IsPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Controls, the soft hyphen, line and paragraph separators, format
  // characters, surrogates, the private use areas and non-characters.
  if (r < 0xA0 || r == 0xAD) return false;
  if (r >= 0x2000 && r <= 0x200F) return r < 0x200B;  // spaces print, zero-width marks do not
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;
  if (r >= 0xFFF0 && r <= 0xFFFB) return false;
  // Catches the last two code points of a plane, such as U+FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE0000) return false;
  return r <= 0x10FFFF;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendQuoted(std::string& out, std::string_view s, size_t max_chars) {
  out.push_back('"');
  size_t count = 0;
  while (!s.empty() && count < max_chars) {
    // Counts input characters or invalid bytes, not output: a newline is one although it prints as
    // two.
    count++;
    size_t len;
    char32_t r = DecodeRune(s, len);
    auto b0 = static_cast<unsigned char>(s[0]);
    if (r == 0xFFFD && len == 1 && b0 >= 0x80) {
      out += "\\x";
      out.push_back(kHex[b0 >> 4]);
      out.push_back(kHex[b0 & 0xF]);
      s.remove_prefix(1);
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintRune(r)) {
      out.append(s.substr(0, len));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            out.push_back(kHex[(r >> 4) & 0xF]);
            out.push_back(kHex[r & 0xF]);
          } else if (r < 0x10000) {
            out += "\\u";
            for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 0xF]);
          } else {
            out += "\\U";
            for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 0xF]);
          }
      }
    }
    s.remove_prefix(len);
  }
  out.push_back('"');
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  // The largest size_t serves as no limit.
  AppendQuoted(out, s, static_cast<size_t>(-1));
  return out;
}

std::string QuoteUnprintable(std::string_view s) {
  for (std::string_view rest = s; !rest.empty();) {
    size_t len;
    const char32_t r = DecodeRune(rest, len);
    // Quotes all of s, not just the rest. A quote mark or backslash alone does not lead here, so
    // a"b stays as it is.
    if ((r == 0xFFFD && len == 1) || !IsPrintRune(r)) return Quote(s);
    rest.remove_prefix(len);
  }
  return std::string(s);
}

std::string QuotePrefix(std::string_view s, size_t max_chars) {
  std::string out;
  AppendQuoted(out, s, max_chars);
  return out;
}

}  // namespace corvane
