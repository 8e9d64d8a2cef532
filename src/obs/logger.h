// The structured logger: records with a time, a level, a message and
// attributes, rendered as text lines (key=value) or JSON lines.
//
// Levels are integers: DEBUG -4, INFO 0, WARN 4, ERROR 8; a level between two
// names prints as the lower name with an offset (INFO+2). Each record reaches
// the writer in one call, so records from many threads never mix.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "core/instant.h"
#include "core/result.h"

namespace corvane::obs {

using Level = int;
inline constexpr Level kLevelDebug = -4;
inline constexpr Level kLevelInfo = 0;
inline constexpr Level kLevelWarn = 4;
inline constexpr Level kLevelError = 8;

// "debug", "info", "warn", "error" in any letter case, optionally followed by
// a signed decimal offset ("warn-4", "info+2").
Result<Level> ParseLevel(std::string_view s);
// "INFO", "INFO+2", "DEBUG-2", "ERROR+1".
std::string LevelString(Level l);

// An attribute value. Durations print as duration text (nanoseconds in JSON),
// instants as RFC 3339, errors as their text.
using Value = std::variant<std::string, int64_t, uint64_t, double, bool, Duration, Time, Error>;

struct Attr {
  std::string key;
  Value value;

  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  Attr(std::string k, float v) : key(std::move(k)), value(static_cast<double>(v)) {}
  Attr(std::string k, Time v) : key(std::move(k)), value(v) {}
  Attr(std::string k, Error v) : key(std::move(k)), value(std::move(v)) {}
  template <typename Rep, typename Period>
  Attr(std::string k, std::chrono::duration<Rep, Period> d)
      : key(std::move(k)), value(std::chrono::duration_cast<Duration>(d)) {}
  template <typename T>
    requires std::is_integral_v<T>
  Attr(std::string k, T v) : key(std::move(k)) {
    if constexpr (std::is_signed_v<T>)
      value = static_cast<int64_t>(v);
    else
      value = static_cast<uint64_t>(v);
  }
};

struct Record {
  Time time;
  Level level = kLevelInfo;
  std::string msg;
  std::vector<Attr> attrs;
};

// Where rendered records go: called once per record, from any thread.
using Writer = std::function<void(std::string_view)>;

// Decides which records pass and renders them.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level l) const = 0;
  virtual void Handle(const Record& r) = 0;
};

std::shared_ptr<Handler> NewTextHandler(Writer w, Level min);
std::shared_ptr<Handler> NewJSONHandler(Writer w, Level min);

// A value in its plain form, strings and errors unquoted.
std::string PlainText(const Value& v);

// A value as the text format writes it: strings and errors in double quotes
// with escapes when empty or holding a space, '=', '"' or a character that
// does not print (the service log's " key=value"), so a value cannot end the
// line or pass for another attribute.
std::string TextValue(const Value& v);

// The record forms on their own (used by handlers and by the service log).
std::string RenderText(const Record& r);
std::string RenderJSON(const Record& r);

class Logger {
 public:
  // A logger that drops everything.
  Logger();
  explicit Logger(std::shared_ptr<Handler> h, Clock clock = Now);

  bool Enabled(Level l) const { return handler_->Enabled(l); }
  void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Log(Level l, std::string_view msg, std::vector<Attr> attrs) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(kLevelDebug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(kLevelInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(kLevelWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(kLevelError, msg, attrs); }

  // A logger that adds attrs before each record's own.
  Logger With(std::initializer_list<Attr> attrs) const;

  const std::shared_ptr<Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<Handler> handler_;
  Clock clock_;
  std::vector<Attr> with_;
};

// Builds the process logger: level grammar as ParseLevel ("log level: %w" on
// failure), format "text" or "json" exactly ("unknown log format %q (want text
// or json)" otherwise).
Result<Logger> NewLogger(Writer w, std::string_view level, std::string_view format);

// A writer onto a file descriptor: one write(2) per record (retried on a
// short write); errors are dropped, as a logger has nowhere to report them.
// On Windows fd is a C runtime descriptor (2 for the standard error): a
// console is written as UTF-16 text, whatever its code page; a file or a
// pipe gets the bytes as they are, line ends untranslated.
Writer FdWriter(int fd);

// Logs a recurring problem once per distinct error text, and again only when
// the text changes or after Clear (the problem went away).
class RepeatGuard {
 public:
  // True when `text` differs from the last one seen; remembers it.
  bool First(const std::string& text);
  void Clear();

 private:
  std::mutex mu_;
  std::string last_;
  bool has_ = false;
};

}  // namespace corvane::obs
