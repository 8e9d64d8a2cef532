#include "relay/pipe.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>

#include "manual_time.h"
#include "memory_stream.h"
#include "tunnel/mux/session.h"
#include "socket_pair.h"

namespace corvane::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using testing::MemoryPipe;
using testing::MemoryStream;

std::pair<tcp::socket, tcp::socket> TcpPair(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  return {std::move(client), acceptor.accept()};
}

std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(seed + i % 251);
  return s;
}

template <typename S>
asio::awaitable<void> WriteThenHalfClose(S& s, std::string data) {
  co_await asio::async_write(s, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  (void)CloseWrite(s);
}

template <typename S>
asio::awaitable<std::string> ReadToEnd(S& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    out.append(buf, n);
    if (ec) co_return out;
  }
}

class PipeTest : public ::testing::Test {
 protected:
  template <typename A, typename B>
  std::shared_ptr<std::optional<PipeResult>> Start(A& a, B& b, Options o) {
    auto out = std::make_shared<std::optional<PipeResult>>();
    auto run = [](A& a, B& b, Options o, std::shared_ptr<std::optional<PipeResult>> out) -> asio::awaitable<void> {
      *out = co_await Pipe(a, b, std::move(o));
    };
    asio::co_spawn(io_, run(a, b, std::move(o), out), asio::detached);
    return out;
  }

  // Driven time for the pipe's ticker and its limiter.
  Options Driven(Options o = {}) {
    o.Clock = time_->clock();
    o.Sleeper = time_;
    return o;
  }

  // Runs the loop until done() holds; the bound is reached only by a hang.
  bool RunUntil(const std::function<bool()>& done) {
    auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      io_.restart();
      io_.run_one_for(5ms);
    }
    return done();
  }

  asio::io_context io_;
  std::shared_ptr<testing::ManualTime> time_ = std::make_shared<testing::ManualTime>();
};

TEST(TickPeriod, IsAQuarterOfTheIdleTimeoutClampedTo10msAnd5s) {
  struct Case {
    Duration idle, want;
  };
  const Case cases[] = {
      {5min, 5s}, {1h, 5s}, {20s, 5s}, {1s, 250ms}, {100ms, 25ms}, {40ms, 10ms}, {20ms, 10ms}, {1ms, 10ms},
  };
  for (const auto& c : cases) EXPECT_EQ(TickPeriod(c.idle), c.want) << FormatDuration(c.idle);
}

// The edge half-closes first: the target gets FIN and still answers, and its
// answer reaches the edge until the target closes.
template <typename Edge, typename A>
void HalfCloseFromTheEdge(asio::io_context& io, Edge& edge, A& a) {
  auto [b, target] = TcpPair(io);
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  const std::string answer = Pattern(300000, 'a');
  std::optional<std::string> target_got, edge_got;
  int64_t a_to_b_calls = 0, b_to_a_calls = 0, a_to_b_sum = 0, b_to_a_sum = 0;
  Options o;
  o.OnAToB = [&](int64_t n) { a_to_b_calls++, a_to_b_sum += n; };
  o.OnBToA = [&](int64_t n) { b_to_a_calls++, b_to_a_sum += n; };
  std::optional<PipeResult> r;
  auto pipe = [&]() -> asio::awaitable<void> { r = co_await Pipe(a, b, o); };
  auto edge_side = [&]() -> asio::awaitable<void> {
    co_await WriteThenHalfClose(edge, request);
    edge_got = co_await ReadToEnd(edge);
  };
  auto target_side = [&]() -> asio::awaitable<void> {
    target_got = co_await ReadToEnd(target);  // ends only on the FIN passed through
    co_await WriteThenHalfClose(target, answer);
  };
  asio::co_spawn(io, pipe(), asio::detached);
  asio::co_spawn(io, edge_side(), asio::detached);
  asio::co_spawn(io, target_side(), asio::detached);
  io.run_for(10s);  // a bound, not a measurement: a lost half-close would hang
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*target_got, request);
  EXPECT_EQ(*edge_got, answer);
  EXPECT_EQ(r->AToB, static_cast<int64_t>(request.size()));
  EXPECT_EQ(r->BToA, static_cast<int64_t>(answer.size()));
  EXPECT_FALSE(r->IdleTimedOut);
  EXPECT_EQ(a_to_b_sum, r->AToB);
  EXPECT_EQ(b_to_a_sum, r->BToA);
  EXPECT_EQ(a_to_b_calls, 1);
  EXPECT_GE(b_to_a_calls, static_cast<int64_t>(answer.size() / kBufferSize));
  EXPECT_FALSE(b.is_open());
}

