/*
 * Turns log calls into rendered lines and hands each line to a writer. A Logger asks its handler
 * whether the level passes, puts its own attributes before those of the call and passes the record
 * on. The handler renders it as text or JSON, then locks for the write alone. Loggers derived
 * through With share their parent's handler, and with it the lock and the writer.
 */
#include "obs/logger.h"

#include <absl/strings/ascii.h>
#include <absl/time/time.h>

#include <charconv>
#include <cmath>

#include "core/json_writer.h"
#include "core/quote.h"

namespace corvane::obs {

// Splits at the first sign and adds the offset to the named level: "warn-4" gives the name "warn"
// and the digits "4", so 4 - 4 = 0, which is the info level.
Result<Level> ParseLevel(std::string_view s) {
  auto fail = [&](const corvane::Error& cause) { return Errorf("level string {}: {}", Quote(s), cause); };
  std::string_view name = s;
  int offset = 0;
  if (size_t i = s.find_first_of("+-"); i != std::string_view::npos) {
    name = s.substr(0, i);
    std::string_view num = s.substr(i);
    std::string_view digits = num.substr(1);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), offset);
    // from_chars stops at the first character it cannot use, so the end check is what refuses
    // "info+2x". A number too large for int is refused through ec.
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) {
      return fail(corvane::Error::New(fmt::format("parsing {}: invalid syntax", Quote(num))));
    }
    if (num[0] == '-') offset = -offset;
  }
  std::string upper = absl::AsciiStrToUpper(std::string(name));
  Level base;
  if (upper == "DEBUG") {
    base = kLevelDebug;
  } else if (upper == "INFO") {
    base = kLevelInfo;
  } else if (upper == "WARN") {
    base = kLevelWarn;
  } else if (upper == "ERROR") {
    base = kLevelError;
  } else {
    return fail(corvane::Error::New("unknown name"));
  }
  return base + offset;
}

// Counts from the highest named level not above l, except that levels below DEBUG count down from
// it: 2 gives INFO+2, 10 gives ERROR+2 and -6 gives DEBUG-2.
std::string LevelString(Level l) {
  auto str = [](const char* base, int val) {
    if (val == 0) return std::string(base);
    return fmt::format("{}{:+d}", base, val);
  };
  if (l < kLevelInfo) return str("DEBUG", l - kLevelDebug);
  if (l < kLevelWarn) return str("INFO", l - kLevelInfo);
  if (l < kLevelError) return str("WARN", l - kLevelWarn);
  return str("ERROR", l - kLevelError);
}

namespace {

// Text values are quoted when empty or when they hold a space, '=', '"' or a
// character that does not print.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20) return true;
      s.remove_prefix(1);
      continue;
    }
    size_t len;
    char32_t r = DecodeRune(s, len);
    // Besides the replacement character, the listed code points are spaces and line separators
    // outside ASCII. Unquoted, they would blur where a value ends just as a plain space does.
    if (r == 0xFFFD || r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
        r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000 || !IsPrintRune(r))
      return true;
    s.remove_prefix(len);
  }
  return false;
}

void AppendTextString(std::string& out, std::string_view s) {
  if (NeedsQuoting(s))
    out += Quote(s);
  else
    out += s;
}

// The shortest %g form of a float in the text format: the shortest digits,
// in exponent form (two exponent digits at least) when the decimal exponent
// is below -4 or 6 and above, plain otherwise.
std::string FormatFloatText(double v) {
  // NaN and the infinities have to leave here, since their to_chars text has no exponent for the
  // code below to find.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char sci[64];
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view s(sci, static_cast<size_t>(res.ptr - sci));
  size_t e = s.find('e');
  int exp = 0;
  // from_chars takes a minus sign but not a plus, so a plus is stepped over.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  // 1500000 has exponent 6 and prints as 1.5e+06; 250000 has exponent 5 and stays plain.
  if (exp < -4 || exp >= 6) {
    std::string out(s.substr(0, e));
    out += exp < 0 ? "e-" : "e+";
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  return FormatJsonFloat(v);
}

// Appends to the caller's string, which must outlive the visitor. Only strings and errors go
// through quoting; a nil error prints as a bare <nil>.
struct TextVisitor {
  std::string& out;
  void operator()(const std::string& s) const { AppendTextString(out, s); }
  void operator()(int64_t v) const { out += std::to_string(v); }
  void operator()(uint64_t v) const { out += std::to_string(v); }
  void operator()(double v) const { out += FormatFloatText(v); }
  void operator()(bool v) const { out += v ? "true" : "false"; }
  void operator()(Duration d) const { out += FormatDuration(d); }
  void operator()(const Time& t) const { out += FormatRFC3339Millis(t, absl::LocalTimeZone()); }
  void operator()(const corvane::Error& e) const { AppendTextString(out, e ? e.Message() : "<nil>"); }
};

// Keeps numbers and booleans as JSON types instead of strings, and writes a nil error as null,
// where the text form has <nil>.
struct JsonVisitor {
  JsonWriter& w;
  void operator()(const std::string& s) const { w.String(s); }
  void operator()(int64_t v) const { w.Int(v); }
  void operator()(uint64_t v) const { w.Uint(v); }
  void operator()(double v) const { w.Float(v); }
  void operator()(bool v) const { w.Bool(v); }
  void operator()(Duration d) const { w.Int(d.count()); }
  void operator()(const Time& t) const { w.String(FormatRFC3339(t, absl::LocalTimeZone())); }
  void operator()(const corvane::Error& e) const {
    if (e)
      w.String(e.Message());
    else
      w.Null();
  }
};

}  // namespace

