#include "relay/limiter.h"

#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "manual_time.h"

namespace corvane::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One bucket on driven time; each request records when it was granted.
class LimiterTest : public ::testing::Test {
 protected:
  struct Outcome {
    bool done = false;
    Error err;
    Duration at{};  // driven time when the wait ended
  };

  std::shared_ptr<Limiter> Make(double limit, int64_t burst) {
    return std::make_shared<Limiter>(limit, burst, time_->clock(), time_);
  }

  std::shared_ptr<Outcome> Request(Limiter& l, int64_t n, Context ctx = Context::Background()) {
    auto out = std::make_shared<Outcome>();
    auto run = [](Limiter& l, int64_t n, Context ctx, std::shared_ptr<Outcome> out,
                  std::shared_ptr<testing::ManualTime> t) -> asio::awaitable<void> {
      out->err = co_await l.Wait(ctx, n);
      out->at = t->Elapsed();
      out->done = true;
    };
    asio::co_spawn(io_, run(l, n, ctx, out, time_), asio::detached);
    return out;
  }

  // Runs what is ready now, without moving time.
  void Poll() {
    io_.restart();
    io_.poll();
  }

  // Runs until every given request has finished.
  void RunAll(std::initializer_list<std::shared_ptr<Outcome>> outs) {
    ASSERT_TRUE(time_->Run(io_, [&] {
      for (const auto& o : outs) {
        if (!o->done) return false;
      }
      return true;
    }));
  }

  asio::io_context io_;
  std::shared_ptr<testing::ManualTime> time_ = std::make_shared<testing::ManualTime>();
};

TEST_F(LimiterTest, AFullBucketGrantsAtOnceThenWaitsForTheDeficitInRequestOrder) {
  auto l = Make(1000, 1000);  // 1000 tokens per second
  auto a = Request(*l, 1000);
  auto b = Request(*l, 500);
  auto c = Request(*l, 1000);
  auto d = Request(*l, 1);
  RunAll({a, b, c, d});
  EXPECT_EQ(a->at, 0ms);
  EXPECT_EQ(b->at, 500ms);
  EXPECT_EQ(c->at, 1500ms);
  EXPECT_EQ(d->at, 1501ms);
  for (const auto& o : {a, b, c, d}) EXPECT_FALSE(o->err);
  // Idle time refills the bucket, but never beyond the burst.
  time_->Advance(10s);
  EXPECT_DOUBLE_EQ(l->Tokens(), 1000);
}

TEST_F(LimiterTest, ACancelledWaitFailsWithTheCauseAndGivesItsTokensBack) {
  auto l = Make(1000, 1000);
  const Error gone = Error::New("stream gone");
  auto first = Request(*l, 1000);  // empties the bucket
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto cancelled = Request(*l, 1000, ctx);  // would be granted at 1 s
  Poll();
  EXPECT_DOUBLE_EQ(l->Tokens(), -1000);
  cancel(gone);
  RunAll({first, cancelled});
  EXPECT_TRUE(Is(cancelled->err, gone));
  EXPECT_EQ(cancelled->at, 0ms);
  EXPECT_DOUBLE_EQ(l->Tokens(), 0);
  // The next request is served as if the cancelled one had never asked.
  auto next = Request(*l, 500);
  RunAll({next});
  EXPECT_EQ(next->at, 500ms);

  // A context that is already done fails before reserving anything.
  auto late = Request(*l, 1, ctx);
  RunAll({late});
  EXPECT_TRUE(Is(late->err, gone));
  EXPECT_DOUBLE_EQ(l->Tokens(), 0);
}

TEST_F(LimiterTest, RateAndBurstChangesApplyToLaterRequestsWithoutReorderingGrants) {
  auto l = Make(1000, 1000);
  auto a = Request(*l, 1000);
  auto b = Request(*l, 1000);  // granted at 1 s under the old rate
  Poll();
  l->SetLimit(100000);
  auto c = Request(*l, 1000);  // the new rate alone would grant it at 20 ms
  RunAll({a, b, c});
  EXPECT_EQ(b->at, 1s);
  EXPECT_EQ(c->at, 1s);
  EXPECT_DOUBLE_EQ(l->Limit(), 100000);

  // A smaller burst caps what idle time can store.
  l->SetBurst(300);
  time_->Advance(1s);
  EXPECT_DOUBLE_EQ(l->Tokens(), 300);
  EXPECT_EQ(l->Burst(), 300);
  auto too_big = Request(*l, 301);
  RunAll({too_big});
  EXPECT_EQ(too_big->err.Message(), "relay: wait for 301 tokens exceeds the burst of 300");
}

TEST_F(LimiterTest, UnlimitedGrantsEverythingAtOnceAndAFiniteRateThenStartsFull) {
  auto l = Make(Limiter::kInf, 0);
  EXPECT_TRUE(l->Unlimited());
  auto huge = Request(*l, int64_t{1} << 40);
  RunAll({huge});
  EXPECT_FALSE(huge->err);
  EXPECT_EQ(huge->at, 0ms);

  // What the engine does when a limit arrives: burst, then rate.
  l->SetBurst(131072);
  l->SetLimit(100000);
  EXPECT_FALSE(l->Unlimited());
  EXPECT_DOUBLE_EQ(l->Tokens(), 131072);
  auto a = Request(*l, 131072);
  auto b = Request(*l, 100000);
  RunAll({a, b});
  EXPECT_EQ(a->at, 0ms);
  EXPECT_EQ(b->at, 1s);

  // Back to unlimited: a waiter's reservation is kept, new requests pass.
  auto c = Request(*l, 100000);  // due at 2 s
  Poll();
  l->SetLimit(Limiter::kInf);
  auto d = Request(*l, 5'000'000);
  Poll();
  EXPECT_TRUE(d->done);
  RunAll({c});
  EXPECT_EQ(c->at, 2s);
}

