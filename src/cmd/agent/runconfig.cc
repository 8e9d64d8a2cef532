/*
 * Builds the agent's run configuration from flags and an optional JSON file, checks it and writes
 * it back. When a file is named the flags are parsed twice, first to find the file and then over
 * its values, so that a given flag wins. Loading is strict about keys and types and resolves
 * relative paths against the file's directory, but it leaves the bounds on caps, the schedule's
 * syntax and the stream count to separate checks that the caller runs afterwards. Helpers at the
 * end give the default directories for each operating system.
 */
#include "cmd/agent/runconfig.h"

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "control/limits.h"
#include "control/schedule.h"
#include "core/file.h"
#include "core/json_writer.h"
#include "core/quote.h"

namespace corvane::agentcmd {

namespace {

// Returns at least one entry and keeps empty ones for ParseSchedule to judge: "a; ;b" gives "a",
// "" and "b", and an empty text gives one empty entry.
std::vector<std::string> SplitSchedule(std::string_view v) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t semi = v.find(';', start);
    std::string_view piece = v.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    size_t b = piece.find_first_not_of(" \t\r\n"), e = piece.find_last_not_of(" \t\r\n");
    // A piece of blanks only has b at npos, which must be tested first, as substr throws when the
    // start lies past the end.
    out.emplace_back(b == std::string_view::npos ? std::string_view() : piece.substr(b, e - b + 1));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return out;
}

// The reverse of SplitSchedule for trimmed, non-empty entries without a ";" of their own: "a" and
// "b" become "a; b", which splits back into the same two.
std::string JoinSchedule(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += "; ";
    out += e;
  }
  return out;
}

}  // namespace

// The flag set keeps pointers into c, so c must stay in place and outlive it. No defaults are
// passed here: parseRunFlags relies on a flag that is not given leaving the field as it was.
void bindFlags(FlagSet& fs, RunConfig& c) {
  fs.String(&c.ConfigFile, "config", "JSON file with these settings; flags override it");
  fs.String(&c.Server, "server", "edge address, host:port (required)");
  fs.String(&c.ServerName, "server-name", "TLS name of the edge (default: host from -server)");
  fs.String(&c.CAFile, "ca", "PEM file of the CA that signs edge certificates (required unless -insecure)");
  fs.Bool(&c.Insecure, "insecure", "skip edge certificate checks (development only)");
  fs.String(&c.StateDir, "state-dir",
            "directory holding the device identity from \"agent pair\" (default: per-OS location)");
  fs.String(&c.ControlDir, "control-dir",
            "directory where the desktop app writes pause and limits files and reads the status (default: none, "
            "the state directory)");
  fs.String(&c.PairAPI, "pair-api",
            "pairing API base URL for pairing requests from the desktop app while the service waits to be paired");
  fs.String(&c.PairAPICAFile, "pair-api-ca",
            "PEM CA to trust for the pairing API instead of the system roots (development)");
  fs.String(&c.TokenFile, "token-file",
            "PoC only: file holding a static agent token, used when the device is not paired (or set "
            "CORVANE_AGENT_TOKEN)");
  fs.String(&c.DeviceID, "device-id", "PoC only: device ID to announce with the token");
  fs.Int(&c.MaxStreams, "max-streams", "maximum concurrent connections");
  fs.Float64(&c.MaxMbps, "max-mbps", "bandwidth cap in megabits per second, 0 = unlimited");
  fs.DurationVar(&c.DialTimeout, "dial-timeout", "timeout for connecting to a destination");
  fs.DurationVar(&c.IdleTimeout, "idle-timeout", "close a connection after this long without traffic");
  fs.Float64(&c.MonthlyGB, "monthly-gb", "stop sharing after this many GB per month (both directions), 0 = no cap");
  fs.Int(&c.MonthlyResetDay, "monthly-reset-day", "day of the month (1-28) the monthly count restarts (default 1)");
  fs.Var(
      [&c](std::string_view v) -> Error {
        std::vector<std::string> entries = SplitSchedule(v);
        // Parsed only as a check, before anything is stored, so a bad value leaves the old
        // schedule. A good one replaces the whole list, including windows from the configuration
        // file.
        auto s = control::ParseSchedule(entries);
        if (!s.ok()) return s.error();
        c.Schedule = std::move(entries);
        return {};
      },
      [&c] { return JoinSchedule(c.Schedule); }, "schedule",
      "share only in these local-time windows, separated by \";\", e.g. \"mon-fri 18:00-23:00; sat,sun "
      "08:00-24:00\" (default: always)");
  fs.String(&c.UpdateURL, "update-url", "HTTPS URL of the signed update manifest; empty disables updates");
  fs.String(&c.UpdateChannel, "update-channel", "update channel the manifest must be for");
  fs.String(&c.UpdateCAFile, "update-ca",
            "PEM CA to trust for the update server instead of the system roots (development)");
  fs.DurationVar(&c.UpdateInterval, "update-interval",
                 "how often a service checks for updates and installs them, 0 = only \"agent update apply\"");
  fs.String(&c.LogLevel, "log-level", "debug, info, warn or error");
  fs.String(&c.LogFormat, "log-format", "text or json");
  fs.String(&c.MetricsFile, "metrics-file",
            "write Prometheus metrics to this file periodically (the agent never opens a port)");
  fs.DurationVar(&c.MetricsInterval, "metrics-interval", "how often -metrics-file is rewritten");
}

