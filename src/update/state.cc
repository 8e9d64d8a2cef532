/*
 * Holds the update record in memory and moves it to and from disk. The methods change only the
 * loaded State, so a caller loads it, changes it and then calls Save, or the change is lost.
 */
#include "update/state.h"

#include "core/file.h"
#include "update/version.h"

namespace corvane::update {

bool State::IsBad(std::string_view version, Time now) const {
  // Compares each entry with SameVersion instead of looking up the key, since the map is keyed by
  // version text.
  for (const auto& [v, until] : Bad) {
    if (SameVersion(v, version) && now < until) return true;
  }
  return false;
}

void State::RecordBad(const std::string& version, Time now) {
  std::erase_if(Bad, [now](const auto& entry) { return !(now < entry.second); });
  Bad[version] = now + kBadVersionPeriod;
}

void State::MarkBad(const std::string& version, Time now) {
  RecordBad(version, now);
  trial.reset();
}

bool State::CountStart() {
  // Starts is 0 after an install: the first three calls return false, the fourth makes it 4 > 3.
  trial->Starts++;
  return trial->Starts > kTrialStartLimit;
}

bool State::InTrial(std::string_view version) const { return trial && SameVersion(trial->Version, version); }

Error State::Save(const std::string& dir) const {
  return writeFileAtomic(dir, kStateFile, EncodeRecord(*this), 0600, true);
}

Result<State> LoadState(const std::string& dir) {
  auto data = readControlFile(dir, kStateFile);
  if (!data.ok()) {
    if (IsNotExist(data.error())) return State{};
    return data.error();
  }
  State st;
  if (Error err = DecodeRecord(*data, st)) return Errorf("update: {}: {}", kStateFile, err);
  return st;
}

}  // namespace corvane::update
