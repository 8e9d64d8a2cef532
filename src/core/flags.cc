/*
 * Keeps a table of typed flags and parses an argument list against it. Each typed registration
 * captures the caller's pointer in two closures, one that reads the variable as text and one that
 * parses text into it, so the variable must live as long as Parse may run. Add runs the reader
 * once, which fixes the default shown in the help at its value on registration. Parse feeds the
 * flags' text to their setters and stops at the first error, which Fail prints with the help
 * before handing it back.
 */
#include "core/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/quote.h"

namespace corvane {

const Error kHelp = Error::New("flag: help requested");

namespace {

const Error kParse = Error::New("parse error");
const Error kRange = Error::New("value out of range");

// The sign is taken off first and the digits are read as an unsigned 64-bit magnitude, which is
// then checked against T. On failure *out keeps its old value.
template <typename T>
Error ParseInt(std::string_view s, T* out) {
  // Decimal, or 0x/0o/0b prefixed, with an optional sign, as the command line
  // has always taken numbers.
  bool neg = false;
  std::string_view d = s;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  int base = 10;
  if (d.size() > 2 && d[0] == '0' && (d[1] == 'x' || d[1] == 'X')) {
    base = 16;
    d.remove_prefix(2);
  } else if (d.size() > 2 && d[0] == '0' && (d[1] == 'b' || d[1] == 'B')) {
    base = 2;
    d.remove_prefix(2);
  } else if (d.size() > 2 && d[0] == '0' && (d[1] == 'o' || d[1] == 'O')) {
    base = 8;
    d.remove_prefix(2);
  } else if (d.size() > 1 && d[0] == '0') {
    // A bare leading zero also means octal, so 010 is 8 and 08 is a parse error. A lone 0 is too
    // short for this branch and stays decimal.
    base = 8;
    d.remove_prefix(1);
  }
  if (d.empty()) return kParse;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v, base);
  // Checked before the range, because from_chars consumes all matching digits even on overflow:
  // trailing junk is a parse error however large the number.
  if (p != d.data() + d.size()) return kParse;
  if (ec == std::errc::result_out_of_range) return kRange;
  if (ec != std::errc()) return kParse;
  using L = std::numeric_limits<T>;
  if (neg) {
    // The negative side reaches one further: for a 32-bit int, -2147483648 passes and 0 - v wraps
    // to exactly that value.
    if (v > static_cast<uint64_t>(L::max()) + 1) return kRange;
    *out = static_cast<T>(0 - v);
  } else {
    if (v > static_cast<uint64_t>(L::max())) return kRange;
    *out = static_cast<T>(v);
  }
  return {};
}

Error ParseBool(std::string_view s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    *out = true;
    return {};
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    *out = false;
    return {};
  }
  return kParse;
}