TEST_F(LimiterTest, WaitSomeTakesAtMostTheBurstAndWaitTokensDrawsInSteps) {
  auto l = Make(16384, 16384);
  corvane::Result<int64_t> got = int64_t{-1};
  auto run = [&]() -> asio::awaitable<void> { got = co_await l->WaitSome(Context::Background(), 30000); };
  asio::co_spawn(io_, run(), asio::detached);
  Poll();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 16384);

  // A 30000-byte chunk: 16384 now from a full bucket, then 13616 once they
  // have accrued; asking for all 30000 at once could never be granted.
  time_->Advance(1s);
  Error err = Error::New("not run");
  auto draw = [&]() -> asio::awaitable<void> { err = co_await WaitTokens(*l, Context::Background(), 30000); };
  const Duration start = time_->Elapsed();
  asio::co_spawn(io_, draw(), asio::detached);
  ASSERT_TRUE(time_->Run(io_, [&] { return !err || err.Message() != "not run"; }));
  EXPECT_FALSE(err);
  EXPECT_EQ(time_->Elapsed() - start, Duration(13616LL * 1'000'000'000 / 16384));
  EXPECT_NEAR(l->Tokens(), 0, 1e-3);  // durations are whole nanoseconds
}

TEST_F(LimiterTest, ZeroBurstAndZeroRate) {
  struct Case {
    double limit;
    int64_t burst;
    std::string_view want;
  };
  const Case cases[] = {
      {1000, 0, "relay: limiter has zero burst"},
      {1000, -5, "relay: limiter has zero burst"},
      {Limiter::kInf, 0, ""},  // unlimited ignores the burst
  };
  for (const auto& c : cases) {
    auto l = Make(c.limit, c.burst);
    Error err = Error::New("not run");
    auto draw = [&]() -> asio::awaitable<void> { err = co_await WaitTokens(*l, Context::Background(), 100); };
    asio::co_spawn(io_, draw(), asio::detached);
    io_.restart();
    Poll();
    EXPECT_EQ(err.Message(), c.want) << c.limit << " " << c.burst;
  }

  // A zero rate grants what is in the bucket and then waits until cancelled.
  auto l = Make(0, 100);
  auto a = Request(*l, 60);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto b = Request(*l, 60, ctx);
  RunAll({a});
  EXPECT_FALSE(time_->Run(io_, [&] { return b->done; }));
  cancel();
  RunAll({b});
  EXPECT_TRUE(Is(b->err, kCanceled));
  EXPECT_DOUBLE_EQ(l->Tokens(), 40);
}

TEST(LimiterRealTime, ShortWaitsCompleteOnTheSystemSleeper) {
  // The one test on real timers: a wait of a few milliseconds ends.
  asio::io_context io;
  auto l = std::make_shared<Limiter>(1000, 10);
  Error err = Error::New("not run");
  auto run = [&]() -> asio::awaitable<void> {
    co_await l->Wait(Context::Background(), 10);
    err = co_await l->Wait(Context::Background(), 5);
  };
  asio::co_spawn(io, run(), asio::detached);
  io.run();
  EXPECT_FALSE(err);
}

// The system sleeper on real timers, without measuring time: each sleep below
// ends only by the way under test (an hour or forever otherwise).
TEST(SystemSleeperTest, EndsByItsTimeItsContextOrItsCallersCancellation) {
  auto sleeper = SystemSleeper();
  const Error cause = Error::New("stream gone");
  struct Case {
    const char* name;
    Duration d;
    bool cancel_ctx_from_another_thread;
    bool cancel_caller;
    Error want;
  };
  const Case cases[] = {
      {"a short sleep ends", std::chrono::milliseconds(1), false, false, Error()},
      {"the context ends it, from another thread", Duration::max(), true, false, cause},
      {"the context ends an hour's sleep", std::chrono::hours(1), true, false, cause},
      {"the caller's cancellation ends it", Duration::max(), false, true, kCanceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::optional<Error> got;
    asio::cancellation_signal caller;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await sleeper->Sleep(ctx, c.d); },
        asio::bind_cancellation_slot(caller.slot(), asio::detached));
    io.poll();  // the sleep has started
    // A millisecond can pass before poll returns on a loaded machine; only the long sleeps are sure to be waiting.
    if (c.d >= std::chrono::hours(1)) {
      ASSERT_FALSE(got.has_value());
    }
    std::thread other;
    if (c.cancel_ctx_from_another_thread) other = std::thread([cancel = cancel, &cause] { cancel(cause); });
    if (c.cancel_caller) caller.emit(asio::cancellation_type::terminal);
    io.run();
    if (other.joinable()) other.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Message(), c.want.Message());
  }
  // A context that has ended already: no wait at all.
  asio::io_context io;
  auto [done, cancel] = WithCancel(Context::Background());
  cancel(cause);
  std::optional<Error> got;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got = co_await sleeper->Sleep(done, Duration::max()); }, asio::detached);
  io.run();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(Is(*got, cause));
}

}  // namespace
}  // namespace corvane::relay