TEST_F(PipeTest, HalfCloseFromTheEdgeOverTcp) {
  auto [edge, a] = TcpPair(io_);
  HalfCloseFromTheEdge(io_, edge, a);
  EXPECT_FALSE(a.is_open());
}

TEST_F(PipeTest, HalfCloseFromTheEdgeOverATunnelLikeStream) {
  auto [edge, a] = MemoryPipe(io_.get_executor());
  HalfCloseFromTheEdge(io_, edge, a);
  // The target's close reached the tunnel side as a half-close, then the
  // pipe closed it once.
  EXPECT_EQ(a.close_write_calls(), 1);
  EXPECT_EQ(a.close_calls(), 1);
}

// Each direction's buffer starts at a page and doubles whenever a read fills
// it, up to kBufferSize, so the chunks of one long write come in that
// order; every byte arrives, in order, either way.
TEST_F(PipeTest, ChunksGrowFromOnePageToTheFullBufferPerDirection) {
  auto [edge, a] = MemoryPipe(io_.get_executor());
  auto [b, target] = MemoryPipe(io_.get_executor());
  const std::string request = Pattern(50000, 'r'), answer = Pattern(200000, 'a');
  std::vector<int64_t> up, down;
  Options o;
  o.OnAToB = [&](int64_t n) { up.push_back(n); };
  o.OnBToA = [&](int64_t n) { down.push_back(n); };
  std::optional<std::string> target_got, edge_got;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> { co_await Pipe(a, b, o); }, asio::detached);
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        co_await WriteThenHalfClose(edge, request);
        edge_got = co_await ReadToEnd(edge);
      },
      asio::detached);
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        co_await WriteThenHalfClose(target, answer);
        target_got = co_await ReadToEnd(target);
      },
      asio::detached);
  io_.run_for(10s);  // a bound, not a measurement
  ASSERT_TRUE(target_got && edge_got);
  EXPECT_EQ(*target_got, request);
  EXPECT_EQ(*edge_got, answer);
  auto expected = [](size_t total) {
    std::vector<int64_t> v;
    for (size_t cap = kFirstBufferSize, left = total; left > 0;) {
      size_t n = std::min(cap, left);
      v.push_back(static_cast<int64_t>(n));
      left -= n;
      if (n == cap) cap = std::min(cap * 2, kBufferSize);
    }
    return v;
  };
  EXPECT_EQ(up, expected(request.size()));
  EXPECT_EQ(down, expected(answer.size()));
}

// A pipe that moves bytes in place (between the tunnel's stream and a
// socket) never asks for a buffer, so it must not hold one from the start:
// with thousands of streams open, two pages each add up.
TEST(PipeCoreTest, BuffersAreMadeOnFirstUseOnly) {
  detail::PipeCore core{Options{}};
  EXPECT_EQ(core.Held(), 0u);
  ASSERT_NE(core.buffer(1), nullptr);
  EXPECT_EQ(core.Held(), kFirstBufferSize);
  core.Grow(1);
  EXPECT_EQ(core.Held(), 0u);
  core.buffer(1);
  core.buffer(0);
  EXPECT_EQ(core.Held(), 3 * kFirstBufferSize);
}

TEST_F(PipeTest, ClosingOneSideFromOutsideEndsBothDirections) {
  struct Case {
    bool close_a;
  };
  for (Case c : {Case{true}, Case{false}}) {
    auto [edge, a] = TcpPair(io_);
    auto [b, target] = TcpPair(io_);
    auto r = Start(a, b, {});
    // The peers stay open and silent: only the outside close can end it.
    asio::steady_timer later(io_, 20ms);
    later.async_wait([&](auto) { c.close_a ? a.close() : b.close(); });
    io_.restart();
    io_.run_for(10s);
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->AToB + (*r)->BToA, 0);
    EXPECT_FALSE((*r)->IdleTimedOut);
    EXPECT_FALSE(a.is_open());
    EXPECT_FALSE(b.is_open());
  }
  // The same on a tunnel-like stream.
  auto [edge, a] = MemoryPipe(io_.get_executor());
  auto [b, target] = MemoryPipe(io_.get_executor());
  auto r = Start(a, b, Driven());
  ASSERT_FALSE(time_->Run(io_, [&] { return r->has_value(); }));
  a.Close();
  ASSERT_TRUE(time_->Run(io_, [&] { return r->has_value(); }));
  EXPECT_TRUE(b.closed());
  EXPECT_EQ(b.close_calls(), 1);
}

