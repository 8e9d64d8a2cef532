/*
 * Drives the agent's metrics through a fixture with a registry and a clock moved by hand, then
 * reads the results back as single values or as the full text. Sessions and streams are opened by
 * calls that return a closer, and calling the closer ends them; gauges, uptime and histograms
 * follow from these pairs. The last tests turn to the text writer: its escaping, and the errors it
 * returns when gathering or writing fails.
 */
#include "obs/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/build_info.h"
#include "metrics_test_util.h"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace corvane::obs {
namespace {

using metricstest::Fixture;
using metricstest::OddCollector;

// Children with labels must exist before their first event, so that a reader sees 0 and not a
// missing series. The checks therefore run on a fixture where nothing has happened yet.
TEST(Metrics, AFreshRegistryShowsEveryZeroChildAndBuildInfo) {
  Fixture f;
  std::string text = f.Text();
  // Doubled braces in the format string come out as single ones, giving a line such as
  // corvane_agent_streams_total{status="refused"} 0.
  for (std::string_view status : kStreamStatuses) {
    EXPECT_THAT(text, HasSubstr(fmt::format("corvane_agent_streams_total{{status=\"{}\"}} 0\n", status)));
  }
  EXPECT_THAT(text, HasSubstr("corvane_agent_bytes_total{direction=\"up\"} 0\n"));
  EXPECT_THAT(text, HasSubstr("corvane_agent_bytes_total{direction=\"down\"} 0\n"));
  EXPECT_THAT(text, HasSubstr("corvane_agent_dial_duration_seconds_count{result=\"ok\"} 0\n"));
  EXPECT_THAT(text, HasSubstr("corvane_agent_dial_duration_seconds_bucket{result=\"error\",le=\"+Inf\"} 0\n"));
  EXPECT_THAT(text, HasSubstr("corvane_agent_session_uptime_seconds 0\n"));
  EXPECT_THAT(text, HasSubstr("corvane_agent_active_streams 0\n"));
  EXPECT_THAT(text, HasSubstr("corvane_agent_reconnects_total 0\n"));
  // The line is checked in two pieces because the compiler label between them depends on the
  // build.
  EXPECT_THAT(text, HasSubstr(fmt::format("corvane_build_info{{commit=\"{}\",compiler=\"", kBuildCommit)));
  EXPECT_THAT(text, HasSubstr(fmt::format("\",version=\"{}\"}} 1\n", kBuildVersion)));
  EXPECT_THAT(text, HasSubstr("# HELP corvane_build_info Always 1; labels carry the build version.\n"
                              "# TYPE corvane_build_info gauge\n"));
  EXPECT_THAT(text, HasSubstr("# HELP corvane_agent_streams_total Stream attempts by outcome; status=\"ok\" opened, "
                              "any other status is why it failed.\n# TYPE corvane_agent_streams_total counter\n"));
  // The newline before the name and the space after it match only a sample line without labels; in
  // HELP and TYPE lines a space comes before the name.
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_virtual_memory_bytes",
                           "process_start_time_seconds", "process_open_fds", "process_max_fds"}) {
    EXPECT_THAT(text, HasSubstr(fmt::format("\n{} ", name)));
  }

  // Families come sorted by name.
  std::vector<std::string> names;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The name starts at offset 7, the length of "# TYPE ", and ends at the next space, so the
    // kind that follows is left out.
    if (line.rfind("# TYPE ", 0) == 0) names.push_back(line.substr(7, line.find(' ', 7) - 7));
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.size(), 15u);  // six process, build_info and the eight
}

