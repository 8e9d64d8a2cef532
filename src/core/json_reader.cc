/*
 * Turns JSON text into typed fields. The text is parsed into a tree, and a JsonFields view over
 * one object of it goes to a callback that asks for keys by type. Nested objects and list elements
 * get views of their own that share one error slot, so a failure at any depth stops the reads
 * after it. A view points into the tree and at that slot, both locals of Decode, so it must not
 * outlive the callback.
 */
#include "core/json_reader.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/quote.h"

namespace corvane {

namespace {

// The parser's messages end in "; last read: '<token>'", and the token can be
// most of the text (an unterminated string): cut it, so an error about
// someone else's file or answer stays short and shows nothing raw of it.
constexpr size_t kMaxTokenChars = 40;

// Takes the token between the marker and the final quote; a message without either comes back
// whole. A token of 100 plain letters shows as its first 40 in double quotes, then "…".
std::string BoundedParseMessage(std::string_view what) {
  constexpr std::string_view kLastRead = "; last read: '";
  const size_t pos = what.find(kLastRead);
  if (pos == std::string_view::npos || !what.ends_with('\'')) return std::string(what);
  std::string_view token = what.substr(pos + kLastRead.size());
  token.remove_suffix(1);
  std::string shown = QuotePrefix(token, kMaxTokenChars);
  // The two quoted forms differ only when the prefix was cut, so a token of 40 characters or fewer
  // gets no ellipsis.
  if (shown != Quote(token)) shown += "…";
  return std::string(what.substr(0, pos)) + "; last read: " + shown;
}

}  // namespace

Error ParseJSONValue(std::string_view text, nlohmann::json& out) {
  // The parser takes a NUL byte for the end of its input and would accept
  // whatever follows it; valid JSON never holds one, even inside a string.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return Errorf("invalid JSON: NUL byte at offset {}", nul);
  }
  // The library throws on bad input before the assignment happens, so out keeps its old value on
  // failure.
  try {
    out = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // "[json.exception.parse_error.101] parse error at ...": the bracketed
    // library tag says nothing to an owner.
    std::string_view what = e.what();
    if (auto pos = what.find("] "); what.starts_with("[json.exception.") && pos != std::string_view::npos) {
      what.remove_prefix(pos + 2);
    }
    return Errorf("invalid JSON: {}", BoundedParseMessage(what));
  }
  return {};
}

Error JsonFields::Decode(std::string_view text, const Fill& fill) {
  nlohmann::json root;
  if (Error err = ParseJSONValue(text, root)) return err;
  if (root.is_null()) return {};
  if (!root.is_object()) return Errorf("want a JSON object, got {}", root.type_name());
  Error err;
  JsonFields fields(&root, &err, "");
  // Writes straight into the caller's fields: those read before an error keep their new values.
  fill(fields);
  return err;
}

// An earlier error, a missing key and a null all give nullptr, so a reader can simply return and
// leave its target alone.
const nlohmann::json* JsonFields::Find(std::string_view key) const {
  if (*err_) return nullptr;
  auto it = obj_->find(std::string(key));
  if (it == obj_->end() || it->is_null()) return nullptr;
  return &*it;
}

// A nested prefix already ends in a dot: "accounts[1]." and "name" give "accounts[1].name".
std::string JsonFields::Name(std::string_view key) const { return prefix_ + std::string(key); }

// Overwrites the slot without looking. The first error survives because the readers here call this
// only after Find returned a value, which it does not do once an error is set.
void JsonFields::Fail(std::string_view key, std::string_view want, const nlohmann::json& got) {
  *err_ = Errorf("{}: want {}, got {}", Quote(Name(key)), want, got.type_name());
}

void JsonFields::Read(std::string_view key, std::string& out) {
  const nlohmann::json* v = Find(key);
  if (!v) return;
  if (!v->is_string()) return Fail(key, "a string", *v);
  out = v->get<std::string>();
}

void JsonFields::Read(std::string_view key, bool& out) {
  const nlohmann::json* v = Find(key);
  if (!v) return;
  if (!v->is_boolean()) return Fail(key, "true or false", *v);
  out = v->get<bool>();
}

void JsonFields::Read(std::string_view key, int64_t& out) {
  const nlohmann::json* v = Find(key);
  if (!v) return;
  // The library stores a parsed 5 as unsigned and -5 as signed, and is_number_integer is true for
  // both, so the unsigned test with its upper bound must come first. 9223372036854775808 is
  // refused, and so is 1.0, which is a float.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Fail(key, "a smaller integer", *v);
    out = static_cast<int64_t>(u);
  } else if (v->is_number_integer()) {
    out = v->get<int64_t>();
  } else {
    Fail(key, "an integer", *v);
  }
}