// With max_streams 100 in the file and -max-streams 50 among the arguments, the first pass finds
// the file, loading sets 100 and the second pass sets 50.
Result<RunConfig> parseRunFlags(const std::string& name, const std::vector<std::string>& args, std::ostream& output) {
  RunConfig cfg;
  {
    FlagSet fs(name, &output);
    bindFlags(fs, cfg);
    // A bad flag ends the run here, before the configuration file is opened.
    if (Error err = fs.Parse(args)) return err;
  }
  if (cfg.ConfigFile.empty()) return cfg;
  auto loaded = loadRunConfig(cfg.ConfigFile);
  if (!loaded.ok()) return loaded.error();
  RunConfig out = std::move(*loaded);
  FlagSet fs(name, &output);
  bindFlags(fs, out);
  if (Error err = fs.Parse(args)) return err;
  return out;
}

namespace {

using nlohmann::json;

// Gives the kind used in error texts; signed, unsigned and floating numbers all fall to the
// default.
const char* JsonKind(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::null: return "null";
    default: return "number";
  }
}

Error TypeError(const json& v, const std::string& key, const char* want) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", JsonKind(v), Quote(key), want);
}

// The end of the first JSON value in text (just past it), found by tracking
// strings and nesting; npos when the text ends inside it.
size_t EndOfFirstValue(std::string_view text) {
  // A text that is empty or all blanks holds no value and counts as ending too early.
  size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return std::string_view::npos;
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); i++) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that an escaped quote does not end the string.
        i++;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      depth++;
    } else if (c == '}' || c == ']') {
      // Brackets are counted without matching their kinds, which is left to the parser. In
      // {"a":"}"} x the brace inside the string is passed over and the result is 9, just past the
      // outer brace.
      if (--depth <= 0) return i + 1;
    } else if (depth == 0 && (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',')) {
      return i;  // a bare scalar at the top
    }
  }
  // A bare number such as 42 may end with the text; brackets still open mean the value was cut
  // short.
  return depth == 0 ? text.size() : std::string_view::npos;
}