// Each bucket also counts what the smaller ones hold. A session of 120 s is over 60 and under 300,
// so le="60" stays 0 and every bound from 300 up shows 1.
TEST(Metrics, HistogramsWriteCumulativeBucketsSumAndCount) {
  Fixture f;
  Closer end = f.m->SessionStarted();
  f.now = f.now + 120s;
  // The closer records the duration when it is called, so the clock has to move first.
  end();
  // 2.5 s lands exactly on a bound and counts there, since bounds are inclusive. The error decides
  // the label: a set one gives result="error", and the empty one below gives "ok".
  f.m->ObserveDial(2s + 500ms, Error::New("connection refused"));
  f.m->ObserveDial(3ms, {});
  std::string text = f.Text();
  EXPECT_THAT(text, HasSubstr("# TYPE corvane_agent_session_duration_seconds histogram\n"
                              "corvane_agent_session_duration_seconds_bucket{le=\"60\"} 0\n"
                              "corvane_agent_session_duration_seconds_bucket{le=\"300\"} 1\n"
                              "corvane_agent_session_duration_seconds_bucket{le=\"900\"} 1\n"
                              "corvane_agent_session_duration_seconds_bucket{le=\"3600\"} 1\n"
                              "corvane_agent_session_duration_seconds_bucket{le=\"10800\"} 1\n"
                              "corvane_agent_session_duration_seconds_bucket{le=\"21600\"} 1\n"
                              "corvane_agent_session_duration_seconds_bucket{le=\"43200\"} 1\n"
                              "corvane_agent_session_duration_seconds_bucket{le=\"86400\"} 1\n"
                              "corvane_agent_session_duration_seconds_bucket{le=\"259200\"} 1\n"
                              "corvane_agent_session_duration_seconds_bucket{le=\"+Inf\"} 1\n"
                              "corvane_agent_session_duration_seconds_sum 120\n"
                              "corvane_agent_session_duration_seconds_count 1\n"));
  EXPECT_THAT(text, HasSubstr("corvane_agent_dial_duration_seconds_bucket{result=\"error\",le=\"2.5\"} 1\n"
                              "corvane_agent_dial_duration_seconds_bucket{result=\"error\",le=\"5\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("corvane_agent_dial_duration_seconds_bucket{result=\"error\",le=\"1\"} 0\n"));
  EXPECT_THAT(text, HasSubstr("corvane_agent_dial_duration_seconds_sum{result=\"error\"} 2.5\n"));
  EXPECT_THAT(text, HasSubstr("corvane_agent_dial_duration_seconds_bucket{result=\"ok\",le=\"0.005\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("corvane_agent_dial_duration_seconds_sum{result=\"ok\"} 0.003\n"));
}

// Uptime runs from the start of the first session while at least one is open. The second starts at
// 10 s, so at 30 s a clock restarted for it would show 20 instead of the expected 30.
TEST(Metrics, OverlappingSessionsKeepUptimeFromTheFirstStartUntilBothEnd) {
  Fixture f;
  const std::string uptime = "corvane_agent_session_uptime_seconds";
  Closer first = f.m->SessionStarted();
  f.now = f.now + 10s;
  Closer second = f.m->SessionStarted();
  f.now = f.now + 5s;
  EXPECT_EQ(f.Value(uptime), 15);
  EXPECT_EQ(f.Value("corvane_agent_sessions_active"), 2);
  first();
  // If the repeated call counted again, the active sessions would drop to 0 and the uptime would
  // end while the second session is still open.
  first();  // acts once
  f.now = f.now + 15s;
  EXPECT_EQ(f.Value(uptime), 30);
  EXPECT_EQ(f.Value("corvane_agent_sessions_active"), 1);
  second();
  EXPECT_EQ(f.Value(uptime), 0);
  EXPECT_EQ(f.Value("corvane_agent_sessions_active"), 0);
  // A new run of sessions counts from its own start.
  Closer third = f.m->SessionStarted();
  // The clock has moved 37 s since the first session began, so 7 shows that the old start was
  // dropped when the count reached zero.
  f.now = f.now + 7s;
  EXPECT_EQ(f.Value(uptime), 7);
  third();
}

// Copies of a closer share one state, so after the first a() neither the second call nor the copy
// lowers the gauge again. The "ok" counter stays at 2 because it counts openings and closing does
// not touch it.
TEST(Metrics, AStreamCloserLowersActiveStreamsOnce) {
  Fixture f;
  Closer a = f.m->StreamOpened();
  Closer b = f.m->StreamOpened();
  EXPECT_EQ(f.Value("corvane_agent_active_streams"), 2);
  a();
  a();
  Closer copy = a;
  copy();
  EXPECT_EQ(f.Value("corvane_agent_active_streams"), 1);
  EXPECT_EQ(f.Value("corvane_agent_streams_total", {{"status", "ok"}}), 2);
  b();
  EXPECT_EQ(f.Value("corvane_agent_active_streams"), 0);
}

// A label is matched exactly, case included, and an unknown or empty one goes to "other". This
// keeps the set of series fixed whatever text callers pass.
TEST(Metrics, FailedStreamsCountUnderTheirLabelOrOther) {
  struct Case {
    std::string_view label;
    std::string counted;
  };
  const Case cases[] = {
      {"refused", "refused"},
      {"dns_fail", "dns_fail"},
      {"quota_exhausted", "quota_exhausted"},
      {"a_status_added_later", "other"},
      {"", "other"},
      {"REFUSED", "other"},
  };
  for (const Case& c : cases) {
    // A new fixture for each case starts the counters at 0, so the total below belongs to this one
    // failure.
    Fixture f;
    f.m->StreamFailed(c.label);
    EXPECT_EQ(f.Value("corvane_agent_streams_total", {{"status", c.counted}}), 1) << c.label;
    // Summing over all statuses shows that the failure was counted once and under no second label.
    // The sum reaches 1 for unknown labels too, so "other" is itself in kStreamStatuses.
    double total = 0;
    for (std::string_view s : kStreamStatuses)
      total += f.Value("corvane_agent_streams_total", {{"status", std::string(s)}});
    EXPECT_EQ(total, 1) << c.label;
  }
}

TEST(Metrics, BytesAndReconnectsAreCountedDirectly) {
  Fixture f;
  f.m->BytesUp.Increment(100);
  f.m->BytesDown.Increment(4096);
  f.m->Reconnects.Increment();
  EXPECT_EQ(f.Value("corvane_agent_bytes_total", {{"direction", "up"}}), 100);
  EXPECT_EQ(f.Value("corvane_agent_bytes_total", {{"direction", "down"}}), 4096);
  EXPECT_EQ(f.Value("corvane_agent_reconnects_total"), 1);
}

// Four threads of 500 rounds give 2000 streams, 2000 failures and 4000 bytes. A lost update would
// lower a counter, and a closer that acted twice would push the gauge away from 0.
TEST(Metrics, UpdatesFromManyThreadsAddUp) {
  Fixture f;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&f] {
      for (int i = 0; i < 500; i++) {
        Closer session = f.m->SessionStarted();
        Closer stream = f.m->StreamOpened();
        // The lambda holds its own copy of the closer, and the join makes sure that copy has run
        // before the call below repeats it.
        std::thread([stream] { stream(); }).join();  // closed from elsewhere, then again here
        stream();
        f.m->StreamFailed("limit");
        f.m->BytesDown.Increment(2);
        session();
      }
    });
  }
  // Gathering runs while the writers are busy and must succeed each time; the values are compared
  // only after all threads have joined.
  std::thread reader([&f] {
    for (int i = 0; i < 50; i++) EXPECT_TRUE(f.reg->Gather().ok());
  });
  for (auto& t : threads) t.join();
  reader.join();
  EXPECT_EQ(f.Value("corvane_agent_streams_total", {{"status", "ok"}}), 2000);
  EXPECT_EQ(f.Value("corvane_agent_streams_total", {{"status", "limit"}}), 2000);
  EXPECT_EQ(f.Value("corvane_agent_bytes_total", {{"direction", "down"}}), 4000);
  EXPECT_EQ(f.Value("corvane_agent_active_streams"), 0);
  EXPECT_EQ(f.Value("corvane_agent_sessions_active"), 0);
  f.now = f.now + 10s;  // a start left behind would now show as uptime
  EXPECT_EQ(f.Value("corvane_agent_session_uptime_seconds"), 0);
}

