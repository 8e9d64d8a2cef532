// What the metrics tests share: a registry on a hand-moved clock, and a
// collector with awkward texts.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "obs/metrics.h"

namespace corvane::obs::metricstest {

// A registry with the agent's metrics on a clock the test moves by hand.
struct Fixture {
  Time now = Time::FromUnix(1'700'000'000);
  std::shared_ptr<Registry> reg = NewRegistry();
  std::shared_ptr<Metrics> m = NewMetrics(reg, "agent", [this] { return now; });

  std::string Text() const {
    std::ostringstream out;
    Error err = WriteText(out, *reg);
    EXPECT_FALSE(err) << err.Message();
    return out.str();
  }

  // The value of one counter or gauge sample.
  double Value(const std::string& name, const std::vector<prometheus::ClientMetric::Label>& labels = {}) const {
    auto families = reg->Gather();
    EXPECT_TRUE(families.ok());
    for (const auto& f : *families) {
      if (f.name != name) continue;
      for (const auto& m : f.metric) {
        if (m.label != labels) continue;
        return f.type == prometheus::MetricType::Counter ? m.counter.value : m.gauge.value;
      }
    }
    ADD_FAILURE() << "no sample " << name;
    return -1;
  }
};

// A collector with awkward texts, to check the escaping and the summary form.
class OddCollector final : public prometheus::Collectable {
 public:
  explicit OddCollector(std::string name) : name_(std::move(name)) {}
  std::vector<prometheus::MetricFamily> Collect() const override {
    prometheus::MetricFamily f;
    f.name = name_;
    f.help = "A help text with a backslash \\ and a\nnewline.";
    f.type = prometheus::MetricType::Summary;
    prometheus::ClientMetric m;
    m.label = {{"path", "C:\\dir \"quoted\"\nnext"}};
    m.summary.sample_count = 3;
    m.summary.sample_sum = 1e21;
    m.summary.quantile = {{0.5, 0.25}, {0.99, 1e-7}};
    f.metric.push_back(m);
    return {f};
  }

 private:
  std::string name_;
};

}  // namespace corvane::obs::metricstest
