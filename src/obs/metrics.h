// The agent's metrics: stream outcomes, relayed bytes, dial times and tunnel
// sessions, the process and build metrics beside them, and the Prometheus text
// exposition format they are written in. The agent opens no port; the command
// line writes the text to a file.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string_view>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "core/instant.h"
#include "core/result.h"

namespace corvane::obs {

// Every metric name starts with this.
inline constexpr std::string_view kNamespace = "corvane";

// The status labels of streams_total, in order; all exist from the start, so
// the output always shows every one. The agent itself produces the first eight.
// clang-format off
inline constexpr std::array<std::string_view, 16> kStreamStatuses = {
    "ok", "dns_fail", "blocked", "refused", "timeout", "paused", "limit", "error",
    "auth_failed", "auth_throttled", "quota_exhausted", "too_many_connections",
    "target_blocked", "no_device_available", "upstream_unreachable", "other"};
// clang-format on

// Gives metric families the way a registry gathers them: sorted by name.
class Gatherer {
 public:
  virtual ~Gatherer() = default;
  virtual Result<std::vector<prometheus::MetricFamily>> Gather() const = 0;
};

// Families made with prometheus-cpp's builders, plus collectors whose values
// are computed at each gather.
class Registry final : public Gatherer {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Where builders register. Registering a name twice throws from the builder.
  prometheus::Registry& families() { return families_; }

  // Adds a collector. Fails when a family it collects now already exists.
  Error Register(std::shared_ptr<const prometheus::Collectable> collector);

  // All families sorted by name, the samples of each sorted by their labels.
  // Fails when two sources collect a family of the same name.
  Result<std::vector<prometheus::MetricFamily>> Gather() const override;

 private:
  std::vector<prometheus::MetricFamily> CollectAll() const;

  prometheus::Registry families_{prometheus::Registry::InsertBehavior::Throw};
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const prometheus::Collectable>> collectors_;
};

// A fresh registry holding the process metrics (process_cpu_seconds_total,
// process_resident_memory_bytes, process_virtual_memory_bytes,
// process_start_time_seconds, process_open_fds, process_max_fds) and
// corvane_build_info.
std::shared_ptr<Registry> NewRegistry();

// Ends what a StreamOpened or SessionStarted call began. Only the first call
// acts; later calls, from any thread, do nothing.
using Closer = std::function<void()>;

namespace detail {
// The open-session count behind session_uptime_seconds, shared with its
// collector.
struct SessionCount {
  Clock now;
  std::mutex mu;
  int64_t sessions = 0;
  Time upSince;  // zero while no session is open
};
}  // namespace detail

class Metrics : public std::enable_shared_from_this<Metrics> {
 public:
  prometheus::Family<prometheus::Counter>& Streams;  // status
  prometheus::Gauge& ActiveStreams;
  prometheus::Family<prometheus::Counter>& Bytes;          // direction
  prometheus::Counter& BytesUp;                            // edge to target
  prometheus::Counter& BytesDown;                          // target to edge
  prometheus::Family<prometheus::Histogram>& DialSeconds;  // result
  prometheus::Counter& Reconnects;
  prometheus::Gauge& SessionsActive;
  prometheus::Histogram& SessionSeconds;

  // Counts an opened stream and marks it active until the closer runs.
  Closer StreamOpened();
  // Counts a failed stream; a label outside kStreamStatuses counts as "other".
  void StreamFailed(std::string_view label);
  // Records how long reaching a destination took, under result "error" when
  // err is set, else "ok".
  void ObserveDial(Duration d, const Error& err);
  // Counts an open tunnel session; the closer records its duration.
  Closer SessionStarted();

 private:
  struct Parts;
  explicit Metrics(Parts p);
  friend std::shared_ptr<Metrics> NewMetrics(const std::shared_ptr<Registry>&, std::string_view, Clock);

  std::shared_ptr<Registry> registry_;  // owns the families the references above point into
  std::array<prometheus::Counter*, kStreamStatuses.size()> statuses_;
  prometheus::Histogram& dialOk_;
  prometheus::Histogram& dialError_;
  std::shared_ptr<detail::SessionCount> sessions_;
};

// Makes the eight metrics named corvane_<subsystem>_<name> with their zero
// children and registers them on reg. A name already taken is a programming
// error: the process stops. `now` is the clock for session times.
std::shared_ptr<Metrics> NewMetrics(const std::shared_ptr<Registry>& reg, std::string_view subsystem, Clock now = Now);

// Writes every family of g in the Prometheus text exposition format. A gather
// error is returned before anything is written; then the first write error.
Error WriteText(std::ostream& out, const Gatherer& g);

}  // namespace corvane::obs
