/*
 * Keeps the agent's metrics in a prometheus-cpp registry and renders them as text. NewRegistry
 * comes first, then NewMetrics adds its families to that registry; StreamOpened and SessionStarted
 * return closers that lower the gauges they raised. Gather merges the builder families with
 * collectors that compute their values on the spot, and WriteText formats that snapshot family by
 * family. Metrics and the uptime collector share the session count under its own mutex, while
 * Registry guards its collector list with another.
 */
#include "obs/metrics.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include "core/build_info.h"
#include "core/quote.h"
#include "platform/process.h"

namespace corvane::obs {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

namespace {

[[noreturn]] void Fatal(std::string_view what) {
  std::fprintf(stderr, "obs: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// namespace_subsystem_name, leaving out empty parts.
std::string FQName(std::string_view subsystem, std::string_view name) {
  // Subsystem "agent" and name "bytes_total" give "corvane_agent_bytes_total"; an empty subsystem
  // with "build_info" gives "corvane_build_info".
  std::string out(kNamespace);
  if (!subsystem.empty()) out.append("_").append(subsystem);
  return out.append("_").append(name);
}

// Makes a family with one unlabelled sample. Any type but Counter lands in the gauge field, so
// callers pass just Counter or Gauge.
MetricFamily OneSample(std::string name, std::string help, MetricType type, double value) {
  MetricFamily f{.name = std::move(name), .help = std::move(help), .type = type, .metric = {ClientMetric{}}};
  if (type == MetricType::Counter) {
    f.metric[0].counter.value = value;
  } else {
    f.metric[0].gauge.value = value;
  }
  return f;
}

// The standard process_ metrics, read from the system at each collection. A
// value the system would not give is left out rather than failing the gather.
class ProcessCollector final : public prometheus::Collectable {
 public:
  std::vector<MetricFamily> Collect() const override {
    platform::ProcessStats s = platform::ReadProcessStats();
    std::vector<MetricFamily> out;
    // An unset value adds no family at all, so the set of families can differ from one gather to
    // the next.
    auto add = [&out](const auto& v, const char* name, const char* help, MetricType type, auto to_double) {
      if (v) out.push_back(OneSample(name, help, type, to_double(*v)));
    };
    auto number = [](auto v) { return static_cast<double>(v); };
    add(s.cpu, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", MetricType::Counter,
        [](Duration d) { return Seconds(d); });
    add(s.open_fds, "process_open_fds", "Number of open file descriptors.", MetricType::Gauge, number);
    add(s.max_fds, "process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge, number);
    add(s.virtual_bytes, "process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge, number);
    add(s.resident_bytes, "process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge, number);
    add(s.start, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
        MetricType::Gauge, [](Time t) { return static_cast<double>(t.UnixNano()) / 1e9; });
    return out;
  }
};

// session_uptime_seconds: the age of the oldest unbroken run of open sessions,
// computed when collected so it never goes stale between writes.
class UptimeCollector final : public prometheus::Collectable {
 public:
  UptimeCollector(std::string name, std::shared_ptr<detail::SessionCount> s)
      : name_(std::move(name)), sessions_(std::move(s)) {}

  std::vector<MetricFamily> Collect() const override {
    double v = 0;
    {
      std::lock_guard lock(sessions_->mu);
      // The clock is read under the lock, after upSince was stored, so a clock that does not run
      // backwards gives no negative age. A zero upSince leaves v at 0.
      if (!sessions_->upSince.IsZero()) v = Seconds(sessions_->now() - sessions_->upSince);
    }
    return {OneSample(name_,
                      "Seconds since sessions_active last rose above zero; on the agent, the age of the current "
                      "tunnel. 0 when no session is open.",
                      MetricType::Gauge, v)};
  }

 private:
  std::string name_;
  // Holding the count rather than Metrics avoids an ownership cycle: Metrics owns the registry,
  // which owns this collector.
  std::shared_ptr<detail::SessionCount> sessions_;
};

// Clang defines __GNUC__ too, so it has to be tested first or it would be reported as gcc.
std::string CompilerVersion() {
#if defined(__clang__)
  return fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("gcc {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

// Upper bounds in seconds, in the ascending order the histogram needs. Both dial results use this
// list, so their buckets line up; a dial of 30 ms (0.03) first counts under 0.05.
prometheus::Histogram::BucketBoundaries DialBuckets() {
  return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
}

// A closer that runs fn on its first call only.
Closer Once(std::function<void()> fn) {
  // An atomic cannot be copied but a std::function must be, so the flag sits behind a shared
  // pointer and copies of a closer share it.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [done, fn = std::move(fn)] {
    // exchange returns the old value, so one caller alone sees false even in a race. The others
    // return at once, possibly before fn has finished.
    if (!done->exchange(true)) fn();
  };
}

}  // namespace

Error Registry::Register(std::shared_ptr<const prometheus::Collectable> collector) {
  // CollectAll locks mu_ itself and the mutex is not recursive, so this has to come before the
  // lock below.
  std::vector<MetricFamily> taken = CollectAll();
  std::lock_guard lock(mu_);
  // This Collect runs with mu_ held, so a collector must not call back into the same registry. It
  // shows just the families present now; a clash that appears later is caught in Gather.
  for (const MetricFamily& f : collector->Collect()) {
    for (const MetricFamily& t : taken) {
      if (t.name == f.name) return Errorf("obs: metric family {} is already registered", Quote(f.name));
    }
  }
  collectors_.push_back(std::move(collector));
  return {};
}

std::vector<MetricFamily> Registry::CollectAll() const {
  std::vector<MetricFamily> all = families_.Collect();
  std::vector<std::shared_ptr<const prometheus::Collectable>> collectors;
  {
    std::lock_guard lock(mu_);
    // The copied pointers keep the collectors alive while they run without the lock, so a slow one
    // does not hold up other users of mu_.
    collectors = collectors_;
  }
  for (const auto& c : collectors) {
    for (MetricFamily& f : c->Collect()) all.push_back(std::move(f));
  }
  return all;
}

Result<std::vector<MetricFamily>> Registry::Gather() const {
  std::vector<MetricFamily> all = CollectAll();
  // Sorting puts equal names side by side, so comparing neighbours is enough to find a duplicate.
  std::sort(all.begin(), all.end(), [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  for (size_t i = 1; i < all.size(); i++) {
    if (all[i].name == all[i - 1].name) {
      return Errorf("obs: metric family {} is collected more than once", Quote(all[i].name));
    }
  }
  for (MetricFamily& f : all) {
    std::sort(f.metric.begin(), f.metric.end(),
              [](const ClientMetric& a, const ClientMetric& b) { return a.label < b.label; });
  }
  return all;
}

std::shared_ptr<Registry> NewRegistry() {
  auto reg = std::make_shared<Registry>();
  if (Error err = reg->Register(std::make_shared<ProcessCollector>())) Fatal(err.Message());
  try {
    prometheus::BuildGauge()
        .Name(FQName("", "build_info"))
        .Help("Always 1; labels carry the build version.")
        .Register(reg->families())
        .Add({{"version", kBuildVersion}, {"commit", kBuildCommit}, {"compiler", CompilerVersion()}})
        .Set(1);
  } catch (const std::exception& e) {
    Fatal(e.what());
  }
  return reg;
}

// Carries the pieces from NewMetrics to the constructor. Metrics has reference members that must
// be bound at construction, so every pointer here has to be set by then. The objects they point to
// belong to the registry, which the shared pointer keeps alive.
struct Metrics::Parts {
  std::shared_ptr<Registry> registry;
  prometheus::Family<prometheus::Counter>* streams = nullptr;
  prometheus::Gauge* active = nullptr;
  prometheus::Family<prometheus::Counter>* bytes = nullptr;
  prometheus::Family<prometheus::Histogram>* dial = nullptr;
  prometheus::Counter* reconnects = nullptr;
  prometheus::Gauge* sessionsActive = nullptr;
  prometheus::Histogram* sessionSeconds = nullptr;
  std::shared_ptr<detail::SessionCount> sessions;
};

// Adding the labelled children here makes them show as zero before the first event. Moving
// p.registry leaves the raw pointers valid, because registry_ now holds their owner.
Metrics::Metrics(Parts p)
    : Streams(*p.streams),
      ActiveStreams(*p.active),
      Bytes(*p.bytes),
      BytesUp(p.bytes->Add({{"direction", "up"}})),
      BytesDown(p.bytes->Add({{"direction", "down"}})),
      DialSeconds(*p.dial),
      Reconnects(*p.reconnects),
      SessionsActive(*p.sessionsActive),
      SessionSeconds(*p.sessionSeconds),
      registry_(std::move(p.registry)),
      statuses_{},
      dialOk_(p.dial->Add({{"result", "ok"}}, DialBuckets())),
      dialError_(p.dial->Add({{"result", "error"}}, DialBuckets())),
      sessions_(std::move(p.sessions)) {
  for (size_t i = 0; i < kStreamStatuses.size(); i++) {
    statuses_[i] = &Streams.Add({{"status", std::string(kStreamStatuses[i])}});
  }
}

std::shared_ptr<Metrics> NewMetrics(const std::shared_ptr<Registry>& reg, std::string_view subsystem, Clock now) {
  Metrics::Parts p;
  p.registry = reg;
  p.sessions = std::make_shared<detail::SessionCount>();
  p.sessions->now = std::move(now);
  try {
    prometheus::Registry& r = reg->families();
    p.streams = &prometheus::BuildCounter()
                     .Name(FQName(subsystem, "streams_total"))
                     .Help("Stream attempts by outcome; status=\"ok\" opened, any other status is why it failed.")
                     .Register(r);
    p.active = &prometheus::BuildGauge()
                    .Name(FQName(subsystem, "active_streams"))
                    .Help("Streams currently relaying.")
                    .Register(r)
                    .Add({});
    p.bytes = &prometheus::BuildCounter()
                   .Name(FQName(subsystem, "bytes_total"))
                   .Help("Relayed payload bytes; direction=\"up\" is buyer to target, \"down\" is target to buyer.")
                   .Register(r);
    p.dial = &prometheus::BuildHistogram()
                  .Name(FQName(subsystem, "dial_duration_seconds"))
                  .Help("Time to reach the destination of a stream, by result (ok or error).")
                  .Register(r);
    p.reconnects = &prometheus::BuildCounter()
                        .Name(FQName(subsystem, "reconnects_total"))
                        .Help("Tunnel sessions started after the first one.")
                        .Register(r)
                        .Add({});
    p.sessionsActive = &prometheus::BuildGauge()
                            .Name(FQName(subsystem, "sessions_active"))
                            .Help("Open tunnel sessions.")
                            .Register(r)
                            .Add({});
    p.sessionSeconds =
        &prometheus::BuildHistogram()
             .Name(FQName(subsystem, "session_duration_seconds"))
             .Help("How long tunnel sessions lasted, observed when they end.")
             .Register(r)
             .Add({}, prometheus::Histogram::BucketBoundaries{60, 300, 900, 3600, 10800, 21600, 43200, 86400, 259200});
  } catch (const std::exception& e) {
    // Builders throw on a name already taken, so a second call with the same subsystem on one
    // registry ends here.
    Fatal(e.what());
  }
  // p.sessions is copied, not moved, because Metrics needs the same object: its sessions write
  // what this collector reads.
  auto uptime = std::make_shared<UptimeCollector>(FQName(subsystem, "session_uptime_seconds"), p.sessions);
  if (Error err = reg->Register(std::move(uptime))) Fatal(err.Message());
  // make_shared cannot reach the private constructor, so this friend uses new. Shared ownership is
  // also what shared_from_this relies on in the methods that return closers.
  return std::shared_ptr<Metrics>(new Metrics(std::move(p)));
}

Closer Metrics::StreamOpened() {
  // statuses_ follows the order of kStreamStatuses, so "ok" must stay first there.
  statuses_[0]->Increment();
  ActiveStreams.Increment();
  // The closer keeps Metrics alive, so it may outlive the caller's own pointer. Destroying it
  // uncalled does not lower the gauge; the holder has to call it.
  return Once([self = shared_from_this()] { self->ActiveStreams.Decrement(); });
}

void Metrics::StreamFailed(std::string_view label) {
  auto it = std::find(kStreamStatuses.begin(), kStreamStatuses.end(), label);
  // The catch-all must stay last in the list. It keeps the number of series fixed: "dns_fail"
  // gives index 1, an unlisted label 15.
  if (it == kStreamStatuses.end()) it = kStreamStatuses.end() - 1;  // "other"
  statuses_[static_cast<size_t>(it - kStreamStatuses.begin())]->Increment();
}

void Metrics::ObserveDial(Duration d, const Error& err) { (err ? dialError_ : dialOk_).Observe(Seconds(d)); }

Closer Metrics::SessionStarted() {
  Time t0 = sessions_->now();
  {
    std::lock_guard lock(sessions_->mu);
    // The step from 0 to 1 alone sets the start. If A opens at 100 s, B opens at 130 s and A
    // closes at 150 s, the count goes 1, 2, 1 and upSince stays at 100, so a gather at 160 s
    // reports 60.
    if (sessions_->sessions++ == 0) sessions_->upSince = t0;
  }
  SessionsActive.Increment();
  return Once([self = shared_from_this(), t0] {
    self->SessionSeconds.Observe(Seconds(self->sessions_->now() - t0));
    self->SessionsActive.Decrement();
    std::lock_guard lock(self->sessions_->mu);
    // An old value of 1 means the last session closed. Count and upSince change under one lock, or
    // this reset could erase the start of a session opening at the same moment.
    if (self->sessions_->sessions-- == 1) self->sessions_->upSince = Time();
  });
}

// --- Text exposition format ---

namespace {

// Shortest text that reads back to the same value; +Inf, -Inf and NaN as the
// format spells them.
void AppendFloat(std::string& out, double v) {
  // to_chars would spell these values in lower case, so they are handled first.
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[32];
    // Unlike printf, to_chars ignores the locale, so the decimal point stays a dot. The shortest
    // form of a double fits in 32 bytes, and r.ptr marks its end because no terminator is written.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  }
}

// HELP text escapes backslash and newline; label values also the double quote.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// One sample line: name{labels[,extra="value"]} value [timestamp].
void AppendSample(std::string& out, std::string_view name, std::string_view suffix, const ClientMetric& m,
                  std::string_view extra_label, double extra_value, double value, bool integer = false,
                  uint64_t count = 0) {
  // With integer set, count is printed and value ignored; otherwise the reverse. Suffix "_bucket",
  // label result="ok", extra label le at 0.05 and count 3 end the line as
  // _bucket{result="ok",le="0.05"} 3.
  out.append(name).append(suffix);
  if (!m.label.empty() || !extra_label.empty()) {
    out += '{';
    bool first = true;
    for (const auto& l : m.label) {
      if (!first) out += ',';
      first = false;
      out.append(l.name).append("=\"");
      AppendEscaped(out, l.value, true);
      out += '"';
    }
    if (!extra_label.empty()) {
      if (!first) out += ',';
      out.append(extra_label).append("=\"");
      AppendFloat(out, extra_value);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  if (integer) {
    // A double holds every whole number only up to 2^53, and AppendFloat may choose exponent form,
    // so counts are printed as integers.
    out += std::to_string(count);
  } else {
    AppendFloat(out, value);
  }
  if (m.timestamp_ms != 0) out.append(" ").append(std::to_string(m.timestamp_ms));
  out += '\n';
}

std::string_view TypeName(MetricType t) {
  switch (t) {
    case MetricType::Counter:
      return "counter";
    case MetricType::Gauge:
      return "gauge";
    case MetricType::Summary:
      return "summary";
    case MetricType::Histogram:
      return "histogram";
    case MetricType::Untyped:
      break;
  }
  return "untyped";
}

std::string FamilyText(const MetricFamily& f) {
  std::string out;
  if (!f.help.empty()) {
    out.append("# HELP ").append(f.name).append(" ");
    AppendEscaped(out, f.help, false);
    out += '\n';
  }
  out.append("# TYPE ").append(f.name).append(" ").append(TypeName(f.type)).append("\n");
  for (const ClientMetric& m : f.metric) {
    switch (f.type) {
      case MetricType::Counter:
        AppendSample(out, f.name, "", m, {}, 0, m.counter.value);
        break;
      case MetricType::Gauge:
        AppendSample(out, f.name, "", m, {}, 0, m.gauge.value);
        break;
      case MetricType::Untyped:
        AppendSample(out, f.name, "", m, {}, 0, m.untyped.value);
        break;
      case MetricType::Summary:
        for (const auto& q : m.summary.quantile) AppendSample(out, f.name, "", m, "quantile", q.quantile, q.value);
        AppendSample(out, f.name, "_sum", m, {}, 0, m.summary.sample_sum);
        AppendSample(out, f.name, "_count", m, {}, 0, 0, true, m.summary.sample_count);
        break;
      case MetricType::Histogram: {
        const auto& h = m.histogram;
        for (const auto& b : h.bucket) {
          // cumulative_count already includes the lower buckets, so nothing is summed here:
          // observations of 0.03 and 0.2 give 1 at le 0.05 and 2 at le 0.25.
          AppendSample(out, f.name, "_bucket", m, "le", b.upper_bound, 0, true, b.cumulative_count);
        }
        // The format requires a +Inf bucket equal to _count, so one is added when the data lacks
        // it. empty() is tested first because back() on an empty list is undefined.
        if (h.bucket.empty() || !std::isinf(h.bucket.back().upper_bound)) {
          AppendSample(out, f.name, "_bucket", m, "le", std::numeric_limits<double>::infinity(), 0, true,
                       h.sample_count);
        }
        AppendSample(out, f.name, "_sum", m, {}, 0, h.sample_sum);
        AppendSample(out, f.name, "_count", m, {}, 0, 0, true, h.sample_count);
        break;
      }
    }
  }
  return out;
}

}  // namespace

Error WriteText(std::ostream& out, const Gatherer& g) {
  auto families = g.Gather();
  if (!families.ok()) return families.error();
  for (const MetricFamily& f : *families) {
    // Building the family first allows one write and one check for it. After a failure, families
    // already written stay in the stream.
    std::string text = FamilyText(f);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) return Error::New("obs: writing the metrics text failed");
  }
  return {};
}

}  // namespace corvane::obs