void JsonFields::Read(std::string_view key, int& out) {
  // Starting from out makes an absent key cast back to the value it had. With a 32-bit int,
  // 3000000000 passes the wide read but fails the range check.
  int64_t wide = out;
  Read(key, wide);
  if (*err_) return;
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    *err_ = Errorf("{}: integer {} out of range", Quote(Name(key)), wide);
    return;
  }
  out = static_cast<int>(wide);
}

void JsonFields::Read(std::string_view key, uint64_t& out) {
  const nlohmann::json* v = Find(key);
  if (!v) return;
  if (!v->is_number_unsigned()) return Fail(key, "a non-negative integer", *v);
  out = v->get<uint64_t>();
}

void JsonFields::Read(std::string_view key, double& out) {
  const nlohmann::json* v = Find(key);
  if (!v) return;
  if (!v->is_number()) return Fail(key, "a number", *v);
  double d = v->get<double>();
  if (!std::isfinite(d)) return Fail(key, "a finite number", *v);
  // The reader keeps no sign on a zero ("-0" reads as 0), so neither do we:
  // a record then reads back exactly as it was written.
  out = d == 0 ? 0.0 : d;
}

void JsonFields::Read(std::string_view key, Time& out) {
  const nlohmann::json* v = Find(key);
  if (!v) return;
  if (!v->is_string()) return Fail(key, "a time text", *v);
  auto t = ParseRFC3339(v->get_ref<const std::string&>());
  if (!t.ok()) {
    *err_ = Errorf("{}: {}", Quote(Name(key)), t.error());
    return;
  }
  out = *t;
}

void JsonFields::Read(std::string_view key, std::optional<double>& out) {
  // Without this test an absent key would set out to 0, since Read leaves d alone and reports no
  // error.
  if (!Present(key)) return;
  double d = 0;
  Read(key, d);
  if (!*err_) out = d;
}

void JsonFields::Read(std::string_view key, std::optional<int>& out) {
  if (!Present(key)) return;
  int i = 0;
  Read(key, i);
  if (!*err_) out = i;
}

void JsonFields::Read(std::string_view key, std::optional<std::vector<std::string>>& out) {
  const nlohmann::json* v = Find(key);
  if (!v) return;
  if (!v->is_array()) return Fail(key, "a list of strings", *v);
  // Filled aside, so a bad element leaves out untouched. An empty array still sets out, to an
  // empty list.
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const auto& e : *v) {
    if (!e.is_string()) return Fail(key, "a list of strings", e);
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
}

void JsonFields::Read(std::string_view key, std::map<std::string, Time>& out) {
  const nlohmann::json* v = Find(key);
  if (!v) return;
  if (!v->is_object()) return Fail(key, "an object", *v);
  std::map<std::string, Time> m;
  JsonFields sub(v, err_, Name(key) + ".");
  // A null member reads as nothing, so its key still enters the map with a default Time.
  for (const auto& [k, _] : v->items()) {
    Time t;
    sub.Read(k, t);
    if (*err_) return;
    m[k] = t;
  }
  out = std::move(m);
}

void JsonFields::Object(std::string_view key, const Fill& fill) {
  const nlohmann::json* v = Find(key);
  if (!v) return;
  if (!v->is_object()) return Fail(key, "an object", *v);
  JsonFields sub(v, err_, Name(key) + ".");
  fill(sub);
}

void JsonFields::List(std::string_view key, const Fill& fill) {
  const nlohmann::json* v = Find(key);
  if (!v) return;
  if (!v->is_array()) return Fail(key, "a list", *v);
  for (size_t i = 0; i < v->size() && !*err_; ++i) {
    const nlohmann::json& e = (*v)[i];
    const std::string name = Name(key) + "[" + std::to_string(i) + "]";
    // A null element is an error here, unlike a null under a key.
    if (!e.is_object()) {
      *err_ = Errorf("{}: want an object, got {}", Quote(name), e.type_name());
      return;
    }
    JsonFields sub(&e, err_, name + ".");
    fill(sub);
  }
}

void JsonFields::Members(std::string_view key,
                         const std::function<void(const std::string& name, JsonFields&)>& fill) {
  const nlohmann::json* v = Find(key);
  if (!v) return;
  if (!v->is_object()) return Fail(key, "an object", *v);
  // The default json type keeps members sorted by name, so fill sees them in that order, not the
  // text's.
  for (const auto& [name, e] : v->items()) {
    if (*err_) return;
    const std::string full = Name(key) + "." + name;
    if (!e.is_object()) {
      *err_ = Errorf("{}: want an object, got {}", Quote(full), e.type_name());
      return;
    }
    JsonFields sub(&e, err_, full + ".");
    fill(name, sub);
  }
}

}  // namespace corvane
