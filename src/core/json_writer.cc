/*
 * Builds JSON text by appending to one string. A stack with one flag per open container, and a
 * flag for a pending key, decide where commas, line breaks and indentation go, so callers write no
 * separators. Inside an object each value must follow a Key, each Begin needs its matching End,
 * and Finish comes last; the asserts check only the nesting depth.
 */
#include "core/json_writer.h"

#include <cassert>
#include <charconv>
#include <cmath>

#include "core/quote.h"

namespace corvane {

// Takes the shortest round-trip digits from to_chars and lays them out anew: 1234.5 arrives as
// "1.2345e+03" and splits into digits "12345" and exp 3.
std::string FormatJsonFloat(double v) {
  if (std::isnan(v) || std::isinf(v)) return "null";  // JSON has no such numbers
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char sci[64];
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view s(sci, static_cast<size_t>(res.ptr - sci));
  // s is [-]d[.ddd]e(+|-)XX: split into sign, digits and exponent.
  bool neg = s[0] == '-';
  if (neg) s.remove_prefix(1);
  size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  // from_chars does not accept a leading plus, so it is skipped; a minus is left in.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  double a = std::fabs(v);
  std::string out = neg ? "-" : "";
  if (a < 1e-6 || a >= 1e21) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    out += std::to_string(exp < 0 ? -exp : exp);
    return out;
  }
  // Plain decimal: the point goes after digit number exp+1.
  int point = exp + 1;
  // 0.00123 has exp -3 and point -2, giving "0." + "00" + "123"; 1500 has digits "15" and point 4,
  // so two zeros follow; 12.5 has point 2 and is split there.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      s.remove_prefix(1);
      continue;
    }
    size_t len;
    char32_t r = DecodeRune(s, len);
    // Length 1 marks an invalid byte; a real U+FFFD in the text has length 3 and is copied as it
    // is.
    if (r == 0xFFFD && len == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(0, len));
    }
    s.remove_prefix(len);
  }
  out.push_back('"');
}

void JsonWriter::Newline() {
  if (!pretty_) return;
  out_.push_back('\n');
  out_.append(2 * has_elem_.size(), ' ');
}

// A value right after its key needs no separator; otherwise the container's flag tells whether a
// comma is due.
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_elem_.empty()) {
    if (has_elem_.back()) out_.push_back(',');
    has_elem_.back() = true;
    Newline();
  }
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  has_elem_.push_back(false);
}

void JsonWriter::Close(char c) {
  assert(!has_elem_.empty());
  bool had = has_elem_.back();
  // Popped before Newline so that the bracket lines up with the parent's indentation; an empty
  // container stays "{}" or "[]".
  has_elem_.pop_back();
  if (had) Newline();
  out_.push_back(c);
}

void JsonWriter::EndObject() { Close('}'); }

void JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  has_elem_.push_back(false);
}

void JsonWriter::EndArray() { Close(']'); }

void JsonWriter::Key(std::string_view k) {
  // The key takes the comma and line break for the whole pair; after_key_ then keeps its value
  // from adding another.
  BeforeValue();
  AppendJsonString(out_, k);
  out_.push_back(':');
  if (pretty_) out_.push_back(' ');
  after_key_ = true;
}

void JsonWriter::String(std::string_view v) {
  BeforeValue();
  AppendJsonString(out_, v);
}

void JsonWriter::Int(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
}

void JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
}

void JsonWriter::Float(double v) {
  BeforeValue();
  out_ += FormatJsonFloat(v);
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

void JsonWriter::Raw(std::string_view json) {
  // The text is neither checked nor re-indented.
  BeforeValue();
  out_ += json;
}

std::string JsonWriter::Finish() {
  assert(has_elem_.empty());
  if (pretty_) out_.push_back('\n');
  return std::move(out_);
}

}  // namespace corvane
