// The View: one flat record of the agent's state, built from a Snapshot,
// from which the page, the tray and the notifications all work; and the small
// presentation rules they share (status line, short times, pause choices,
// the limits form, the desktop's own settings file).
//
// Everything here is a pure function of its inputs except the settings file.
// Times that the owner reads are shown in the zone passed in: the machine's
// local zone in the app, the zone the agent writes its times in.
#pragma once

#include <absl/time/time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/limits.h"
#include "control/records.h"
#include "core/instant.h"
#include "core/json_record.h"
#include "core/result.h"
#include "desktop/client/client.h"
#include "desktop/model/catalog.h"
#include "desktop/model/schedule_grid.h"
#include "platform/desktop.h"

namespace corvane::desktop::appcore {

// The status line's states. The first six belong to a running agent; the
// others are the agent's own state.
inline constexpr std::string_view kPillSharing = "sharing";
inline constexpr std::string_view kPillPaused = "paused";
inline constexpr std::string_view kPillOffSchedule = "off_schedule";
inline constexpr std::string_view kPillDataCap = "data_cap";
inline constexpr std::string_view kPillLimitsError = "limits_error";
inline constexpr std::string_view kPillDisconnected = "disconnected";

// Where the edge sees this device.
struct Location {
  std::string City;
  std::string Country;  // upper-cased
  std::string ISP;
  bool operator==(const Location&) const = default;

  template <typename V, typename Self>
  static void Keys(V& v, Self& r) {
    v("city", r.City);
    v("country", r.Country);
    v("isp", r.ISP);
  }
};

// The monthly data period.
struct Monthly {
  int64_t UsedBytes = 0;
  int64_t CapBytes = 0;     // 0: no cap
  std::string PeriodStart;  // time strings, "" when unknown
  std::string PeriodEnd;
  int ResetDay = 0;  // the day of the month a period starts on
  bool operator==(const Monthly&) const = default;

  template <typename V, typename Self>
  static void Keys(V& v, Self& r) {
    v("usedBytes", r.UsedBytes);
    v("capBytes", r.CapBytes);
    v("periodStart", r.PeriodStart);
    v("periodEnd", r.PeriodEnd);
    v("resetDay", r.ResetDay);
  }
};

// The owner's limits as the limits screen edits them.
struct Limits {
  // "file" (the owner's limits file), "config" (none: the agent's
  // configuration), "invalid" (a file that does not parse or validate: the
  // agent pauses) or "unknown" (a file, or a folder, that cannot be read).
  std::string Source;
  double MaxMbps = 0;    // 0: none
  double MonthlyGB = 0;  // decimal gigabytes; 0: none
  int ResetDay = 1;      // 1 to 28
  schedulegrid::Grid Grid = schedulegrid::FullGrid();
  bool Exact = true;  // the schedule shows on whole hours without loss
  bool operator==(const Limits&) const = default;

  template <typename V, typename Self>
  static void Keys(V& v, Self& r) {
    v("source", r.Source);
    v("maxMbps", r.MaxMbps);
    v("monthlyGB", r.MonthlyGB);
    v("resetDay", r.ResetDay);
    v("grid", r.Grid);
    v("exact", r.Exact);
  }
};

// What the page, the tray and the notifications show. Every key is written;
// times are RFC 3339 text with whole seconds, "" when absent.
struct View {
  std::string Agent;  // the snapshot's agent state
  std::string Pill;   // the status line's state
  std::string Until;  // when a paused, off-schedule or data-cap state ends
  bool Paused = false;  // a pause file is in force
  bool CanControl = false;
  std::string DeviceID;
  // The device id and the last ping are those of an agent that has stopped.
  bool LastKnown = false;
  std::optional<appcore::Location> Location;
  bool Connected = false;
  std::string ConnectedSince;
  std::string LastPongAt;
  int64_t ActiveStreams = 0;
  int64_t TodayBytes = 0;
  int64_t RateBytesPerSec = 0;
  int64_t MaxBytesPerSec = 0;  // the cap in force; 0: none
  bool EdgeTighter = false;    // the cap in force is below the owner's own
  appcore::Monthly Monthly;
  appcore::Limits Limits;
  std::string Version;
  std::optional<control::UpdateInfo> Update;  // passed through with its own keys
  std::string Error;
  // Why the owner's limits file is refused: the agent's reason, else this
  // app's own reading of the file; "" when it is not.
  std::string LimitsError;
  // The group that owns the control directory; "" when unknown.
  std::string Group;
  bool operator==(const View&) const = default;

