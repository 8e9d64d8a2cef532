// Lenient reading of JSON records, the counterpart of JsonWriter: unknown
// keys are ignored, an absent key or null leaves a field as it is, and a value
// of the wrong type is an error that names the key.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/instant.h"

namespace corvane {

// Parses text as one JSON value; a syntax error reads "invalid JSON: ...".
Error ParseJSONValue(std::string_view text, nlohmann::json& out);

// Reads the keys of one JSON object: unknown keys are ignored, an absent key
// or null leaves the field as it is, a value of the wrong type is an error
// naming the key. The first error is kept and later reads do nothing.
class JsonFields {
 public:
  using Fill = std::function<void(JsonFields&)>;

  // Parses text as one JSON value, which must be an object (null reads as an
  // object without keys), and lets fill read its keys. Returns the first
  // syntax or type error.
  static Error Decode(std::string_view text, const Fill& fill);

  void Read(std::string_view key, std::string& out);
  void Read(std::string_view key, bool& out);
  void Read(std::string_view key, int64_t& out);
  void Read(std::string_view key, int& out);
  void Read(std::string_view key, uint64_t& out);
  void Read(std::string_view key, double& out);
  void Read(std::string_view key, Time& out);
  // Absent or null leaves these empty; any other value sets them.
  void Read(std::string_view key, std::optional<double>& out);
  void Read(std::string_view key, std::optional<int>& out);
  void Read(std::string_view key, std::optional<std::vector<std::string>>& out);
  // An object whose values each read as one T (time texts, integers);
  // replaces out whole.
  template <typename T>
  void Read(std::string_view key, std::map<std::string, T>& out) {
    const nlohmann::json* v = ObjectValue(key);
    if (!v) return;
    std::map<std::string, T> m;
    JsonFields sub(v, err_, Name(key) + ".");
    for (const std::string& k : MemberNames(*v)) {
      T value{};
      sub.Read(k, value);
      if (*err_) return;
      m[k] = std::move(value);
    }
    out = std::move(m);
  }
  // A nested object.
  void Object(std::string_view key, const Fill& fill);
  // A list of objects: fill runs once per element, in order.
  void List(std::string_view key, const Fill& fill);
  // An object of objects: fill runs once per member, with its name.
  void Members(std::string_view key, const std::function<void(const std::string& name, JsonFields&)>& fill);
  // A nested object that may be absent: present and not null sets out.
  template <typename T>
  void Object(std::string_view key, std::optional<T>& out, const std::function<void(JsonFields&, T&)>& fill) {
    if (!Present(key)) return;
    T value{};
    Object(key, [&](JsonFields& f) { fill(f, value); });
    if (err_->ok()) out = std::move(value);
  }

 private:
  JsonFields(const nlohmann::json* obj, Error* err, std::string prefix)
      : obj_(obj), err_(err), prefix_(std::move(prefix)) {}
  // The value of key when present and not null, and no error yet.
  const nlohmann::json* Find(std::string_view key) const;
  bool Present(std::string_view key) const { return Find(key) != nullptr; }
  // The value of key when it is an object; none (and an error when it is
  // something else) otherwise.
  const nlohmann::json* ObjectValue(std::string_view key);
  static std::vector<std::string> MemberNames(const nlohmann::json& obj);
  void Fail(std::string_view key, std::string_view want, const nlohmann::json& got);
  std::string Name(std::string_view key) const;

  const nlohmann::json* obj_;
  Error* err_;
  std::string prefix_;
};

}  // namespace corvane