// Sets only the fields the object names and stops at the first error. Fields set before that keep
// their new values, so the caller must drop c on failure, as loadRunConfig does.
Error DecodeInto(const json& obj, RunConfig& c) {
  if (!obj.is_object()) return Errorf("json: cannot unmarshal {} into a configuration object", JsonKind(obj));
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    const json& v = it.value();
    auto str = [&](std::string& out) -> Error {
      // For these helpers null means not set: the field keeps the value it had.
      if (v.is_null()) return {};
      if (!v.is_string()) return TypeError(v, k, "string");
      out = v.get<std::string>();
      return {};
    };
    auto integer = [&](int& out) -> Error {
      if (v.is_null()) return {};
      // The parser treats 10.0 and 1e2 as floating numbers, so both are refused here even though
      // their values are whole.
      if (!v.is_number_integer()) return TypeError(v, k, "int");
      auto n = v.get<int64_t>();
      // The value is read as 64 bits and checked before the cast, so 3000000000 is an error and
      // not a wrapped negative number.
      if (n < INT32_MIN || n > INT32_MAX) return TypeError(v, k, "int");
      out = static_cast<int>(n);
      return {};
    };
    auto number = [&](double& out) -> Error {
      if (v.is_null()) return {};
      // Whole numbers count as well, so a cap can be written as 5 or 5.0.
      if (!v.is_number()) return TypeError(v, k, "float");
      out = v.get<double>();
      return {};
    };
    auto duration = [&](Duration& out) -> Error {
      if (v.is_null()) return {};
      if (!v.is_string()) return Error::New("duration must be a string such as \"30s\"");
      auto d = ParseDuration(v.get<std::string>());
      if (!d.ok()) return d.error();
      out = *d;
      return {};
    };
    Error err;
    if (k == "server") err = str(c.Server);
    else if (k == "server_name") err = str(c.ServerName);
    else if (k == "ca_file") err = str(c.CAFile);
    else if (k == "state_dir") err = str(c.StateDir);
    else if (k == "control_dir") err = str(c.ControlDir);
    else if (k == "pair_api") err = str(c.PairAPI);
    else if (k == "pair_api_ca_file") err = str(c.PairAPICAFile);
    else if (k == "token_file") err = str(c.TokenFile);
    else if (k == "device_id") err = str(c.DeviceID);
    else if (k == "max_streams") err = integer(c.MaxStreams);
    else if (k == "max_mbps") err = number(c.MaxMbps);
    else if (k == "dial_timeout") err = duration(c.DialTimeout);
    else if (k == "idle_timeout") err = duration(c.IdleTimeout);
    else if (k == "monthly_gb") err = number(c.MonthlyGB);
    else if (k == "monthly_reset_day") err = integer(c.MonthlyResetDay);
    else if (k == "schedule") {
      // Unlike the other fields, a null schedule empties the list.
      if (v.is_null()) {
        c.Schedule.clear();
      } else if (!v.is_array()) {
        err = TypeError(v, k, "[]string");
      } else {
        std::vector<std::string> entries;
        for (const auto& e : v) {
          if (!e.is_string()) {
            err = TypeError(e, k, "string");
            break;
          }
          entries.push_back(e.get<std::string>());
        }
        // Stored only when every entry is a string. The windows themselves are not parsed here; a
        // malformed one is reported by limits().
        if (!err) c.Schedule = std::move(entries);
      }
    } else if (k == "update_url") err = str(c.UpdateURL);
    else if (k == "update_channel") err = str(c.UpdateChannel);
    else if (k == "update_interval") err = duration(c.UpdateInterval);
    else if (k == "update_ca_file") err = str(c.UpdateCAFile);
    else if (k == "log_level") err = str(c.LogLevel);
    else if (k == "log_format") err = str(c.LogFormat);
    else if (k == "metrics_file") err = str(c.MetricsFile);
    else if (k == "metrics_interval") err = duration(c.MetricsInterval);
    else err = Errorf("json: unknown field {}", Quote(k));
    // An unknown key ends up here too, so a misspelled setting fails the load instead of being
    // silently ignored.
    if (err) return err;
  }
  return {};
}

}  // namespace