  template <typename V, typename Self>
  static void Keys(V& v, Self& r) {
    v("agent", r.Agent);
    v("pill", r.Pill);
    v("until", r.Until);
    v("paused", r.Paused);
    v("canControl", r.CanControl);
    v("deviceId", r.DeviceID);
    v("lastKnown", r.LastKnown);
    v("location", r.Location);
    v("connected", r.Connected);
    v("connectedSince", r.ConnectedSince);
    v("lastPongAt", r.LastPongAt);
    v("activeStreams", r.ActiveStreams);
    v("todayBytes", r.TodayBytes);
    v("rateBytesPerSec", r.RateBytesPerSec);
    v("maxBytesPerSec", r.MaxBytesPerSec);
    v("edgeTighter", r.EdgeTighter);
    v("monthly", r.Monthly);
    v("limits", r.Limits);
    v("version", r.Version);
    v("update", r.Update);
    v("error", r.Error);
    v("limitsError", r.LimitsError);
    v("group", r.Group);
  }
};

// Compact JSON for the page.
std::string EncodeJSON(const View& v);

// The view of a snapshot; its times are written in zone.
View BuildView(const client::Snapshot& s, const absl::TimeZone& zone);

// The status line in lang: "Sharing", "Paused until 14:05", ...
std::string PillText(const i18n::Catalog& cat, std::string_view lang, Time now, const absl::TimeZone& zone,
                     const View& v);

// A short display time in now's zone: the time of day when t falls on now's
// calendar day, else the date and time; "" for the zero time.
std::string formatTime(const i18n::Catalog& cat, std::string_view lang, Time t, Time now,
                       const absl::TimeZone& zone);

// The end of a pause choice ("1h", "2h", "morning", "indefinite") made at
// now: the zero time for "indefinite", none for an unknown choice. "morning"
// is 08:00 local time: today before 05:00, else tomorrow.
std::optional<Time> PauseUntil(std::string_view choice, Time now, const absl::TimeZone& zone);

// What the limits form sends back.
struct LimitsInput {
  double MaxMbps = 0;
  double MonthlyGB = 0;
  int ResetDay = 0;
  schedulegrid::Grid Grid{};

  // The limits file record: every value set (0 is written as 0) and the
  // grid as entries (none when every hour is on), validated. A grid with no
  // hour on gives schedulegrid::kNoHourSelected.
  Result<control::LocalLimits> LocalLimits() const;
};
// Reads the form's JSON: unknown keys are ignored; missing keys, cells and
// rows count as 0 or off; rows and cells beyond the week are ignored.
Result<LimitsInput> DecodeLimitsInput(std::string_view json);

// desktop.json, the desktop's own settings.
struct Settings {
  std::string Language;

  template <typename V, typename Self>
  static void Keys(V& v, Self& r) {
    v("language", r.Language, Omit::kEmpty);
  }
};
// The user's configuration folder, then Corvane, then desktop.json.
Result<std::string> SettingsFile(const platform::EnvLookup& env = platform::Getenv);
// The saved language; "" when the file is missing, unreadable or invalid.
std::string LoadSettings(const std::string& path);
// Writes the file atomically, creating its folder (0700) when missing.
Error SaveSettings(const std::string& path, std::string_view language);

// The saved language when the catalog has it, else the best match for the
// system's preferences (English when nothing fits).
std::string Language(const i18n::Catalog& cat, std::string_view saved, const std::vector<std::string>& preferences);

}  // namespace corvane::desktop::appcore
