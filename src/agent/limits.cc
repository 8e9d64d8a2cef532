#include "agent/limits.h"

#include <cmath>
#include <limits>

#include "core/quote.h"

namespace corvane::agent {
namespace {

// Truncates toward zero; NaN gives 0 and values beyond int64 saturate, so a
// conversion never has undefined behaviour whatever the caller passes.
int64_t truncate(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

constexpr uint64_t kMaxPortalBytes = uint64_t{1} << 62;
constexpr uint32_t kMaxPortalStreams = uint32_t{1} << 30;

bool between(double v, double lo, double hi) { return v >= lo && v <= hi; }  // false for NaN

}  // namespace

int64_t MbpsToBytesPerSec(double mbps) { return truncate(mbps * 1'000'000 / 8); }
double BytesPerSecToMbps(int64_t bytesPerSec) { return static_cast<double>(bytesPerSec) * 8 / 1'000'000; }
int64_t GBToBytes(double gb) { return truncate(gb * 1'000'000'000); }
double BytesToGB(int64_t bytes) { return static_cast<double>(bytes) / 1'000'000'000; }

int Limits::resetDay() const { return ResetDay < 1 ? 1 : (ResetDay > 28 ? 28 : ResetDay); }

absl::TimeZone Limits::zone() const { return Location ? *Location : absl::LocalTimeZone(); }

Error LocalLimits::Validate() const {
  if (MaxMbps && !between(*MaxMbps, 0, kMaxLocalMbps)) {
    return Errorf("max_mbps must be between 0 and {}", static_cast<int64_t>(kMaxLocalMbps));
  }
  if (MonthlyGB && !between(*MonthlyGB, 0, kMaxLocalMonthlyGB)) {
    return Errorf("monthly_gb must be between 0 and {}", static_cast<int64_t>(kMaxLocalMonthlyGB));
  }
  if (MonthlyResetDay && (*MonthlyResetDay < 1 || *MonthlyResetDay > 28)) {
    return Error::New("monthly_reset_day must be between 1 and 28");
  }
  if (Schedule) {
    if (Schedule->size() > kMaxScheduleEntries) {
      return Errorf("schedule has more than {} entries", kMaxScheduleEntries);
    }
    for (const std::string& e : *Schedule) {
      if (e.size() > kMaxScheduleEntryBytes) {
        return Errorf("schedule entry {}\u2026 is too long", QuotePrefix(e, 20));
      }
    }
    if (Result<agent::Schedule> s = ParseSchedule(*Schedule); !s.ok()) return s.error();
  }
  return {};
}

Result<LocalLimits> parseLimits(std::string_view data) {
  LocalLimits l;
  Error err = JsonFields::Decode(data, [&](JsonFields& f) {
    f.Read("max_mbps", l.MaxMbps);
    f.Read("monthly_gb", l.MonthlyGB);
    f.Read("monthly_reset_day", l.MonthlyResetDay);
    f.Read("schedule", l.Schedule);
    f.Read("updated_at", l.UpdatedAt);
  });
  if (!err) err = l.Validate();
  if (err) return Errorf("agent: {}: {}", kLimitsFile, err);
  return l;
}

appliedLimits apply(const LocalLimits* file, int64_t configBytesPerSec, const Limits& config) {
  appliedLimits base{configBytesPerSec, config, {}};
  if (file == nullptr) return base;
  if (Error err = file->Validate()) {
    base.err = err;
    return base;
  }
  appliedLimits out = base;
  if (file->MaxMbps) out.maxBytesPerSec = MbpsToBytesPerSec(*file->MaxMbps);
  if (file->MonthlyGB) out.limits.MonthlyBytes = GBToBytes(*file->MonthlyGB);
  if (file->MonthlyResetDay) out.limits.ResetDay = *file->MonthlyResetDay;
  if (file->Schedule) {
    Result<agent::Schedule> s = ParseSchedule(*file->Schedule);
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
  if (config.ResetDay < 0 || config.ResetDay > 28) {
    return Error::New("agent: the monthly reset day must be between 1 and 28");
  }
  return {};
}

portalLimits parsePortalLimits(const tunnel::v1::Settings* settings, Time now) {
  const tunnel::v1::Settings& s = settings ? *settings : tunnel::v1::Settings::default_instance();
  portalLimits p;
  p.monthlyBytes = static_cast<int64_t>(std::min<uint64_t>(s.monthly_cap_bytes(), kMaxPortalBytes));
  p.bytesPerSec = static_cast<int64_t>(std::min<uint64_t>(s.max_bytes_per_sec(), kMaxPortalBytes));
  p.maxStreams = static_cast<int32_t>(std::min<uint32_t>(s.max_streams(), kMaxPortalStreams));
  p.paused = s.paused();
  p.at = now;
  p.resetDay = s.monthly_reset_day() > 28 ? 0 : static_cast<int>(s.monthly_reset_day());
  if (s.schedule_size() > 0) {
    Result<agent::Schedule> sched = ParseSchedule({s.schedule().begin(), s.schedule().end()});
    if (sched.ok()) {
      p.schedule = *sched;
    } else {
      p.scheduleErr = sched.error().Message();
    }
  }
  return p;
}

std::pair<int64_t, std::string> stricter(int64_t local, int64_t portal) {
  if (local <= 0 && portal <= 0) return {0, std::string(kSourceNone)};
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
  e.resetDay = e.sources.Monthly == kSourcePortal ? p.resetDay : local.ResetDay;
  if (e.resetDay < 1 || e.resetDay > 28) e.resetDay = 1;
  auto [streams, streamsFrom] = stricter(configMaxStreams, p.maxStreams);
  e.maxStreams = static_cast<int32_t>(streams);
  e.sources.Streams = streamsFrom;
  e.schedule = local.Schedule.Intersect(p.schedule);
  bool localRestricts = !local.Schedule.Always(), portalRestricts = !p.schedule.Always();
  e.sources.Schedule = std::string(localRestricts && portalRestricts ? kSourceBoth
                                   : portalRestricts                  ? kSourcePortal
                                   : localRestricts                   ? kSourceLocal
                                                                      : kSourceNone);
  return e;
}

bool activeLimits::same(const activeLimits& o) const {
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
                                         {"max_mbps", BytesPerSecToMbps(eff.maxBytesPerSec)},
                                         {"max_mbps_from", eff.sources.Bandwidth},
                                         {"monthly_gb", BytesToGB(eff.monthlyBytes)},
                                         {"monthly_gb_from", eff.sources.Monthly},
                                         {"monthly_reset_day", eff.resetDay},
                                         {"schedule", eff.schedule.String()},
                                         {"schedule_from", eff.sources.Schedule},
                                         {"max_streams", eff.maxStreams},
                                         {"max_streams_from", eff.sources.Streams},
                                         {"local_max_mbps", BytesPerSecToMbps(local.maxBytesPerSec)},
                                         {"local_monthly_gb", BytesToGB(local.MonthlyBytes)},
                                         {"local_schedule", local.Schedule.String()},
                                         {"portal_max_mbps", BytesPerSecToMbps(p.bytesPerSec)},
                                         {"portal_monthly_gb", BytesToGB(p.monthlyBytes)},
                                         {"portal_schedule", p.schedule.String()},
                                         {"portal_paused", p.paused},
                                     });
}

}  // namespace corvane::agent
