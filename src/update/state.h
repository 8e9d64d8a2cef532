// update.json in the state directory: when the last check ran and what came
// of it, the trial of a freshly installed version, and the versions that
// failed on this machine with the time until which each is skipped.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/duration.h"
#include "core/error.h"
#include "core/instant.h"
#include "core/json_record.h"
#include "core/result.h"

namespace corvane::update {

inline constexpr std::string_view kStateFile = "update.json";
// The fourth start of a version on trial rolls it back.
inline constexpr int kTrialStartLimit = 3;
// How long a version that failed here is skipped.
inline constexpr Duration kBadVersionPeriod = std::chrono::hours(24);

// An installed version that has not yet proved itself by connecting.
struct Trial {
  std::string Version;  // the installed version
  std::string From;     // the version it replaced
  Time InstalledAt;
  int Starts = 0;  // starts of this version while on trial
  bool operator==(const Trial&) const = default;

  template <typename V, typename Self>
  static void Keys(V& v, Self& r) {
    v("version", r.Version);
    v("from", r.From);
    v("installed_at", r.InstalledAt);
    v("starts", r.Starts);
  }
};

struct State {
  std::optional<Trial> trial;
  std::map<std::string, Time> Bad;  // version text -> skipped until
  Time LastCheck;
  std::string LastResult;
  bool operator==(const State&) const = default;

  template <typename V, typename Self>
  static void Keys(V& v, Self& r) {
    v("trial", r.trial, Omit::kAbsent);
    v("bad", r.Bad, Omit::kEmpty);
    v("last_check", r.LastCheck, Omit::kEmpty);
    v("last_result", r.LastResult, Omit::kEmpty);
  }

  // Some bad entry names the same version and now is before its time.
  bool IsBad(std::string_view version, Time now) const;
  // Skips version for kBadVersionPeriod from now, drops entries that have
  // run out, and ends the trial.
  void MarkBad(const std::string& version, Time now);
  // MarkBad without ending the trial: a rollback records the bad version
  // before it touches the slot, and ends the trial only once the slot is
  // restored, so that a kill at any point leaves either the trial (rolled
  // back again at the next start) or the skip on record.
  void RecordBad(const std::string& version, Time now);
  // Counts one more start of the trial's version; true when that exceeds
  // kTrialStartLimit. Call only with a trial.
  bool CountStart();
  // There is a trial and it names the same version.
  bool InTrial(std::string_view version) const;

  // Writes dir/update.json atomically (0600, flushed to disk).
  Error Save(const std::string& dir) const;
};

// dir/update.json; a missing file is an empty State. Other read errors are
// returned as they are; undecodable content as "update: update.json: %w".
Result<State> LoadState(const std::string& dir);

}  // namespace corvane::update