TEST(MetricsDeathTest, RegisteringTheSameMetricsTwiceStopsTheProcess) {
  // The threadsafe style runs the test binary again for the child instead of continuing from a
  // bare fork, which matters when a process may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto reg = NewRegistry();
  auto m = NewMetrics(reg, "agent");
  // The statement runs in a child process, so the registry here keeps only its first registration
  // and can still take the "edge" metrics below. The message is matched against what the child
  // writes to stderr.
  EXPECT_DEATH(NewMetrics(reg, "agent"), "obs: ");
  // Another subsystem is a different set of names.
  EXPECT_NE(NewMetrics(reg, "edge"), nullptr);
}

// Help text escapes backslashes and newlines; label values escape double quotes as well, because
// quotes enclose them. Very small and very large numbers are written with an exponent.
TEST(WriteText, EscapesHelpAndLabelValues) {
  Registry reg;
  ASSERT_FALSE(reg.Register(std::make_shared<OddCollector>("odd")));
  std::ostringstream out;
  ASSERT_FALSE(WriteText(out, reg));
  EXPECT_EQ(out.str(),
            "# HELP odd A help text with a backslash \\\\ and a\\nnewline.\n"
            "# TYPE odd summary\n"
            "odd{path=\"C:\\\\dir \\\"quoted\\\"\\nnext\",quantile=\"0.5\"} 0.25\n"
            "odd{path=\"C:\\\\dir \\\"quoted\\\"\\nnext\",quantile=\"0.99\"} 1e-07\n"
            "odd_sum{path=\"C:\\\\dir \\\"quoted\\\"\\nnext\"} 1e+21\n"
            "odd_count{path=\"C:\\\\dir \\\"quoted\\\"\\nnext\"} 3\n");
}