Result<RunConfig> loadRunConfig(const std::string& path) {
  auto read = ReadRegularFile(path, kMaxConfigFileSize);
  if (!read.ok()) return Wrap(read.error(), "read config");
  const std::string& text = *read;
  RunConfig c;
  size_t end = EndOfFirstValue(text);
  // Only the first value goes to the parser, so that trailing text gets an error of its own.
  // Without an end the whole text is parsed, and the npos in end later selects the message about
  // unexpected end of input.
  std::string_view first = end == std::string_view::npos ? std::string_view(text) : std::string_view(text).substr(0, end);
  // The false turns exceptions off: bad input comes back as a discarded value, tested next.
  json obj = json::parse(first, nullptr, false);
  if (obj.is_discarded()) {
    return Errorf("config {}: {}", path, Error::New(end == std::string_view::npos
                                                        ? "unexpected end of JSON input"
                                                        : "invalid JSON"));
  }
  if (Error err = DecodeInto(obj, c)) return Errorf("config {}: {}", path, err);
  if (end != std::string_view::npos) {
    std::string_view rest = std::string_view(text).substr(end);
    size_t next = rest.find_first_not_of(" \t\r\n");
    if (next != std::string_view::npos && rest[next] != ']' && rest[next] != '}') {
      return Errorf("config {}: unexpected data after the JSON object", path);
    }
  }
  // Paths in the file are relative to the file and not to the working directory, which may differ
  // for a service: in /etc/corvane/run.json, "ca.pem" means /etc/corvane/ca.pem. Relative paths
  // given as flags are set after this and stay as typed.
  std::filesystem::path base = std::filesystem::path(path).parent_path();
  for (std::string* p : {&c.CAFile, &c.StateDir, &c.ControlDir, &c.TokenFile, &c.MetricsFile, &c.UpdateCAFile,
                          &c.PairAPICAFile}) {
    // An empty path must stay empty, since joining it would turn "not set" into the
    // configuration's own directory.
    if (!p->empty() && std::filesystem::path(*p).is_relative()) *p = (base / *p).lexically_normal().string();
  }
  c.ConfigFile = path;
  return c;
}

// The keys must match those DecodeInto accepts, because an unknown one makes the next load fail; a
// new setting belongs in both. ConfigFile and Insecure have no key there and are left out. A field
// omitted here takes its RunConfig default on reload.
std::string encodeRunConfig(const RunConfig& c) {
  JsonWriter w;
  w.BeginObject();
  w.FieldOmitEmpty("server", c.Server);
  w.FieldOmitEmpty("server_name", c.ServerName);
  w.FieldOmitEmpty("ca_file", c.CAFile);
  w.FieldOmitEmpty("state_dir", c.StateDir);
  w.FieldOmitEmpty("control_dir", c.ControlDir);
  w.FieldOmitEmpty("pair_api", c.PairAPI);
  w.FieldOmitEmpty("pair_api_ca_file", c.PairAPICAFile);
  w.FieldOmitEmpty("token_file", c.TokenFile);
  w.FieldOmitEmpty("device_id", c.DeviceID);
  w.FieldOmitEmpty("max_streams", c.MaxStreams);
  w.FieldOmitEmpty("max_mbps", c.MaxMbps);
  // Durations are written as text because DecodeInto refuses a bare number for them.
  if (c.DialTimeout.count() != 0) w.Field("dial_timeout", FormatDuration(c.DialTimeout));
  if (c.IdleTimeout.count() != 0) w.Field("idle_timeout", FormatDuration(c.IdleTimeout));
  w.FieldOmitEmpty("monthly_gb", c.MonthlyGB);
  w.FieldOmitEmpty("monthly_reset_day", c.MonthlyResetDay);
  w.FieldOmitEmpty("schedule", c.Schedule);
  w.FieldOmitEmpty("update_url", c.UpdateURL);
  w.FieldOmitEmpty("update_channel", c.UpdateChannel);
  w.Field("update_interval", FormatDuration(c.UpdateInterval));  // a stored 0 must survive a reload
  w.FieldOmitEmpty("update_ca_file", c.UpdateCAFile);
  w.FieldOmitEmpty("log_level", c.LogLevel);
  w.FieldOmitEmpty("log_format", c.LogFormat);
  w.FieldOmitEmpty("metrics_file", c.MetricsFile);
  if (c.MetricsInterval.count() != 0) w.Field("metrics_interval", FormatDuration(c.MetricsInterval));
  w.EndObject();
  return w.Finish();
}

Error writeRunConfig(const std::string& path, const RunConfig& c) {
  // The directory may be writable by others (a configuration kept in a
  // user's folder): the atomic writer's own temporary, created exclusively
  // and never through a link, keeps an administrator's install from writing
  // through a link planted there.
  const std::filesystem::path p(path);
  // The final true asks for a sync to disk, which the metrics file does without because it is soon
  // rewritten.
  return writeFileAtomic(p.parent_path().string(), p.filename().string(), encodeRunConfig(c), 0644, true);
}

