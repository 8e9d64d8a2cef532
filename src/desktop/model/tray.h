// What the tray menu and the desktop notifications say, as pure functions of
// the View: the menu's texts and which actions it allows, and the notes that
// follow from one view to the next.
#pragma once

#include <absl/time/time.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.h"
#include "core/instant.h"
#include "desktop/model/catalog.h"
#include "desktop/model/view.h"

namespace corvane::desktop::appcore {

struct Tray {
  std::string State;  // the first, disabled line and the tooltip
  std::string Pause1h;
  std::string PauseMorn;
  std::string Resume;
  std::string Open;
  std::string Close;
  bool CanPause = false;    // the two pause items are enabled
  bool CanResume = false;   // the resume item is enabled
  bool ShowResume = false;  // resume shown and the pause items hidden, or the opposite
  bool operator==(const Tray&) const = default;
};

Tray BuildTray(const i18n::Catalog& cat, std::string_view lang, Time now, const absl::TimeZone& zone, const View& v);

// One notification. ID is "sharing", "agent" or "update": a newer note with
// the same ID replaces an older one on screen.
struct Note {
  std::string ID;
  std::string Title;
  std::string Body;  // may be empty
  bool operator==(const Note&) const = default;
};

// Compares each view with the previous one and says what to announce. Kept
// for the life of the app and called once per refresh, under the caller's
// lock.
class Notifier {
 public:
  // How long a disconnection lasts before it is announced; 0 or less means
  // two minutes (set on the first call).
  Duration DisconnectedAfter{0};

  // The notes for the new view, in order; none on the very first call.
  std::vector<Note> Next(const i18n::Catalog& cat, std::string_view lang, const View& v, Time now,
                         const absl::TimeZone& zone);

 private:
  std::optional<View> prev_;
  Time discSince_;          // when the current disconnection was first seen
  bool discNoted_ = false;  // it has been announced
  std::string lastUpdate_;  // the agent version whose installation was last seen
};

}  // namespace corvane::desktop::appcore
