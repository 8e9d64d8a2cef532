/*
 * Flattens a client snapshot into one View, turns parts of it into display text, and carries the
 * owner's choices back the other way. BuildView fills the fields that hold for any agent state
 * first, then returns early unless a running agent has a status to show. PillText later reads back
 * the Pill and Until texts that BuildView wrote. Form data goes through DecodeLimitsInput into a
 * LimitsInput, whose LocalLimits gives the validated record. No state is kept between calls; only
 * the settings functions touch the disk.
 */
#include "desktop/model/view.h"

#include <absl/time/civil_time.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "control/schedule.h"
#include "core/file.h"
#include "core/json_reader.h"

namespace corvane::desktop::appcore {

namespace {

constexpr std::string_view kSettingsFolder = "Corvane";
constexpr std::string_view kSettingsName = "desktop.json";
// desktop.json holds one short key; anything larger is not ours.
constexpr size_t kMaxSettingsFile = 64 * 1024;

// The zero time becomes "" and not a formatted date, as readers of the View, PillText among them,
// take an empty text to mean no time.
std::string timeText(Time t, const absl::TimeZone& zone) {
  return t.IsZero() ? std::string() : FormatRFC3339Seconds(t, zone);
}

// A peer with all three texts empty counts as no peer, so a Location that is present holds at
// least one text.
std::optional<Location> locationOf(const std::optional<control::PeerView>& peer) {
  if (!peer) return std::nullopt;
  Location l{peer->City, peer->Country, peer->ISP};
  // The lambda takes unsigned char because std::toupper is undefined for negative values, which
  // the bytes of non-ASCII text can be where char is signed.
  std::transform(l.Country.begin(), l.Country.end(), l.Country.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (l.City.empty() && l.Country.empty() && l.ISP.empty()) return std::nullopt;
  return l;
}

// The limits the limits screen starts from: the configuration's as the agent
// reports them, overridden by whatever the owner's file holds.
Limits limitsView(const client::Snapshot& s) {
  // The defaults stand wherever neither source below gives a value: no rate or data limit, reset
  // day 1 and every hour on.
  Limits l;
  l.Source = "config";
  std::optional<std::vector<std::string>> schedule;
  if (s.Status && !s.Status->Local.Source.empty()) {
    const control::LimitsView& local = s.Status->Local;
    l.Source = local.Source;
    l.MaxMbps = local.MaxMbps;
    l.MonthlyGB = local.MonthlyGB;
    schedule = local.Schedule;
    // A reported day of 0 keeps the default of 1, so the form does not start from a day outside
    // its range.
    if (local.MonthlyResetDay > 0) l.ResetDay = local.MonthlyResetDay;
  }
  // The override goes field by field. With 50 Mbps and 100 GB in the status and a file that sets
  // only 20 Mbps, the result is 20 Mbps and 100 GB, with the source "file".
  if (s.Limits) {
    l.Source = "file";
    if (s.Limits->MaxMbps) l.MaxMbps = *s.Limits->MaxMbps;
    if (s.Limits->MonthlyGB) l.MonthlyGB = *s.Limits->MonthlyGB;
    if (s.Limits->MonthlyResetDay) l.ResetDay = *s.Limits->MonthlyResetDay;
    if (s.Limits->Schedule) schedule = s.Limits->Schedule;  // [] too: no schedule
  }
  // A file there but unusable: its values are not these. "unknown" also
  // when neither the status nor the file could be read for lack of
  // permission, as then nothing tells whether there is a file.
  if (s.LimitsInvalid) l.Source = "invalid";
  // Tested last, so "unknown" wins over "invalid" when both flags are set. Only the label changes
  // here: values already copied from the status stay.
  if (s.LimitsUnreadable && !s.Limits) l.Source = "unknown";
  if (schedule) {
    // A list that does not parse shows every hour on rather than stopping
    // the view.
    auto g = schedulegrid::FromEntries(*schedule);
    if (!g.err) {
      l.Grid = g.grid;
      l.Exact = g.exact;
    }
  }
  return l;
}

// A layout in the words of a reference time, Mon Jan 2 15:04:05 2006: "15"
// is the hour (24-hour clock), "04" the minute, "05" the second, "2" and
// "02" the day, "01" the month, "Jan" its English abbreviation, "2006" the
// year. Anything else is written as it stands.
std::string formatLayout(std::string_view layout, const absl::CivilSecond& t) {
  // In calendar order, because the month number less one is the index.
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string out;
  // Each pass removes at least one byte from the front, so the loop ends. For 7 March, 09:05, the
  // layout "2 Jan 15:04" gives "7 Mar 09:05".
  while (!layout.empty()) {
    auto take = [&layout](std::string_view token) {
      if (!layout.starts_with(token)) return false;
      layout.remove_prefix(token.size());
      return true;
    };
    // "2006" has to be tried before "2"; otherwise a year would come out as the day followed by
    // "006".
    if (take("2006")) {
      out += fmt::format("{:04d}", t.year());
    } else if (take("Jan")) {
      out += kMonths[t.month() - 1];
    } else if (take("15")) {
      out += fmt::format("{:02d}", t.hour());
    } else if (take("04")) {
      out += fmt::format("{:02d}", t.minute());
    } else if (take("05")) {
      out += fmt::format("{:02d}", t.second());
    } else if (take("02")) {
      out += fmt::format("{:02d}", t.day());
    } else if (take("01")) {
      out += fmt::format("{:02d}", t.month());
    } else if (take("2")) {
      out += std::to_string(t.day());
    } else {
      // Copied byte by byte, so multi-byte UTF-8 characters in a translated layout come through
      // whole.
      out += layout.front();
      layout.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace

std::string EncodeJSON(const View& v) { return EncodeRecord(v, JsonWriter::Style::kCompact); }

View BuildView(const client::Snapshot& s, const absl::TimeZone& zone) {
  View v;
  v.Agent = s.Agent;
  v.CanControl = s.CanControl;
  v.Error = s.Error;
  v.Paused = s.Pause.has_value();
  v.Limits = limitsView(s);
  // An agent that is not running has its own state as the pill. For a running one the pill is
  // chosen at the end, and stays empty if there is no status.
  if (s.Agent != client::kRunning) v.Pill = s.Agent;
  v.Group = s.Group;
  if (s.Status) {
    // Also for a stale or waiting agent: the footer still shows them.
    v.Version = s.Status->Version;
    v.Update = s.Status->Update;
    v.LimitsError = s.Status->LimitsError;
  }
  if (v.LimitsError.empty() && s.LimitsInvalid) v.LimitsError = s.Error;
  if (s.Agent == client::kNotRunning && s.Status) {
    // What the agent last said of itself, shown as such.
    v.DeviceID = s.Status->DeviceID;
    v.LastPongAt = timeText(s.Status->LastPongAt, zone);
    v.LastKnown = !v.DeviceID.empty() || !v.LastPongAt.empty();
  }
  // Past this point the status can be dereferenced. For a stopped agent the live figures keep
  // their zero defaults, so old traffic numbers are not shown as current.
  if (s.Agent != client::kRunning || !s.Status) return v;

  const control::Status& st = *s.Status;
  v.DeviceID = st.DeviceID;
  v.Location = locationOf(st.Peer);
  v.Connected = st.Connected;
  v.ActiveStreams = st.ActiveStreams;
  v.TodayBytes = st.Today.UsedBytes;
  v.RateBytesPerSec = st.RateBytesPerSec;
  v.MaxBytesPerSec = st.MaxBytesPerSec;
  v.ConnectedSince = timeText(st.ConnectedSince, zone);
  v.LastPongAt = timeText(st.LastPongAt, zone);
  // An own limit of 0 means none, so whatever cap is in force is then the tighter one. With an own
  // limit of 6,000,000 bytes per second, a cap of 5,000,000 sets the flag and an equal cap does
  // not.
  if (st.MaxBytesPerSec > 0) {
    const int64_t own = control::MbpsToBytesPerSec(st.Local.MaxMbps);
    v.EdgeTighter = own == 0 || st.MaxBytesPerSec < own;
  }
  v.Monthly = {
      .UsedBytes = st.Monthly.UsedBytes,
      .CapBytes = st.Monthly.CapBytes,
      .PeriodStart = timeText(st.Monthly.PeriodStart, zone),
      .PeriodEnd = timeText(st.Monthly.PeriodEnd, zone),
      .ResetDay = st.Local.MonthlyResetDay,
  };

  // The order is the precedence: a limits error hides a pause, and a pause hides a lost
  // connection. The test reads the agent's own error, not v.LimitsError, which may hold this app's
  // reading of the file instead. Until is set only in the middle branch.
  if (!st.LimitsError.empty()) {
    v.Pill = kPillLimitsError;
  } else if (st.Sharing == kPillPaused || st.Sharing == kPillOffSchedule || st.Sharing == kPillDataCap) {
    v.Pill = st.Sharing;
    v.Until = timeText(st.SharingChangesAt, zone);
  } else {
    v.Pill = st.Connected ? kPillSharing : kPillDisconnected;
  }
  return v;
}

std::string formatTime(const i18n::Catalog& cat, std::string_view lang, Time t, Time now,
                       const absl::TimeZone& zone) {
  if (t.IsZero()) return "";
  const absl::CivilSecond at = absl::ToCivilSecond(t.ToAbsl(), zone);
  // Calendar days are compared, not a span of 24 hours: at 23:50 a time of 00:10 is already
  // another day and is shown with its date.
  const bool today = absl::CivilDay(at) == absl::ToCivilDay(now.ToAbsl(), zone);
  return formatLayout(cat.T(lang, today ? "format.time" : "format.datetime"), at);
}

std::string PillText(const i18n::Catalog& cat, std::string_view lang, Time now, const absl::TimeZone& zone,
                     const View& v) {
  std::string time;
  if (!v.Until.empty()) {
    // A text that does not parse leaves time empty, and the plain wording without an end is used.
    if (auto t = ParseRFC3339(v.Until); t.ok()) time = formatTime(cat, lang, *t, now, zone);
  }
  std::string key = "pill." + v.Pill;
  // Only these three states take the "_until" suffix: "paused" with an end time looks up
  // "pill.paused_until", without one "pill.paused".
  if (!time.empty() && (v.Pill == kPillPaused || v.Pill == kPillOffSchedule || v.Pill == kPillDataCap)) {
    key += "_until";
  }
  return cat.T(lang, key, {{"time", time}});
}

std::optional<Time> PauseUntil(std::string_view choice, Time now, const absl::TimeZone& zone) {
  using std::chrono::hours;
  // Hours are added as elapsed time, so a clock change in between does not alter the length of the
  // pause, unlike "morning", which aims at a wall-clock time.
  if (choice == "1h") return now + hours(1);
  if (choice == "2h") return now + hours(2);
  if (choice == "indefinite") return Time();
  if (choice == "morning") {
    const absl::CivilSecond local = absl::ToCivilSecond(now.ToAbsl(), zone);
    absl::CivilDay day(local);
    // At 04:59 on a Tuesday the pause ends that day at 08:00; at 05:00 it ends on Wednesday.
    // Adding to a CivilDay carries over month and year ends.
    if (local.hour() > 4) day += 1;  // from 05:00 on, the next morning
    return control::WallClockInstant(absl::CivilSecond(day.year(), day.month(), day.day(), 8, 0, 0), zone);
  }
  return std::nullopt;
}

// The grid is converted first and its error returned as it is; Validate then sees the complete
// record, so no unvalidated limits leave this method.
Result<control::LocalLimits> LimitsInput::LocalLimits() const {
  auto entries = schedulegrid::Entries(Grid);
  if (!entries.ok()) return entries.error();
  control::LocalLimits l;
  l.MaxMbps = MaxMbps;
  l.MonthlyGB = MonthlyGB;
  l.MonthlyResetDay = ResetDay;
  l.Schedule = std::move(*entries);
  if (Error err = l.Validate()) return err;
  return l;
}

Result<LimitsInput> DecodeLimitsInput(std::string_view json) {
  nlohmann::json root;
  if (Error err = ParseJSONValue(json, root)) return err;
  if (!root.is_object()) return Errorf("want a JSON object, got {}", root.type_name());
  LimitsInput in;
  // Leaves out untouched when the key is missing or null, so the field keeps its default of 0.
  auto number = [&root](const char* key, double& out) -> Error {
    auto it = root.find(key);
    if (it == root.end() || it->is_null()) return {};
    if (!it->is_number()) return Errorf("\"{}\": want a number, got {}", key, it->type_name());
    out = it->get<double>();
    return {};
  };
  if (Error err = number("maxMbps", in.MaxMbps)) return err;
  if (Error err = number("monthlyGB", in.MonthlyGB)) return err;
  if (auto it = root.find("resetDay"); it != root.end() && !it->is_null()) {
    // The type is tested first, so the comparisons only meet integers, and 4.0 is refused. The
    // upper bound makes the conversion to int exact; it is not the range of valid days, and 40
    // passes here.
    if (!it->is_number_integer() || *it < 0 || *it > 1000) {
      return Errorf("\"resetDay\": want a day of the month, got {}", it->dump());
    }
    in.ResetDay = it->get<int>();
  }
  if (auto it = root.find("grid"); it != root.end() && !it->is_null()) {
    if (!it->is_array()) return Errorf("\"grid\": want a list of days, got {}", it->type_name());
    // Both bounds matter: a short list leaves the remaining days off, and surplus rows are not
    // even checked for their type.
    for (size_t d = 0; d < it->size() && d < in.Grid.size(); d++) {
      const nlohmann::json& row = (*it)[d];
      if (row.is_null()) continue;
      if (!row.is_array()) return Errorf("\"grid\"[{}]: want a list of hours, got {}", d, row.type_name());
      for (size_t h = 0; h < row.size() && h < in.Grid[d].size(); h++) {
        const nlohmann::json& cell = row[h];
        if (cell.is_null()) continue;
        if (!cell.is_boolean()) return Errorf("\"grid\"[{}][{}]: want true or false, got {}", d, h, cell.type_name());
        in.Grid[d][h] = cell.get<bool>();
      }
    }
  }
  return in;
}

Result<std::string> SettingsFile(const platform::EnvLookup& env) {
  auto dir = platform::UserConfigDir(env);
  if (!dir.ok()) return dir.error();
  return JoinPath(JoinPath(*dir, kSettingsFolder), kSettingsName);
}

std::string LoadSettings(const std::string& path) {
  auto data = ReadRegularFile(path, kMaxSettingsFile);
  if (!data.ok()) return "";
  Settings s;
  // DecodeRecord returns an error, so a true result here means the text could not be decoded.
  if (DecodeRecord(*data, s)) return "";
  return s.Language;
}

Error SaveSettings(const std::string& path, std::string_view language) {
  const std::filesystem::path p(path);
  const std::string dir = p.parent_path().string();
  // The folder has to exist before the write, which takes the folder and the file name separately.
  if (Error err = MkdirAll(dir, 0700)) return err;
  // The owner's own preference: no need to survive a power loss.
  return writeFileAtomic(dir, p.filename().string(), EncodeRecord(Settings{std::string(language)}), 0600, false);
}

std::string Language(const i18n::Catalog& cat, std::string_view saved, const std::vector<std::string>& preferences) {
  // A saved language that the catalog lacks is passed over without an error, as is the "" that
  // LoadSettings gives on failure.
  if (!saved.empty() && cat.Has(saved)) return std::string(saved);
  return cat.Match(preferences);
}

}  // namespace corvane::desktop::appcore