// Fails on every call, so the writer's handling of a gather error can be tested without a real
// registry.
class FailingGatherer final : public Gatherer {
 public:
  Result<std::vector<prometheus::MetricFamily>> Gather() const override { return Error::New("gather broke"); }
};

TEST(WriteText, ReturnsGatherAndWriteErrors) {
  std::ostringstream out;
  Error err = WriteText(out, FailingGatherer());
  EXPECT_EQ(err.Message(), "gather broke");
  // Gathering comes before any output, so a failure there leaves the stream empty and not half
  // written.
  EXPECT_EQ(out.str(), "");

  // A second source of a family name is caught at registration and at gather.
  Registry reg;
  ASSERT_FALSE(reg.Register(std::make_shared<OddCollector>("twice")));
  EXPECT_EQ(reg.Register(std::make_shared<OddCollector>("twice")).Message(),
            "obs: metric family \"twice\" is already registered");
  // This family goes straight into families(), but its name is new, so it does not stop the next
  // collector from registering.
  prometheus::BuildGauge().Name("later").Help("Registered after the collector.").Register(reg.families()).Add({});
  ASSERT_FALSE(reg.Register(std::make_shared<OddCollector>("other")));
  ASSERT_FALSE(reg.Register(std::make_shared<OddCollector>("late")));
  // Adding through families() does not pass through Register on reg, so this clash with the
  // collector is found only when the registry gathers.
  prometheus::BuildGauge().Name("late").Help("Clashes with the collector.").Register(reg.families()).Add({});
  err = WriteText(out, reg);
  EXPECT_EQ(err.Message(), "obs: metric family \"late\" is collected more than once");
  EXPECT_EQ(out.str(), "");

  Fixture f;
  std::ostringstream broken;
  // With badbit set every write to the stream fails, and WriteText has to return that as an error
  // although gathering succeeded.
  broken.setstate(std::ios::badbit);
  EXPECT_TRUE(WriteText(broken, *f.reg));
}

}  // namespace
}  // namespace corvane::obs
