#include "desktop/model/tray.h"

namespace corvane::desktop::appcore {

namespace {

constexpr Duration kDefaultDisconnectedAfter = std::chrono::minutes(2);

// The notes' IDs.
constexpr std::string_view kNoteSharing = "sharing";
constexpr std::string_view kNoteAgent = "agent";
constexpr std::string_view kNoteUpdate = "update";

constexpr std::string_view kUpdateInstalled = "installed";

// The stops of sharing whose end is announced as a resumption; coming back
// from a disconnection is not one (the reconnection has its own note).
bool resumesFrom(std::string_view pill) {
  return pill == kPillPaused || pill == kPillDataCap || pill == kPillLimitsError || pill == kPillOffSchedule;
}

}  // namespace

Tray BuildTray(const i18n::Catalog& cat, std::string_view lang, Time now, const absl::TimeZone& zone, const View& v) {
  Tray t;
  t.Pause1h = cat.T(lang, "tray.pause_1h");
  t.PauseMorn = cat.T(lang, "tray.pause_morning");
  t.Resume = cat.T(lang, "tray.resume");
  t.Open = cat.T(lang, "tray.open");
  t.Close = cat.T(lang, "tray.close");
  t.State = v.Pill == kPillSharing ? cat.P(lang, "tray.sharing", v.ActiveStreams)
                                   : PillText(cat, lang, now, zone, v);
  // Without write access the items are there but disabled; a pause by the
  // schedule or the cap leaves pausing available.
  t.ShowResume = v.Paused;
  t.CanResume = v.CanControl && v.Paused;
  t.CanPause = v.CanControl && v.Agent == client::kRunning && !v.Paused;
  return t;
}

std::vector<Note> Notifier::Next(const i18n::Catalog& cat, std::string_view lang, const View& v, Time now,
                                 const absl::TimeZone& zone) {
  if (DisconnectedAfter <= Duration::zero()) DisconnectedAfter = kDefaultDisconnectedAfter;
  std::optional<View> prev = std::exchange(prev_, v);
  std::vector<Note> notes;
  auto until = [&] {
    auto t = ParseRFC3339(v.Until);
    return t.ok() ? formatTime(cat, lang, *t, now, zone) : std::string();
  };

  if (prev) {
    // A change of the status line: at most one note, by the new state.
    if (v.Pill != prev->Pill) {
      if (v.Pill == kPillPaused) {
        const std::string time = until();
        notes.push_back({std::string(kNoteSharing), cat.T(lang, "notify.paused_title"),
                         time.empty() ? cat.T(lang, "notify.paused_body_indefinite")
                                      : cat.T(lang, "notify.paused_body", {{"time", time}})});
      } else if (v.Pill == kPillSharing && resumesFrom(prev->Pill)) {
        notes.push_back({std::string(kNoteSharing), cat.T(lang, "notify.resumed_title"), ""});
      } else if (v.Pill == kPillDataCap) {
        notes.push_back({std::string(kNoteSharing), cat.T(lang, "notify.cap_title"),
                         cat.T(lang, "notify.cap_body", {{"time", until()}})});
      } else if (v.Pill == client::kNotRunning && prev->Agent == client::kRunning) {
        notes.push_back({std::string(kNoteAgent), cat.T(lang, "notify.not_running_title"),
                         cat.T(lang, "notify.not_running_body")});
      } else if (v.Pill == kPillOffSchedule) {
        notes.push_back({std::string(kNoteSharing), cat.T(lang, "notify.off_schedule_title"),
                         cat.T(lang, "notify.off_schedule_body", {{"time", until()}})});
      }
    }

    // A disconnection is announced once, after it has lasted across views;
    // the reconnection only when the disconnection was announced.
    if (v.Pill == kPillDisconnected) {
      if (discSince_.IsZero()) discSince_ = now;
      if (!discNoted_ && now - discSince_ >= DisconnectedAfter) {
        discNoted_ = true;
        notes.push_back({std::string(kNoteAgent), cat.T(lang, "notify.disconnected_title"),
                         cat.T(lang, "notify.disconnected_body")});
      }
    } else {
      if (discNoted_ && v.Connected) {
        notes.push_back({std::string(kNoteAgent), cat.T(lang, "notify.reconnected_title"), ""});
      }
      discSince_ = Time();
      discNoted_ = false;
    }

    if (v.Update && v.Update->Result == kUpdateInstalled && !v.Update->Version.empty() &&
        v.Update->Version != lastUpdate_) {
      notes.push_back({std::string(kNoteUpdate), cat.T(lang, "notify.updated_title"),
                       cat.T(lang, "notify.updated_body", {{"version", v.Update->Version}})});
    }
  }

  // Also on the first call, so that an update installed before the app
  // started is not announced.
  if (v.Update && v.Update->Result == kUpdateInstalled) lastUpdate_ = v.Update->Version;
  return notes;
}

}  // namespace corvane::desktop::appcore
