// One key table per record, used in both directions.
//
// A record lists its keys once, in file order, with each key's omission rule:
//
//   struct PauseState {
//     Time Since, Until;
//     template <typename V, typename Self>
//     static void Keys(V& v, Self& r) {
//       v("since", r.Since);
//       v("until", r.Until, Omit::kEmpty);
//     }
//   };
//
// EncodeRecord walks the table with a writer and DecodeRecord with a lenient
// reader, so a key can never be written under one name and read under another.
// A member that is itself a record (or an optional record) is a nested object.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/error.h"
#include "core/json_reader.h"
#include "core/json_writer.h"

namespace corvane {

// When a key is left out of the written record. Readers treat every key the
// same: absent or null leaves the field as it is.
enum class Omit {
  kNever,   // always written; an absent optional is written null
  kEmpty,   // left out when 0, "", false, a zero instant, or an empty or absent list
  kAbsent,  // left out only when an optional has no value (present 0 or [] is written)
};

namespace json_record_internal {
struct Probe {
  template <typename T>
  void operator()(std::string_view, T&, Omit = Omit::kNever) {}
};
}  // namespace json_record_internal

template <typename T>
concept JsonRecord = requires(json_record_internal::Probe& p, T& r) { T::Keys(p, r); };

template <typename T>
struct IsOptionalRecord : std::false_type {};
template <JsonRecord T>
struct IsOptionalRecord<std::optional<T>> : std::true_type {};

template <JsonRecord R>
void WriteRecord(JsonWriter& w, const R& r);

// Writes each key of a table with its omission rule.
class RecordWriter {
 public:
  explicit RecordWriter(JsonWriter& w) : w_(w) {}

  template <typename T>
  void operator()(std::string_view key, const T& value, Omit omit = Omit::kNever) {
    if constexpr (JsonRecord<T>) {
      w_.Key(key);
      WriteRecord(w_, value);
    } else if constexpr (IsOptionalRecord<T>::value) {
      if (!value) {
        if (omit == Omit::kNever) {
          w_.Key(key);
          w_.Null();
        }
        return;
      }
      w_.Key(key);
      WriteRecord(w_, *value);
    } else if (omit == Omit::kEmpty) {
      w_.FieldOmitEmpty(key, value);
    } else if (omit == Omit::kAbsent) {
      if constexpr (requires { value.has_value(); }) {
        if (value) w_.Field(key, *value);
      } else {
        w_.Field(key, value);
      }
    } else {
      w_.Field(key, value);
    }
  }

 private:
  JsonWriter& w_;
};

template <JsonRecord R>
void WriteRecord(JsonWriter& w, const R& r) {
  RecordWriter v(w);
  w.BeginObject();
  R::Keys(v, r);
  w.EndObject();
}

// Reads each key of a table through JsonFields.
class RecordReader {
 public:
  explicit RecordReader(JsonFields& f) : f_(f) {}

  template <typename T>
  void operator()(std::string_view key, T& value, Omit = Omit::kNever) {
    if constexpr (JsonRecord<T>) {
      f_.Object(key, [&](JsonFields& sub) {
        RecordReader r(sub);
        T::Keys(r, value);
      });
    } else if constexpr (IsOptionalRecord<T>::value) {
      using Inner = typename T::value_type;
      f_.Object<Inner>(key, value, [](JsonFields& sub, Inner& inner) {
        RecordReader r(sub);
        Inner::Keys(r, inner);
      });
    } else {
      f_.Read(key, value);
    }
  }

 private:
  JsonFields& f_;
};

// The record as its file holds it: keys in table order, two-space
// indentation and a final newline (or compact, for request bodies).
template <JsonRecord R>
std::string EncodeRecord(const R& r, JsonWriter::Style style = JsonWriter::Style::kPretty) {
  JsonWriter w(style);
  WriteRecord(w, r);
  return w.Finish();
}

// Decodes one JSON object into r (fields not in the text keep their value);
// the first syntax or type error, naming the key.
template <JsonRecord R>
Error DecodeRecord(std::string_view text, R& r) {
  return JsonFields::Decode(text, [&](JsonFields& f) {
    RecordReader v(f);
    R::Keys(v, r);
  });
}

}  // namespace corvane