namespace {

// NaN compares false with everything, so it is named first: unchecked it
// would pass every bound and silently mean no cap.
Error CheckCap(std::string_view key, double v, double max) {
  if (std::isnan(v)) return Errorf("{} must be a number", key);
  if (v < 0) return Errorf("{} must not be negative", key);
  // Positive infinity is stopped here as well, being greater than a finite max; zero passes all
  // three tests.
  if (v > max) return Errorf("{} must be at most {}", key, static_cast<int64_t>(max));
  return {};
}

}  // namespace

// The caps are checked before GBToBytes converts them, so the conversion works on a number within
// bounds. The first failure is returned and no partial limits come out.
Result<agent::Limits> RunConfig::limits() const {
  if (Error err = CheckCap("max_mbps", MaxMbps, kMaxRunMbps)) return err;
  if (Error err = CheckCap("monthly_gb", MonthlyGB, kMaxRunMonthlyGB)) return err;
  // Zero is let through as "not set", although the message names 1 as the lowest day. The upper
  // bound is 28 because every month has that day.
  if (MonthlyResetDay < 0 || MonthlyResetDay > 28) return Error::New("monthly_reset_day must be between 1 and 28");
  // Entries from the JSON file have not been parsed before this point, so their syntax errors
  // surface here.
  auto sched = control::ParseSchedule(Schedule);
  if (!sched.ok()) return sched.error();
  agent::Limits l;
  l.MonthlyBytes = control::GBToBytes(MonthlyGB);
  l.ResetDay = MonthlyResetDay;
  l.Schedule = std::move(*sched);
  return l;
}

// Does no checking of its own: call limits() first, as runAgent does, so that MaxMbps is known to
// be in range.
int64_t RunConfig::maxBytesPerSec() const { return control::MbpsToBytesPerSec(MaxMbps); }

Error checkStreamsFit(int maxStreams, uint64_t openFiles) {
  // Zero or a negative count is judged as the default number of streams, so leaving the setting
  // out does not skip the check.
  const uint64_t streams = static_cast<uint64_t>(maxStreams > 0 ? maxStreams : kDefaultMaxStreams);
  // The reserve comes on top of one file per stream. The sum is made in 64 bits, so the largest
  // int cannot overflow it, and a limit exactly equal to the sum is enough.
  const uint64_t needed = streams + kOpenFilesReserve;
  if (needed <= openFiles) return {};
  return Errorf("max_streams {} needs {} open files but this process may open only {}; lower max_streams or raise "
                "the open-files limit",
                streams, needed, openFiles);
}

namespace {

// A drive path (C:\x) or a network path (\\server\share): a ProgramData
// that is anything else would put the service's state wherever it runs.
bool absoluteWindowsPath(std::string_view p) {
  // The separator after the colon is required because "C:x" is relative to the current directory
  // of that drive. The cast is needed since isalpha is undefined for negative char values.
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) {
    return true;
  }
  return p.starts_with("\\\\");
}

}  // namespace

// On Windows and macOS the first two paths are the same directory, elsewhere they differ. Names
// are compared exactly, and anything but "windows" or "darwin" gets the paths at the end.
Paths pathsFor(const std::string& system) {
  if (system == "windows") {
    const char* pd = std::getenv("ProgramData");
    // An unset or relative ProgramData falls back to the usual location on drive C.
    std::string base = (pd && absoluteWindowsPath(pd)) ? pd : "C:\\ProgramData";
    std::string state = joinOS(base, "Corvane");
    // The suffix makes a sibling and not a subdirectory: C:\ProgramData\Corvane goes with
    // C:\ProgramData\Corvane-control.
    return {state, state, state + "-control"};
  }
  if (system == "darwin") {
    return {"/Library/Application Support/Corvane", "/Library/Application Support/Corvane",
            "/Library/Application Support/CorvaneControl"};
  }
  return {"/var/lib/corvane", "/etc/corvane", "/var/lib/corvane-control"};
}

// The separator follows from dir itself and not from the system this runs on, so Windows paths
// come out right anywhere: a dir containing a backslash is joined with one, and any other goes
// through std::filesystem.
std::string joinOS(const std::string& dir, const std::string& name) {
  if (dir.find('\\') != std::string::npos) return dir + "\\" + name;
  return (std::filesystem::path(dir) / name).string();
}

}  // namespace corvane::agentcmd
