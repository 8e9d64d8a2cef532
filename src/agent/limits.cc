/*
 * Builds the limits in force from two sides. The local side lays the owner's file over the
 * configuration, the portal side is read out of a settings message, and the merge takes the
 * stricter value of each pair together with a label for its source. Zero means "no limit"
 * throughout, so a plain minimum would be wrong and the merge goes through one helper that treats
 * zero apart. The functions keep no state: each returns a new record.
 */
#include "agent/limits.h"

#include <cmath>
#include <limits>

#include "core/quote.h"

namespace corvane::agent {
namespace {

// Portal values are unsigned 64-bit. Capping them at 2^62 before the cast keeps them positive in
// int64_t; a huge cap would otherwise turn negative and read as no limit.
constexpr uint64_t kMaxPortalBytes = uint64_t{1} << 62;
// The same bound for the 32-bit stream count, as 2^30 fits in int32_t.
constexpr uint32_t kMaxPortalStreams = uint32_t{1} << 30;

}  // namespace

// 0 gives 1 and 31 gives 28, a day that every month has.
int Limits::resetDay() const { return ResetDay < 1 ? 1 : (ResetDay > 28 ? 28 : ResetDay); }

absl::TimeZone Limits::zone() const { return Location ? *Location : absl::LocalTimeZone(); }

// Works on a copy, so an error found halfway still returns the configuration untouched: the file
// counts as a whole or not at all.
appliedLimits apply(const control::LocalLimits* file, int64_t configBytesPerSec, const Limits& config) {
  appliedLimits base{configBytesPerSec, config, {}};
  if (file == nullptr) return base;
  if (Error err = file->Validate()) {
    base.err = err;
    return base;
  }
  appliedLimits out = base;
  // Presence decides, not the value: a file that says 0 lifts a configured limit.
  if (file->MaxMbps) out.maxBytesPerSec = control::MbpsToBytesPerSec(*file->MaxMbps);
  if (file->MonthlyGB) out.limits.MonthlyBytes = control::GBToBytes(*file->MonthlyGB);
  if (file->MonthlyResetDay) out.limits.ResetDay = *file->MonthlyResetDay;
  if (file->Schedule) {
    Result<control::Schedule> s = control::ParseSchedule(*file->Schedule);
    // The fields already laid over are dropped with the copy; only base carries the error out.
    if (!s.ok()) {
      base.err = s.error();
      return base;
    }
    out.limits.Schedule = *s;
  }
  // The zone is never the file's to change.
  out.limits.Location = config.Location;
  return out;
}

Error validateLimits(const Limits& config) {
  if (config.MonthlyBytes < 0) return Error::New("agent: monthly data cap must not be negative");
  // 0 passes because it means unset and is read as day 1 later.
  if (config.ResetDay < 0 || config.ResetDay > 28) {
    return Error::New("agent: the monthly reset day must be between 1 and 28");
  }
  return {};
}

portalLimits parsePortalLimits(const pb::Settings* settings, Time now) {
  // With no message the default instance stands in, so every limit comes out as 0 and the schedule
  // stays empty.
  const pb::Settings& s = settings ? *settings : pb::Settings::default_instance();
  portalLimits p;
  p.monthlyBytes = static_cast<int64_t>(std::min<uint64_t>(s.monthly_cap_bytes(), kMaxPortalBytes));
  p.bytesPerSec = static_cast<int64_t>(std::min<uint64_t>(s.max_bytes_per_sec(), kMaxPortalBytes));
  p.maxStreams = static_cast<int32_t>(std::min<uint32_t>(s.max_streams(), kMaxPortalStreams));
  p.paused = s.paused();
  p.at = now;
  // A day above 28 becomes 0, which the merge turns into day 1.
  p.resetDay = s.monthly_reset_day() > 28 ? 0 : static_cast<int>(s.monthly_reset_day());
  if (s.schedule_size() > 0) {
    Result<control::Schedule> sched = control::ParseSchedule({s.schedule().begin(), s.schedule().end()});
    if (sched.ok()) {
      p.schedule = *sched;
    } else {
      // The schedule keeps its default, so an unreadable one restricts nothing and the local
      // schedule alone applies.
      p.scheduleErr = sched.error().Message();
    }
  }
  return p;
}

// Zero or less means no limit on that side. For example (0, 50) gives 50 from the portal, (80, 50)
// gives 50 from the portal, (50, 0) gives 50 from local and (50, 50) gives 50 from both.
std::pair<int64_t, std::string> stricter(int64_t local, int64_t portal) {
  if (local <= 0 && portal <= 0) return {0, std::string(kSourceNone)};
  // Must follow the test for two absent limits, or two zeros would be labelled as coming from
  // both.
  if (local == portal) return {local, std::string(kSourceBoth)};
  if (local <= 0 || (portal > 0 && portal < local)) return {portal, std::string(kSourcePortal)};
  return {local, std::string(kSourceLocal)};
}

effLimits mergeLimits(const activeLimits& local, int32_t configMaxStreams, const portalLimits* portal) {
  const portalLimits none;
  const portalLimits& p = portal ? *portal : none;
  effLimits e;
  std::tie(e.maxBytesPerSec, e.sources.Bandwidth) = stricter(local.maxBytesPerSec, p.bytesPerSec);
  std::tie(e.monthlyBytes, e.sources.Monthly) = stricter(local.MonthlyBytes, p.monthlyBytes);
  // The reset day goes with the cap that won, so the count runs over the period that cap was set
  // for. On a tie, or with no cap, the local day is used.
  e.resetDay = e.sources.Monthly == kSourcePortal ? p.resetDay : local.ResetDay;
  if (e.resetDay < 1 || e.resetDay > 28) e.resetDay = 1;
  auto [streams, streamsFrom] = stricter(configMaxStreams, p.maxStreams);
  // Both inputs were 32-bit, so the cast back loses nothing.
  e.maxStreams = static_cast<int32_t>(streams);
  e.sources.Streams = streamsFrom;
  // Sharing is allowed only when both schedules allow it, so neither side can widen the other's
  // hours.
  e.schedule = local.Schedule.Intersect(p.schedule);
  bool localRestricts = !local.Schedule.Always(), portalRestricts = !p.schedule.Always();
  e.sources.Schedule = std::string(localRestricts && portalRestricts ? kSourceBoth
                                   : portalRestricts                  ? kSourcePortal
                                   : localRestricts                   ? kSourceLocal
                                                                      : kSourceNone);
  return e;
}

bool activeLimits::same(const activeLimits& o) const {
  // Compares the clamped reset day, so a change from 0 to 1 does not count as a change.
  return maxBytesPerSec == o.maxBytesPerSec && MonthlyBytes == o.MonthlyBytes && resetDay() == o.resetDay() &&
         Schedule.Entries() == o.Schedule.Entries() && fromFile == o.fromFile && err == o.err;
}

bool effLimits::same(const effLimits& o) const {
  return monthlyBytes == o.monthlyBytes && resetDay == o.resetDay && maxBytesPerSec == o.maxBytesPerSec &&
         maxStreams == o.maxStreams && sources == o.sources && schedule.String() == o.schedule.String();
}

void logLimits(const obs::Logger& log, std::string_view source, const effLimits& eff, const activeLimits& local,
               const portalLimits* portal) {
  const portalLimits none;
  const portalLimits& p = portal ? *portal : none;
  log.Info("sharing limits changed", {
                                         {"source", source},
                                         {"max_mbps", control::BytesPerSecToMbps(eff.maxBytesPerSec)},
                                         {"max_mbps_from", eff.sources.Bandwidth},
                                         {"monthly_gb", control::BytesToGB(eff.monthlyBytes)},
                                         {"monthly_gb_from", eff.sources.Monthly},
                                         {"monthly_reset_day", eff.resetDay},
                                         {"schedule", eff.schedule.String()},
                                         {"schedule_from", eff.sources.Schedule},
                                         {"max_streams", eff.maxStreams},
                                         {"max_streams_from", eff.sources.Streams},
                                         {"local_max_mbps", control::BytesPerSecToMbps(local.maxBytesPerSec)},
                                         {"local_monthly_gb", control::BytesToGB(local.MonthlyBytes)},
                                         {"local_schedule", local.Schedule.String()},
                                         {"portal_max_mbps", control::BytesPerSecToMbps(p.bytesPerSec)},
                                         {"portal_monthly_gb", control::BytesToGB(p.monthlyBytes)},
                                         {"portal_schedule", p.schedule.String()},
                                         {"portal_paused", p.paused},
                                     });
}

}  // namespace corvane::agent
