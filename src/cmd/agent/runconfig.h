// The run configuration: defaults, then agent.json, then the run flags.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "agent/limits.h"
#include "core/duration.h"
#include "core/flags.h"
#include "core/result.h"

namespace corvane::agentcmd {

// The stream limit when none is given (the engine's own default too).
inline constexpr int kDefaultMaxStreams = 300;
// The largest agent.json read: a configuration is a few hundred bytes.
inline constexpr size_t kMaxConfigFileSize = 1 << 20;
// The bandwidth and monthly caps stop far below the point where their byte
// counts would leave int64, and far above any real link or month.
inline constexpr double kMaxRunMbps = 1e9;
inline constexpr double kMaxRunMonthlyGB = 1e9;

struct RunConfig {
  std::string Server;
  std::string ServerName;
  std::string CAFile;
  std::string StateDir;
  std::string ControlDir;
  std::string PairAPI;
  std::string PairAPICAFile;  // PEM CA trusted for the pairing API instead of the system roots
  std::string TokenFile;
  std::string DeviceID;
  int MaxStreams = kDefaultMaxStreams;
  double MaxMbps = 0;
  Duration DialTimeout = std::chrono::seconds(10);
  Duration IdleTimeout = std::chrono::minutes(5);
  double MonthlyGB = 0;
  int MonthlyResetDay = 0;
  std::vector<std::string> Schedule;
  std::string UpdateURL;
  std::string UpdateChannel = "stable";
  Duration UpdateInterval = std::chrono::hours(6);
  std::string UpdateCAFile;
  std::string LogLevel = "info";
  std::string LogFormat = "text";
  std::string MetricsFile;
  Duration MetricsInterval = std::chrono::minutes(1);
  bool Insecure = false;   // never in the file
  std::string ConfigFile;  // never in the file

  // The Limits record of the engine: "max_mbps must be a number" (NaN),
  // "max_mbps must not be negative", "max_mbps must be at most 1000000000"
  // (and the same three for monthly_gb), "monthly_reset_day must be between
  // 1 and 28", or the schedule parser's error.
  Result<agent::Limits> limits() const;
  // MaxMbps in bytes per second; limits() has checked it.
  int64_t maxBytesPerSec() const;
};

// Each relayed stream holds one socket to its target; the tunnel, the files
// the agent reads and writes, the watcher and the event loop need a few more.
// A stream limit is served when it plus this reserve fits the open-files
// limit.
inline constexpr uint64_t kOpenFilesReserve = 64;

// Refuses a stream limit (0 or less: the default) that openFiles cannot
// serve: "max_streams N needs M open files but this process may open only
// L; lower max_streams or raise the open-files limit".
Error checkStreamsFit(int maxStreams, uint64_t openFiles);

// Binds the run flags with their help texts to cfg.
void bindFlags(FlagSet& fs, RunConfig& cfg);

// Defaults, then the file named by -config, then the flags. The flag help or
// a flag error goes to `output`; -h gives kHelp.
Result<RunConfig> parseRunFlags(const std::string& name, const std::vector<std::string>& args, std::ostream& output);

// Defaults overlaid with the file; unknown keys refused, relative paths
// resolved against the file's directory. Only a regular file of at most
// kMaxConfigFileSize bytes is read ("read config: open PATH: not a regular
// file").
Result<RunConfig> loadRunConfig(const std::string& path);
// The JSON text of the file form (keys left out when empty, except
// update_interval).
std::string encodeRunConfig(const RunConfig& cfg);
// Writes agent.json (0644) atomically, through a temporary of its own that
// never follows a link, and a rename.
Error writeRunConfig(const std::string& path, const RunConfig& cfg);

// The default directories of a system ("windows", "darwin", anything else).
struct Paths {
  std::string State, Config, Control;
};
Paths pathsFor(const std::string& system);
// dir + "\" + name when dir holds a backslash, else a path join.
std::string joinOS(const std::string& dir, const std::string& name);

}  // namespace corvane::agentcmd