TEST_F(PipeTest, CancellingTheCallerClosesBothAndStillReturnsTheCounts) {
  for (bool with_idle_timeout : {false, true}) {
    auto [edge, a] = MemoryPipe(io_.get_executor());
    auto [b, target] = MemoryPipe(io_.get_executor());
    Options o = Driven();
    if (with_idle_timeout) o.IdleTimeout = 1min;
    std::optional<PipeResult> r;
    bool threw = false;
    auto run = [&]() -> asio::awaitable<void> {
      try {
        r = co_await Pipe(a, b, o);
      } catch (const std::exception& e) {
        threw = true;
        ADD_FAILURE() << e.what();
      }
    };
    asio::cancellation_signal cancel;
    asio::co_spawn(io_, run(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    asio::co_spawn(io_, WriteThenHalfClose(edge, "early"), asio::detached);
    io_.restart();
    io_.poll();  // without moving time: no tick comes
    ASSERT_FALSE(r.has_value());
    cancel.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(time_->Run(io_, [&] { return r.has_value() || threw; }));
    EXPECT_FALSE(threw);
    EXPECT_FALSE(r->IdleTimedOut);
    EXPECT_EQ(r->AToB, 5);
    EXPECT_EQ(a.close_calls(), 1);
    EXPECT_EQ(b.close_calls(), 1);
  }
}

TEST_F(PipeTest, IdleTimeoutEndsThePipeWithinOneTickAfterTheLastByte) {
  auto [edge, a] = MemoryPipe(io_.get_executor());
  auto [b, target] = MemoryPipe(io_.get_executor());
  Options o = Driven();
  o.IdleTimeout = 1s;  // ticks every 250 ms
  auto r = Start(a, b, o);
  ASSERT_TRUE(time_->Run(io_, [&] { return r->has_value(); }));
  EXPECT_TRUE((*r)->IdleTimedOut);
  EXPECT_GE(time_->Elapsed(), 1s);
  EXPECT_LE(time_->Elapsed(), 1250ms);
  EXPECT_EQ(a.close_calls(), 1);  // close-both ran once
  EXPECT_EQ(b.close_calls(), 1);
  EXPECT_EQ(time_->PendingSleeps(), 0u);  // the ticker stopped
}

TEST_F(PipeTest, TrafficInEitherDirectionKeepsThePipeAlive) {
  auto [edge, a] = MemoryPipe(io_.get_executor());
  auto [b, target] = MemoryPipe(io_.get_executor());
  Options o = Driven();
  o.IdleTimeout = 1s;
  auto r = Start(a, b, o);
  // A byte every 900 ms, alternating directions, five times.
  Duration last_byte{};
  auto talk = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 5; i++) {
      co_await time_->Sleep(Context::Background(), 900ms);
      auto& s = i % 2 == 0 ? edge : target;
      co_await asio::async_write(s, asio::buffer("x", 1), asio::as_tuple(asio::use_awaitable));
      last_byte = time_->Elapsed();
    }
  };
  asio::co_spawn(io_, talk(), asio::detached);
  ASSERT_TRUE(time_->Run(io_, [&] { return r->has_value(); }));
  EXPECT_TRUE((*r)->IdleTimedOut);
  EXPECT_EQ(last_byte, 4500ms);
  EXPECT_GE(time_->Elapsed(), last_byte + 1s);
  EXPECT_LE(time_->Elapsed(), last_byte + 1250ms);
  EXPECT_EQ((*r)->AToB, 3);
  EXPECT_EQ((*r)->BToA, 2);
}

