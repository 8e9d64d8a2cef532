// Command-line flags with the semantics of the system's command line:
// single-dash words (a double dash is accepted too), "-name value" or
// "-name=value", booleans set by their name alone or with "=", parsing stops
// at the first argument that is not a flag (or after "--"), and "-h" or
// "-help" print the flag help and yield kHelp. Errors are returned, after the
// error and the help were printed to the output, never by ending the process.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.h"
#include "core/error.h"

namespace corvane {

// "flag: help requested": returned by Parse after -h or -help.
extern const Error kHelp;

class FlagSet {
 public:
  // Parses text into the flag's destination; an error is reported as
  // "invalid value %q for flag -%s: %w".
  using Setter = std::function<Error(std::string_view)>;
  // The current value as text (for the "(default ...)" of the help).
  using Getter = std::function<std::string()>;

  FlagSet(std::string name, std::ostream* output) : name_(std::move(name)), out_(output) {}

  void Bool(bool* p, std::string name, std::string usage);
  void String(std::string* p, std::string name, std::string usage);
  void Int(int* p, std::string name, std::string usage);
  void Int64(int64_t* p, std::string name, std::string usage);
  void Float64(double* p, std::string name, std::string usage);
  void DurationVar(Duration* p, std::string name, std::string usage);
  // A flag of a custom type; type_name shows in the help ("value" if empty).
  void Var(Setter set, Getter get, std::string name, std::string usage, std::string type_name = "value");

  // Parses the arguments; on success Args() holds what follows the flags.
  Error Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the flag was given on the command line.
  bool Changed(std::string_view name) const;
  // The names of the flags given on the command line, in the order given
  // (a flag given twice appears twice).
  const std::vector<std::string>& Given() const { return changed_; }

  // Each flag, sorted by name: "  -name type\n    \tusage (default x)\n".
  void PrintDefaults() const;
  // Replaces the help printed on -h and on errors (default: "Usage of NAME:"
  // and PrintDefaults).
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  std::ostream& output() const { return *out_; }
  const std::string& name() const { return name_; }

 private:
  struct Flag {
    std::string name, usage, type_name, def_value, zero_value;
    bool is_bool = false;
    bool is_string = false;
    Setter set;
  };
  void Add(Flag f, const Getter& get, std::string zero);
  Error Fail(Error err);
  void Usage() const;

  std::string name_;
  std::ostream* out_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> changed_;
  std::vector<std::string> rest_;
  std::function<void()> usage_;
};

}  // namespace corvane
