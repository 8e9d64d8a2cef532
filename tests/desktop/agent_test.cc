// The desktop's logic against a real running agent: the engine with its
// control watcher, connected to the development edge on loopback. What the
// client writes changes what the agent does with the edge's streams, and the
// view built from the agent's status says so.
#include <absl/time/civil_time.h>
#include <absl/time/clock.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/client/client.h"
#include "desktop/model/tray.h"
#include "desktop/model/view.h"
#include "engine/engine_fixture.h"

namespace corvane::desktop {
namespace {

using namespace std::chrono_literals;

class DesktopWithAgent : public agent::testing::EngineFixture {
 protected:
  client::Client Client() const {
    client::Client c;
    c.Dirs = {(dir_ / "state").string(), (dir_ / "control").string()};
    return c;
  }
  appcore::View View(const client::Client& c) const {
    return appcore::BuildView(c.Snapshot(), absl::LocalTimeZone());
  }
  // Polls the view from this thread (the agent's thread stays free) until
  // pred holds; the last view read is in *last.
  bool ViewUntil(const client::Client& c, const std::function<bool(const appcore::View&)>& pred,
                 appcore::View* last) {
    auto end = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      *last = View(c);
      if (pred(*last)) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
  // Opens a stream to the echo target through the edge and closes it again,
  // all on the io thread (a stream belongs to its session's executor): how
  // the agent answered, and why.
  pb::StreamStatus OpenStatus(std::string* message = nullptr) {
    using Answer = std::pair<pb::StreamStatus, std::string>;
    auto [status, why] = Await([this]() -> agent::testing::asio::awaitable<Answer> {
      auto o = co_await edge_->OpenStream("127.0.0.1", echo_port_, 0);
      if (!o.ok()) co_return Answer{pb::STREAM_STATUS_UNSPECIFIED, o.error().Message()};
      if (o->result.status() == pb::STREAM_STATUS_OK) o->stream.Close();
      co_return Answer{o->result.status(), o->result.message()};
    }());
    if (message) *message = why;
    return status;
  }
};

TEST_F(DesktopWithAgent, PauseResumeAndLimitsChangeWhatTheAgentDoes) {
  StartEdge(EdgeOptions());
  StartAgent(AgentConfig());
  const client::Client c = Client();
  const i18n::Catalog cat = *i18n::LoadBuiltin();
  appcore::View v;

  ASSERT_TRUE(ViewUntil(c, [](const auto& v) { return v.Pill == "sharing"; }, &v)) << appcore::EncodeJSON(v);
  EXPECT_EQ(v.Agent, "running");
  EXPECT_TRUE(v.CanControl);
  EXPECT_EQ(v.Version, "test");
  EXPECT_TRUE(appcore::BuildTray(cat, "en", Now(), absl::LocalTimeZone(), v).CanPause);
  EXPECT_EQ(OpenStatus(), pb::STREAM_STATUS_OK);

  // Pause for an hour.
  auto until = appcore::PauseUntil("1h", Now(), absl::LocalTimeZone());
  ASSERT_TRUE(until.has_value());
  ASSERT_FALSE(c.Pause(*until));
  ASSERT_TRUE(ViewUntil(c, [](const auto& v) { return v.Pill == "paused"; }, &v)) << appcore::EncodeJSON(v);
  EXPECT_TRUE(v.Paused);
  ASSERT_TRUE(ParseRFC3339(v.Until).ok()) << v.Until;
  EXPECT_EQ(*ParseRFC3339(v.Until), Time::FromUnix(until->Unix()));
  std::string why;
  EXPECT_EQ(OpenStatus(&why), pb::STREAM_STATUS_PAUSED);
  EXPECT_EQ(why, "sharing is paused");
  appcore::Tray tray = appcore::BuildTray(cat, "en", Now(), absl::LocalTimeZone(), v);
  EXPECT_TRUE(tray.ShowResume);
  EXPECT_TRUE(tray.CanResume);

  // Resume.
  ASSERT_FALSE(c.Resume());
  ASSERT_TRUE(ViewUntil(c, [](const auto& v) { return v.Pill == "sharing" && !v.Paused; }, &v))
      << appcore::EncodeJSON(v);
  EXPECT_EQ(OpenStatus(), pb::STREAM_STATUS_OK);

  // The owner's limits: 8 Mbps, and sharing only in one hour of the week
  // twelve hours from now, so never now.
  const absl::CivilHour now = absl::ToCivilHour(absl::Now(), absl::LocalTimeZone());
  const int today = (static_cast<int>(absl::GetWeekday(absl::CivilDay(now))) - static_cast<int>(absl::Weekday::monday) + 7) % 7;
  appcore::LimitsInput form;
  form.MaxMbps = 8;
  form.MonthlyGB = 50;
  form.ResetDay = 5;
  form.Grid[today][(now.hour() + 12) % 24] = true;
  auto limits = form.LocalLimits();
  ASSERT_TRUE(limits.ok()) << limits.error().Message();
  ASSERT_FALSE(c.SaveLimits(*limits));
  ASSERT_TRUE(ViewUntil(c, [](const auto& v) { return v.Pill == "off_schedule" && v.Limits.Source == "file"; }, &v))
      << appcore::EncodeJSON(v);
  EXPECT_EQ(v.Limits.MaxMbps, 8);
  EXPECT_EQ(v.Limits.MonthlyGB, 50);
  EXPECT_EQ(v.Limits.ResetDay, 5);
  EXPECT_EQ(v.Limits.Grid, form.Grid);
  EXPECT_TRUE(v.Limits.Exact);
  EXPECT_EQ(v.MaxBytesPerSec, 1'000'000);
  EXPECT_EQ(v.Monthly.CapBytes, 50'000'000'000);
  EXPECT_NE(v.Until, "");  // when the schedule next opens
  EXPECT_EQ(OpenStatus(&why), pb::STREAM_STATUS_PAUSED);
  EXPECT_EQ(why, "outside the sharing schedule");

  // Back to the configuration.
  ASSERT_FALSE(c.ResetLimits());
  ASSERT_TRUE(ViewUntil(c, [](const auto& v) { return v.Pill == "sharing" && v.Limits.Source == "config"; }, &v))
      << appcore::EncodeJSON(v);
  EXPECT_EQ(v.MaxBytesPerSec, 0);
  EXPECT_EQ(v.Limits.Grid, schedulegrid::FullGrid());
  EXPECT_EQ(OpenStatus(), pb::STREAM_STATUS_OK);

  // The agent stops: its last status stays behind and goes stale.
  StopAgent();
  client::Client later = Client();
  later.Now = [] { return Now() + 31s; };
  EXPECT_EQ(View(later).Pill, "not_running");
}

}  // namespace
}  // namespace corvane::desktop
