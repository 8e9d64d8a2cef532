// Limits and their sources: the owner's local side (configuration plus
// limits.json), the partner portal's side (from the edge's settings), and
// their merge into the effective limits, where for every limit the stricter
// side wins and a label records which side that was.
//
// The records are built whole and never changed after the engine publishes
// them, so readers on any thread may hold them without a lock.
#pragma once

#include <absl/time/time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "control/limits.h"
#include "control/records.h"
#include "control/schedule.h"
#include "core/error.h"
#include "core/instant.h"
#include "core/result.h"
#include "obs/logger.h"
#include "tunnel/pb.h"

namespace corvane::agent {

// Source labels of LimitSources.
inline constexpr std::string_view kSourceNone = "none";
inline constexpr std::string_view kSourceLocal = "local";
inline constexpr std::string_view kSourcePortal = "portal";
inline constexpr std::string_view kSourceBoth = "both";

// The configured limits, and the base of the local side.
struct Limits {
  int64_t MonthlyBytes = 0;  // 0 = no cap
  int ResetDay = 0;          // 0-28; 0 reads as 1
  control::Schedule Schedule;
  // Zone in which the schedule and the months are reckoned; none = local.
  std::optional<absl::TimeZone> Location;

  // The reset day clamped to 1-28.
  int resetDay() const;
  // Location, or the machine's local zone.
  absl::TimeZone zone() const;
};

// The local side in force.
struct activeLimits : Limits {
  int64_t maxBytesPerSec = 0;
  bool fromFile = false;  // a valid limits file is in force
  // Why the limits file cannot be used; while set, sharing is paused.
  std::string err;

  bool same(const activeLimits& o) const;
};

// The portal side, built from one Settings message.
struct portalLimits {
  control::Schedule schedule;  // always when none was sent or it cannot be read
  int64_t monthlyBytes = 0;
  int resetDay = 0;  // 1-28, or 0 when none was sent or it was above 28
  int64_t bytesPerSec = 0;
  int32_t maxStreams = 0;
  bool paused = false;
  std::string scheduleErr;  // why the portal's schedule was ignored
  Time at;                  // when these settings were applied
};

// The effective limits the engine enforces.
struct effLimits {
  control::Schedule schedule;
  int64_t monthlyBytes = 0;
  int resetDay = 1;  // always 1-28
  int64_t maxBytesPerSec = 0;
  int32_t maxStreams = 0;
  control::LimitSources sources;

  bool same(const effLimits& o) const;
};

// The local side: the configuration's bandwidth and limits with the file's
// fields laid over them. With no file, or on an error, the configuration's
// values come back unchanged (with the error).
struct appliedLimits {
  int64_t maxBytesPerSec = 0;
  Limits limits;
  Error err;
};
appliedLimits apply(const control::LocalLimits* file, int64_t configBytesPerSec, const Limits& config);

// Checks the configured cap and reset day when the engine is created.
Error validateLimits(const Limits& config);

// The portal side of settings (none counts as all zero), applied at now.
portalLimits parsePortalLimits(const pb::Settings* settings, Time now);

// The stricter of a local and a portal value, with its source label.
std::pair<int64_t, std::string> stricter(int64_t local, int64_t portal);

// Merges both sides; portal may be null before the edge has sent settings.
effLimits mergeLimits(const activeLimits& local, int32_t configMaxStreams, const portalLimits* portal);

// The "sharing limits changed" record; source is "limits.json", "config" or
// "portal". portal may be null before any settings.
void logLimits(const obs::Logger& log, std::string_view source, const effLimits& eff, const activeLimits& local,
               const portalLimits* portal);

}  // namespace corvane::agent