TEST_F(PipeTest, SharedLimiterPacesBothDirectionsTogether) {
  // 100000 bytes per second, burst 131072, a full bucket: 1000000 bytes take
  // (1000000 - 131072) / 100000 s, however they are split.
  struct Case {
    size_t a_to_b, b_to_a;
  };
  for (Case c : {Case{1000000, 0}, Case{0, 1000000}, Case{600000, 400000}, Case{1, 999999}}) {
    time_ = std::make_shared<testing::ManualTime>();
    auto limiter = std::make_shared<Limiter>(100000, 131072, time_->clock(), time_);
    auto [edge, a] = MemoryPipe(io_.get_executor());
    auto [b, target] = MemoryPipe(io_.get_executor());
    Options o = Driven();
    o.Limiter = limiter;
    auto r = Start(a, b, o);
    asio::co_spawn(io_, WriteThenHalfClose(edge, Pattern(c.a_to_b, 'e')), asio::detached);
    asio::co_spawn(io_, WriteThenHalfClose(target, Pattern(c.b_to_a, 't')), asio::detached);
    ASSERT_TRUE(time_->Run(io_, [&] { return r->has_value(); }));
    EXPECT_EQ((*r)->AToB, static_cast<int64_t>(c.a_to_b));
    EXPECT_EQ((*r)->BToA, static_cast<int64_t>(c.b_to_a));
    EXPECT_NEAR(Seconds(time_->Elapsed()), 8.68928, 1e-6) << c.a_to_b << "/" << c.b_to_a;
    // Everything arrived, in order.
    std::optional<std::string> at_target, at_edge;
    auto drain = [&]() -> asio::awaitable<void> {
      at_target = co_await ReadToEnd(target);
      at_edge = co_await ReadToEnd(edge);
    };
    asio::co_spawn(io_, drain(), asio::detached);
    ASSERT_TRUE(time_->Run(io_, [&] { return at_edge.has_value(); }));
    EXPECT_EQ(*at_target, Pattern(c.a_to_b, 'e'));
    EXPECT_EQ(*at_edge, Pattern(c.b_to_a, 't'));
  }
}

TEST_F(PipeTest, ZeroBurstEndsEachDirectionWithoutWriting) {
  auto [edge, a] = MemoryPipe(io_.get_executor());
  auto [b, target] = MemoryPipe(io_.get_executor());
  Options o = Driven();
  o.Limiter = std::make_shared<Limiter>(1000, 0, time_->clock(), time_);
  int64_t written = 0;
  o.OnAToB = o.OnBToA = [&](int64_t n) { written += n; };
  auto r = Start(a, b, o);
  asio::co_spawn(io_, asio::async_write(edge, asio::buffer("hello", 5), asio::use_awaitable), asio::detached);
  asio::co_spawn(io_, asio::async_write(target, asio::buffer("world", 5), asio::use_awaitable), asio::detached);
  ASSERT_TRUE(time_->Run(io_, [&] { return r->has_value(); }));
  EXPECT_EQ((*r)->AToB, 0);
  EXPECT_EQ((*r)->BToA, 0);
  EXPECT_EQ(written, 0);
  // Each direction ended with a half-close and nothing before it.
  std::optional<std::string> at_target;
  auto drain = [&]() -> asio::awaitable<void> { at_target = co_await ReadToEnd(target); };
  asio::co_spawn(io_, drain(), asio::detached);
  ASSERT_TRUE(time_->Run(io_, [&] { return at_target.has_value(); }));
  EXPECT_EQ(*at_target, "");
}

TEST_F(PipeTest, IdleTimeoutAbortsALimiterWaitAndDropsItsChunk) {
  auto [edge, a] = MemoryPipe(io_.get_executor());
  auto [b, target] = MemoryPipe(io_.get_executor());
  auto limiter = std::make_shared<Limiter>(1000, 1000, time_->clock(), time_);
  Options o = Driven();
  o.Limiter = limiter;
  o.IdleTimeout = 1s;
  auto r = Start(a, b, o);
  // 5000 bytes need 4 s of tokens; the pipe sees no activity meanwhile.
  const std::string chunk = Pattern(5000, 'x');
  asio::co_spawn(io_, asio::async_write(edge, asio::buffer(chunk), asio::use_awaitable), asio::detached);
  ASSERT_TRUE(time_->Run(io_, [&] { return r->has_value(); }));
  EXPECT_TRUE((*r)->IdleTimedOut);
  EXPECT_EQ((*r)->AToB, 0);
  EXPECT_LE(time_->Elapsed(), 1250ms);
  // The aborted wait gave back its reservation.
  EXPECT_GE(limiter->Tokens(), 0);
}

