#include "agent/sharing.h"

#include <absl/time/civil_time.h>

#include <algorithm>

#include "core/file.h"

namespace corvane::agent {

std::string SharingName(SharingState s) {
  switch (s) {
    case pb::SHARING_STATE_ACTIVE:
      return "active";
    case pb::SHARING_STATE_PAUSED:
      return "paused";
    case pb::SHARING_STATE_OFF_SCHEDULE:
      return "off_schedule";
    case pb::SHARING_STATE_DATA_CAP:
      return "data_cap";
    default:
      return "unspecified";
  }
}

std::string sharingText(SharingState s) {
  switch (s) {
    case pb::SHARING_STATE_PAUSED:
      return "sharing is paused";
    case pb::SHARING_STATE_OFF_SCHEDULE:
      return "outside the sharing schedule";
    case pb::SHARING_STATE_DATA_CAP:
      return "monthly data cap reached";
    default:
      return "sharing";
  }
}

Time dayStart(Time t, const absl::TimeZone& zone) {
  return control::WallClockInstant(absl::CivilSecond(absl::ToCivilDay(t.ToAbsl(), zone)), zone);
}

Time periodStart(Time t, const absl::TimeZone& zone, int resetDay) {
  resetDay = std::clamp(resetDay, 1, 28);
  absl::CivilDay d = absl::ToCivilDay(t.ToAbsl(), zone);
  absl::CivilMonth m(d);
  if (d.day() < resetDay) m -= 1;
  return control::WallClockInstant(absl::CivilSecond(m.year(), m.month(), resetDay), zone);
}

Time nextPeriodStart(Time p, const absl::TimeZone& zone) {
  absl::CivilDay d = absl::ToCivilDay(p.ToAbsl(), zone);
  absl::CivilMonth next = absl::CivilMonth(d) + 1;
  // A day number the next month lacks rolls over into the month after, as
  // calendar arithmetic does; period starts are days 1-28 and never do.
  return control::WallClockInstant(absl::CivilSecond(next.year(), next.month(), d.day()), zone);
}

int64_t rateMeter::add(Time t, int64_t total) {
  samples_.push_back({t, total});
  if (samples_.size() > 4) samples_.pop_front();
  Duration span = samples_.back().at - samples_.front().at;
  if (span <= Duration::zero()) return 0;
  return static_cast<int64_t>(static_cast<double>(samples_.back().total - samples_.front().total) / Seconds(span));
}

Sharing::Sharing(Clock clock, const std::optional<absl::TimeZone>& zone, obs::Logger log,
                 std::function<void()> closeLiveStreams)
    : clock_(clock ? std::move(clock) : Clock(Now)),
      zone_(zone ? *zone : absl::LocalTimeZone()),
      log_(std::move(log)),
      closeLiveStreams_(std::move(closeLiveStreams)) {}

void Sharing::setFilePause(std::optional<control::PauseState> p) {
  filePause_.store(p ? std::make_shared<const control::PauseState>(*p) : nullptr);
}

std::shared_ptr<const effLimits> Sharing::effective() const {
  static const auto kNone = std::make_shared<const effLimits>();
  std::shared_ptr<const effLimits> e = eff_.load();
  return e ? e : kNone;
}

Sharing::decision Sharing::sharing(Time now) const {
  std::shared_ptr<const activeLimits> lim = lim_.load();
  if (paused_.load() || edgePaused_.load() || (lim && !lim->err.empty())) {
    return {pb::SHARING_STATE_PAUSED, Time()};
  }
  // A file pause whose end has passed no longer counts.
  if (std::shared_ptr<const control::PauseState> fp = filePause_.load(); fp && fp->Active(now)) {
    return {pb::SHARING_STATE_PAUSED, fp->Until};
  }
  std::shared_ptr<const effLimits> eff = effective();
  if (!eff->schedule.Allows(now, zone_)) {
    return {pb::SHARING_STATE_OFF_SCHEDULE, eff->schedule.NextChange(now, zone_)};
  }
  if (eff->monthlyBytes > 0) {
    Time p = period(now, eff->resetDay);
    if (monthUsed(p) >= eff->monthlyBytes) return {pb::SHARING_STATE_DATA_CAP, nextPeriodStart(p, zone_)};
  }
  return {pb::SHARING_STATE_ACTIVE, eff->schedule.NextChange(now, zone_)};
}

Time Sharing::period(Time now) const { return period(now, effective()->resetDay); }

Time Sharing::period(Time now, int resetDay) const {
  Time p = periodStart(now, zone_, resetDay);
  Time recorded = Time::FromUnix(monthStart_.load());
  if (p < recorded && recorded <= nextPeriodStart(p, zone_)) return recorded;
  return p;
}

int64_t Sharing::monthUsed(Time periodStart) const {
  return monthStart_.load() == periodStart.Unix() ? monthUsed_.load() : 0;
}

bool Sharing::rollPeriod(Time now) {
  int64_t p = period(now).Unix();
  if (monthStart_.load() == p) return false;
  monthStart_.store(p);
  monthUsed_.store(0);
  capHit_.store(false);
  return true;
}

bool Sharing::rollDay(Time now) {
  int64_t s = dayStart(now, zone_).Unix();
  if (dayStart_.load() == s) return false;
  dayStart_.store(s);
  dayUsed_.store(0);
  return true;
}

void Sharing::resetDayChanged(Time now, int resetDay) {
  if (monthStart_.load() == 0) return;
  monthStart_.store(periodStart(now, zone_, resetDay).Unix());
}

void Sharing::countBytes(int64_t n) {
  dayUsed_.fetch_add(n);
  monthUsed_.fetch_add(n);
  counted_.fetch_add(n);
  checkCap();
}

void Sharing::checkCap() {
  // The flag is read before the cap and the count. A task that finds it set
  // then reads a count at least as new as the one the setter saw, so it can
  // clear the flag only when the cap really rose or the period rolled, never
  // on a count it read before another task crossed the cap.
  bool hit = capHit_.load();
  int64_t cap = effective()->monthlyBytes;
  int64_t used = monthUsed_.load();
  if (cap <= 0 || used < cap) {
    if (hit) capHit_.compare_exchange_strong(hit, false);
    return;
  }
  if (hit) return;
  // Among many tasks crossing the cap together, only the one that flips the
  // flag acts; the flag stays set until the period rolls or the cap rises.
  bool expected = false;
  if (!capHit_.compare_exchange_strong(expected, true)) return;
  log_.Warn("monthly data cap reached: closing open streams until the next period",
            {{"used_bytes", used}, {"cap_bytes", cap}});
  if (closeLiveStreams_) closeLiveStreams_();
}

void Sharing::restoreMonth(Time now, const std::function<Result<control::Status>()>& readStatus) {
  rollPeriod(now);
  rollDay(now);
  if (!readStatus) return;
  Result<control::Status> st = readStatus();
  if (!st.ok()) {
    if (!IsNotExist(st.error())) {
      log_.Warn("could not read the monthly data count, starting from zero", {{"err", st.error()}});
    }
    return;
  }
  int64_t saved = st->Monthly.PeriodStart.Unix();
  int64_t current = monthStart_.load();
  bool belongs = saved == current ||
                 (current < saved && saved <= nextPeriodStart(Time::FromUnix(current), zone_).Unix());
  if (belongs && st->Monthly.UsedBytes > 0) {
    monthStart_.store(saved);
    monthUsed_.store(st->Monthly.UsedBytes);
    // The state shows the cap; nothing is open yet, so nothing is closed.
    int64_t cap = effective()->monthlyBytes;
    capHit_.store(cap > 0 && st->Monthly.UsedBytes >= cap);
  }
  if (st->Today.Start.Unix() == dayStart_.load() && st->Today.UsedBytes > 0) {
    dayUsed_.store(st->Today.UsedBytes);
  }
}

}  // namespace corvane::agent