std::string PlainText(const Value& v) {
  // Strings and errors are taken out first because TextVisitor would quote them. The other types
  // share that visitor, so they read the same here and in TextValue.
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* e = std::get_if<corvane::Error>(&v)) return *e ? e->Message() : "<nil>";
  std::string out;
  std::visit(TextVisitor{out}, v);
  return out;
}

std::string TextValue(const Value& v) {
  std::string out;
  std::visit(TextVisitor{out}, v);
  return out;
}

std::string RenderText(const Record& r) {
  std::string out;
  out.reserve(128);
  out += "time=";
  out += FormatRFC3339Millis(r.time, absl::LocalTimeZone());
  out += " level=";
  out += LevelString(r.level);
  out += " msg=";
  // A line break in the message forces quoting, which keeps the record on one line. Keys below get
  // the same treatment, so a key with a space cannot look like two attributes.
  AppendTextString(out, r.msg);
  for (const Attr& a : r.attrs) {
    out.push_back(' ');
    AppendTextString(out, a.key);
    out.push_back('=');
    std::visit(TextVisitor{out}, a.value);
  }
  out.push_back('\n');
  return out;
}

std::string RenderJSON(const Record& r) {
  JsonWriter w(JsonWriter::Style::kCompact);
  w.BeginObject();
  w.Field("time", FormatRFC3339(r.time, absl::LocalTimeZone()));
  w.Field("level", LevelString(r.level));
  w.Field("msg", r.msg);
  // Attributes land in the same object as time, level and msg, not in a nested one.
  for (const Attr& a : r.attrs) {
    w.Key(a.key);
    std::visit(JsonVisitor{w}, a.value);
  }
  w.EndObject();
  std::string out = w.Finish();
  out.push_back('\n');
  return out;
}

namespace {

class FormatHandler final : public Handler {
 public:
  FormatHandler(Writer w, Level min, bool json) : w_(std::move(w)), min_(min), json_(json) {}
  bool Enabled(Level l) const override { return l >= min_; }
  void Handle(const Record& r) override {
    // Rendering touches only the record and constant members, so it stays outside the lock and a
    // long record does not hold up other threads' writes.
    std::string line = json_ ? RenderJSON(r) : RenderText(r);
    // The writer sees whole records, one call each; the lock keeps their
    // order the order in which they were handled.
    std::lock_guard lock(mu_);
    w_(line);
  }

 private:
  Writer w_;
  Level min_;
  bool json_;
  // Held while w_ runs and not recursive: a writer that logs through this same handler would
  // deadlock.
  std::mutex mu_;
};

// Refuses every level, so a Logger returns before it reads the clock or builds a record. It also
// gives a default Logger a real handler, which spares Log a null check.
class DiscardHandler final : public Handler {
 public:
  bool Enabled(Level) const override { return false; }
  void Handle(const Record&) override {}
};

}  // namespace

std::shared_ptr<Handler> NewTextHandler(Writer w, Level min) {
  return std::make_shared<FormatHandler>(std::move(w), min, false);
}
std::shared_ptr<Handler> NewJSONHandler(Writer w, Level min) {
  return std::make_shared<FormatHandler>(std::move(w), min, true);
}

Logger::Logger() : handler_(std::make_shared<DiscardHandler>()), clock_(Now) {}
// h must not be null, as Enabled and Log call through it unchecked.
Logger::Logger(std::shared_ptr<Handler> h, Clock clock) : handler_(std::move(h)), clock_(std::move(clock)) {}

void Logger::Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const {
  // Checked before the attributes are copied into a vector, so a dropped record skips that cost.
  // The overload checks again because it can be called directly.
  if (!handler_->Enabled(l)) return;
  Log(l, msg, std::vector<Attr>(attrs));
}

void Logger::Log(Level l, std::string_view msg, std::vector<Attr> attrs) const {
  if (!handler_->Enabled(l)) return;
  Record r;
  r.time = clock_();
  r.level = l;
  r.msg = std::string(msg);
  if (with_.empty()) {
    r.attrs = std::move(attrs);
  } else {
    // with_ is copied, as this logger will need it for later records; the call's own attributes
    // can be moved.
    r.attrs = with_;
    r.attrs.insert(r.attrs.end(), std::make_move_iterator(attrs.begin()), std::make_move_iterator(attrs.end()));
  }
  handler_->Handle(r);
}

// Works on a copy, so the original logger keeps its attributes. Chained calls add in order: With
// a, then With b, puts a before b in each record.
Logger Logger::With(std::initializer_list<Attr> attrs) const {
  Logger l = *this;
  l.with_.insert(l.with_.end(), attrs.begin(), attrs.end());
  return l;
}

Result<Logger> NewLogger(Writer w, std::string_view level, std::string_view format) {
  // The level is parsed first, so when both arguments are bad the error names the level.
  auto lvl = ParseLevel(level);
  if (!lvl.ok()) return Wrap(lvl.error(), "log level");
  if (format == "json") return Logger(NewJSONHandler(std::move(w), *lvl));
  if (format == "text") return Logger(NewTextHandler(std::move(w), *lvl));
  return Errorf("unknown log format {} (want text or json)", Quote(format));
}

bool RepeatGuard::First(const std::string& text) {
  std::lock_guard lock(mu_);
  // Only the latest text is remembered: the sequence a, a, b, a returns true, false, true, true.
  // has_ tells "nothing seen yet" from an empty text, so a first empty text still counts as new.
  if (has_ && last_ == text) return false;
  last_ = text;
  has_ = true;
  return true;
}

void RepeatGuard::Clear() {
  std::lock_guard lock(mu_);
  has_ = false;
  last_.clear();
}

}  // namespace corvane::obs