std::string FloatText(double v) {
  // The %v of a float: shortest digits, exponent form from 1e21.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

void FlagSet::Add(Flag f, const Getter& get, std::string zero) {
  f.def_value = get();
  f.zero_value = std::move(zero);
  std::string name = f.name;
  flags_[name] = std::move(f);
}

void FlagSet::Bool(bool* p, std::string name, std::string usage) {
  auto get = [p] { return std::string(*p ? "true" : "false"); };
  // With is_bool set, Parse does not take the next argument as the value; the empty type name
  // leaves the flag's name alone in the help.
  Flag f{std::move(name), std::move(usage), "", "", "", true, false,
         [p](std::string_view s) { return ParseBool(s, p); }};
  Add(std::move(f), get, "false");
}

void FlagSet::String(std::string* p, std::string name, std::string usage) {
  auto get = [p] { return *p; };
  Flag f{std::move(name), std::move(usage), "string", "", "", false, true, [p](std::string_view s) {
           *p = std::string(s);
           return Error();
         }};
  Add(std::move(f), get, "");
}

void FlagSet::Int(int* p, std::string name, std::string usage) {
  auto get = [p] { return std::to_string(*p); };
  Flag f{std::move(name), std::move(usage), "int", "", "", false, false,
         [p](std::string_view s) { return ParseInt(s, p); }};
  Add(std::move(f), get, "0");
}

void FlagSet::Int64(int64_t* p, std::string name, std::string usage) {
  auto get = [p] { return std::to_string(*p); };
  Flag f{std::move(name), std::move(usage), "int", "", "", false, false,
         [p](std::string_view s) { return ParseInt(s, p); }};
  Add(std::move(f), get, "0");
}

void FlagSet::Float64(double* p, std::string name, std::string usage) {
  auto get = [p] { return FloatText(*p); };
  Flag f{std::move(name), std::move(usage), "float", "", "", false, false, [p](std::string_view s) {
           std::string str(s);
           char* end = nullptr;
           // strtod sets errno on a range error but does not clear it on success, so a stale
           // ERANGE must be wiped first.
           errno = 0;
           double v = std::strtod(str.c_str(), &end);
           if (str.empty() || end != str.c_str() + str.size()) return kParse;
           // Only overflow is refused. Underflow may also set ERANGE, but its tiny or zero result
           // is kept, and a literal inf leaves errno at 0 and is accepted.
           if (errno == ERANGE && std::isinf(v)) return kRange;
           *p = v;
           return Error();
         }};
  Add(std::move(f), get, "0");
}

void FlagSet::DurationVar(Duration* p, std::string name, std::string usage) {
  auto get = [p] { return FormatDuration(*p); };
  Flag f{std::move(name), std::move(usage), "duration", "", "", false, false, [p](std::string_view s) {
           auto d = ParseDuration(s);
           if (!d.ok()) return kParse;
           *p = *d;
           return Error();
         }};
  Add(std::move(f), get, "0s");
}

void FlagSet::Var(Setter set, Getter get, std::string name, std::string usage, std::string type_name) {
  Flag f{std::move(name), std::move(usage), std::move(type_name), "", "", false, false, std::move(set)};
  Add(std::move(f), get, "");
}

bool FlagSet::Changed(std::string_view name) const {
  return std::find(changed_.begin(), changed_.end(), name) != changed_.end();
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, f] : flags_) {
    std::string b = "  -" + name;
    if (!f.type_name.empty()) b += " " + f.type_name;
    // Four characters means a one-letter flag without a type, such as "  -v", whose usage fits on
    // the same line after a tab.
    if (b.size() <= 4) {
      b += "\t";
    } else {
      b += "\n    \t";
    }
    std::string usage = f.usage;
    // The replacement is six characters long and itself starts with a newline; stepping over it
    // keeps find from matching that newline forever.
    for (size_t i = 0; (i = usage.find('\n', i)) != std::string::npos; i += 6) usage.replace(i, 1, "\n    \t");
    b += usage;
    if (f.def_value != f.zero_value) {
      b += f.is_string ? fmt::format(" (default {})", Quote(f.def_value)) : fmt::format(" (default {})", f.def_value);
    }
    *out_ << b << "\n";
  }
}

void FlagSet::Usage() const {
  if (usage_) {
    usage_();
    return;
  }
  if (name_.empty()) {
    *out_ << "Usage:\n";
  } else {
    *out_ << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

Error FlagSet::Fail(Error err) {
  *out_ << err.Message() << "\n";
  Usage();
  return err;
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        i++;
        break;
      }
    }
    std::string name = arg.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(Errorf("bad flag syntax: {}", arg));
    }
    bool has_value = false;
    std::string value;
    // Splits at the first "=": -o=a=b gives the value a=b, and -o= gives an empty value that still
    // counts as present.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Tested only after the table lookup fails, so a program can define its own h or help flag.
      if (name == "help" || name == "h") {
        Usage();
        return kHelp;
      }
      return Fail(Errorf("flag provided but not defined: -{}", name));
    }
    Flag& f = it->second;
    // For a boolean v, "-v false" sets true and leaves false as the first argument after the
    // flags.
    if (f.is_bool) {
      if (Error err = f.set(has_value ? value : "true")) {
        return Fail(Errorf("invalid boolean value {} for -{}: {}", Quote(value), name, err));
      }
    } else {
      if (!has_value) {
        if (i + 1 >= args.size()) return Fail(Errorf("flag needs an argument: -{}", name));
        // Taken as it stands, even with a leading dash: "-n -5" passes -5 to the setter.
        value = args[++i];
      }
      if (Error err = f.set(value)) {
        return Fail(Errorf("invalid value {} for flag -{}: {}", Quote(value), name, err));
      }
    }
    // Reached only after the setter succeeded; flags before a failing one keep their new values.
    changed_.push_back(name);
  }
  rest_.assign(args.begin() + static_cast<long>(i), args.end());
  return {};
}

}  // namespace corvane