TEST_F(PipeTest, AFailedWriteEndsItsDirectionAndTheRestFinishes) {
  auto [edge, a] = MemoryPipe(io_.get_executor());
  auto [b, target] = MemoryPipe(io_.get_executor());
  target.Close();  // writes to B fail; reads from B see end of stream
  auto r = Start(a, b, Driven());
  asio::co_spawn(io_, WriteThenHalfClose(edge, "lost"), asio::detached);
  ASSERT_TRUE(time_->Run(io_, [&] { return r->has_value(); }));
  EXPECT_EQ((*r)->AToB, 0);
  EXPECT_EQ((*r)->BToA, 0);
  EXPECT_TRUE(a.closed());
  EXPECT_TRUE(b.closed());
}

// Two multiplexer sessions over a socket pair, as the edge and the agent,
// and one stream the edge opened.
struct TunnelPair {
  explicit TunnelPair(asio::io_context& io) : x(io), y(io) {
    test_support::ConnectPair(x, y);
    tunnel::mux::Config cfg;
    cfg.EnableKeepAlive = false;
    agent = *tunnel::mux::Session::Client(tunnel::mux::MakeConn(std::move(x)), cfg);
    edge = *tunnel::mux::Session::Server(tunnel::mux::MakeConn(std::move(y)), cfg);
  }
  template <typename Run>
  bool Open(Run&& run_until) {
    std::optional<corvane::Result<tunnel::mux::Stream>> opened, accepted;
    asio::co_spawn(
        x.get_executor(), [&]() -> asio::awaitable<void> { opened = co_await edge.OpenStream(); }, asio::detached);
    asio::co_spawn(
        x.get_executor(), [&]() -> asio::awaitable<void> { accepted = co_await agent.AcceptStream(); },
        asio::detached);
    if (!run_until([&] { return opened && accepted; }) || !opened->ok() || !accepted->ok()) return false;
    at_edge = **opened;
    at_agent = **accepted;
    return true;
  }
  test_support::StreamSocket x, y;
  tunnel::mux::Session agent, edge;
  tunnel::mux::Stream at_edge, at_agent;
};

// Between the tunnel's stream and a socket the pipe moves bytes in place:
// every byte arrives both ways, past the stream's window, and the
// half-closes pass through as they do for any other pair.
TEST_F(PipeTest, HalfCloseFromTheEdgeOverTheTunnelsOwnStream) {
  TunnelPair tunnel(io_);
  ASSERT_TRUE(tunnel.Open([this](const std::function<bool()>& done) { return RunUntil(done); }));
  HalfCloseFromTheEdge(io_, tunnel.at_edge, tunnel.at_agent);
}

// A tunnel stream closed from outside (here by cancelling the caller) ends
// at once on both sides: its own Close would only half-close it, so the edge
// would read end of stream and the stream would wait in both tables for the
// edge to close too. Instead the edge's read fails with a reset and both
// tables are empty.
TEST_F(PipeTest, ClosingATunnelStreamFromOutsideResetsItOnBothSides) {
  namespace mux = tunnel::mux;
  TunnelPair tunnel(io_);
  ASSERT_TRUE(tunnel.Open([this](const std::function<bool()>& done) { return RunUntil(done); }));
  mux::Stream at_edge = tunnel.at_edge, a = tunnel.at_agent;

  auto [b, target] = TcpPair(io_);
  std::optional<PipeResult> r;
  asio::cancellation_signal cancel;
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { r = co_await Pipe(a, b, {}); },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  std::optional<boost::system::error_code> edge_end;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        co_await asio::async_write(at_edge, asio::buffer("hello", 5), asio::as_tuple(asio::use_awaitable));
        char buf[16];
        auto [ec, n] = co_await at_edge.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        edge_end = ec;
      },
      asio::detached);
  char got[5];
  std::optional<boost::system::error_code> target_read;
  asio::async_read(target, asio::buffer(got), [&](boost::system::error_code ec, size_t) { target_read = ec; });
  // The pipe runs: the edge's bytes reached the target, and the edge waits.
  ASSERT_TRUE(RunUntil([&] { return target_read.has_value(); }));
  ASSERT_FALSE(*target_read);
  ASSERT_FALSE(edge_end);

  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(RunUntil([&] { return r && edge_end && tunnel.edge.NumStreams() == 0; }))
      << "pipe returned: " << r.has_value() << ", edge read ended: " << edge_end.has_value();
  EXPECT_EQ(r->AToB, 5);
  EXPECT_EQ(*edge_end, mux::Errc::kConnectionReset) << edge_end->message();
  EXPECT_EQ(tunnel.agent.NumStreams(), 0u);
  EXPECT_FALSE(b.is_open());
}

}  // namespace
}  // namespace corvane::relay
