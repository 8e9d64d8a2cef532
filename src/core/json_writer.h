// A small JSON writer for the system's records.
//
// Keys come out in the order they are written, which is the order the records
// list them. Omission rules are the caller's: FieldOmitEmpty leaves a key out
// when its value is 0, "", false, null or empty; the plain Field always writes.
// Floats are the shortest text that reads back the same, in plain decimal for
// 1e-6 <= |x| < 1e21 and exponent form otherwise (1e-7, 1e+21). Pretty output
// uses two-space indentation and ends with one newline; compact output has no
// white space at all (request bodies).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.h"
#include "core/instant.h"

namespace corvane {

class JsonWriter {
 public:
  enum class Style { kPretty, kCompact };
  explicit JsonWriter(Style style = Style::kPretty) : pretty_(style == Style::kPretty) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view k);

  void String(std::string_view v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Float(double v);
  void Bool(bool v);
  void Null();
  // Already-encoded JSON text, inserted as one value.
  void Raw(std::string_view json);
  void Time(const corvane::Time& t) { String(FormatRFC3339(t)); }

  // Key plus value.
  template <typename T>
  void Field(std::string_view k, const T& v) {
    Key(k);
    Value(v);
  }
  // Left out when empty: 0, "", false, an empty or absent list, a zero time.
  template <typename T>
  void FieldOmitEmpty(std::string_view k, const T& v) {
    if (!IsEmpty(v)) Field(k, v);
  }

  // The finished text (pretty style ends with a newline).
  std::string Finish();

  void Value(std::string_view v) { String(v); }
  void Value(const std::string& v) { String(v); }
  void Value(const char* v) { String(v); }
  void Value(bool v) { Bool(v); }
  void Value(double v) { Float(v); }
  void Value(float v) { Float(static_cast<double>(v)); }
  void Value(const corvane::Time& t) { Time(t); }
  template <typename T>
    requires std::is_integral_v<T>
  void Value(T v) {
    if constexpr (std::is_signed_v<T>)
      Int(static_cast<int64_t>(v));
    else
      Uint(static_cast<uint64_t>(v));
  }
  template <typename T>
  void Value(const std::vector<T>& v) {
    BeginArray();
    for (const auto& e : v) Value(e);
    EndArray();
  }
  // An object whose keys come out sorted.
  template <typename T>
  void Value(const std::map<std::string, T>& m) {
    BeginObject();
    for (const auto& [k, v] : m) {
      Key(k);
      Value(v);
    }
    EndObject();
  }
  template <typename T, size_t N>
  void Value(const std::array<T, N>& v) {
    BeginArray();
    for (const auto& e : v) Value(e);
    EndArray();
  }
  // An absent list is null; a present empty one is [].
  template <typename T>
  void Value(const std::optional<T>& v) {
    if (v)
      Value(*v);
    else
      Null();
  }

  static bool IsEmpty(std::string_view v) { return v.empty(); }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
  static bool IsEmpty(const char* v) { return *v == '\0'; }
  static bool IsEmpty(bool v) { return !v; }
  static bool IsEmpty(double v) { return v == 0; }
  static bool IsEmpty(const corvane::Time& t) { return t.IsZero(); }
  template <typename T>
    requires std::is_integral_v<T>
  static bool IsEmpty(T v) {
    return v == 0;
  }
  template <typename T>
  static bool IsEmpty(const std::vector<T>& v) {
    return v.empty();
  }
  template <typename T, size_t N>
  static bool IsEmpty(const std::array<T, N>&) {
    return N == 0;
  }
  template <typename T>
  static bool IsEmpty(const std::map<std::string, T>& m) {
    return m.empty();
  }
  template <typename T>
  static bool IsEmpty(const std::optional<T>& v) {
    return !v || IsEmpty(*v);
  }

 private:
  void BeforeValue();
  void Newline();
  void Close(char c);

  bool pretty_;
  std::string out_;
  // One entry per open container: whether it has an element yet.
  std::vector<bool> has_elem_;
  bool after_key_ = false;
};

// The shortest text of a float as described above.
std::string FormatJsonFloat(double v);
// A JSON string literal with the escapes JSON needs; bytes that are not UTF-8
// become U+FFFD.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace corvane
