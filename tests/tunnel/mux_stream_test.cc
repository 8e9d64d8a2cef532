// Streams between our own client and server sessions: data both ways,
// half-close, reset, deadlines, back-pressure and the Asio stream contract.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/context.h"
#include "core/io_error.h"
#include "mux_test_util.h"
#include "tunnel/mux/errors.h"

namespace corvane::tunnel::mux::testing {
namespace {

using boost::system::error_code;

asio::awaitable<error_code> WriteAll(Stream s, std::string data) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<error_code> WriteAndClose(Stream s, std::string data) {
  auto ec = co_await WriteAll(s, std::move(data));
  s.CloseWrite();
  co_return ec;
}

class MuxStreamTest : public PairFixture {
 protected:
  void SetUp() override { StartPair(); }
};

TEST_F(MuxStreamTest, ClientOpensOddIdsAndServerOpensEvenIds) {
  auto [c1, s1] = OpenPair();
  auto [c2, s2] = OpenPair();
  EXPECT_EQ(c1.ID(), 1u);
  EXPECT_EQ(s1.ID(), 1u);
  EXPECT_EQ(c2.ID(), 3u);
  auto ids = Run([this]() -> asio::awaitable<std::pair<uint32_t, uint32_t>> {
    auto out = co_await server_.OpenStream();
    auto in = co_await client_.AcceptStream();
    co_return std::pair{out->ID(), in->ID()};
  }());
  EXPECT_EQ(ids.first, 2u);
  EXPECT_EQ(ids.second, 2u);
}

// Several times the window in both directions at once, on several streams:
// only window updates let the writers finish, and every byte arrives in order.
TEST_F(MuxStreamTest, BulkTransfersLargerThanTheWindowArriveIntactBothWays) {
  constexpr int kStreams = 8;
  constexpr size_t kSize = 1024 * 1024 + 17;
  std::vector<std::pair<Stream, Stream>> pairs;
  for (int i = 0; i < kStreams; i++) pairs.push_back(OpenPair());
  std::vector<std::future<std::string>> reads;
  std::vector<std::future<error_code>> writes;
  for (int i = 0; i < kStreams; i++) {
    auto [c, s] = pairs[i];
    writes.push_back(asio::co_spawn(io_, WriteAndClose(c, Pattern(kSize, i)), asio::use_future));
    writes.push_back(asio::co_spawn(io_, WriteAndClose(s, Pattern(kSize, 100 + i)), asio::use_future));
    reads.push_back(asio::co_spawn(io_, ReadAll(s), asio::use_future));
    reads.push_back(asio::co_spawn(io_, ReadAll(c), asio::use_future));
  }
  Run([&]() -> asio::awaitable<void> {
    while (std::any_of(reads.begin(), reads.end(), [](auto& f) { return f.wait_for(0s) != std::future_status::ready; }))
      co_await Sleep(2ms);
  }());
  for (auto& w : writes) EXPECT_FALSE(w.get());
  for (int i = 0; i < kStreams; i++) {
    EXPECT_TRUE(reads[2 * i].get() == Pattern(kSize, i)) << "client to server, stream " << i;
    EXPECT_TRUE(reads[2 * i + 1].get() == Pattern(kSize, 100 + i)) << "server to client, stream " << i;
  }
  Settle();
  EXPECT_EQ(client_.NumStreams(), 0u);
  EXPECT_EQ(server_.NumStreams(), 0u);
}

// The side that closes first can still read the answer: the half-close bug
// of old reference snapshots must not exist here.
TEST_F(MuxStreamTest, HalfCloseInEachDirectionKeepsTheOtherDirectionOpen) {
  struct Case {
    const char* name;
    bool client_closes_first;
  };
  for (Case tc : {Case{"client first", true}, Case{"server first", false}}) {
    SCOPED_TRACE(tc.name);
    auto [c, s] = OpenPair();
    Stream first = tc.client_closes_first ? c : s;
    Stream second = tc.client_closes_first ? s : c;
    auto result = Run([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
      EXPECT_FALSE(co_await WriteAll(first, "request"));
      EXPECT_FALSE(first.CloseWrite());
      error_code end;
      std::string req = co_await ReadAll(second, &end);
      EXPECT_EQ(end, asio::error::eof);
      EXPECT_FALSE(co_await WriteAll(second, "reply to " + req));
      EXPECT_FALSE(second.CloseWrite());
      std::string reply = co_await ReadAll(first, &end);
      EXPECT_EQ(end, asio::error::eof);
      // Writing after our own FIN fails.
      EXPECT_EQ(co_await WriteAll(first, "late"), Errc::kStreamClosed);
      co_return std::pair{req, reply};
    }());
    EXPECT_EQ(result.first, "request");
    EXPECT_EQ(result.second, "reply to request");
    Settle();
    EXPECT_EQ(client_.NumStreams(), 0u);
    EXPECT_EQ(server_.NumStreams(), 0u);
  }
}

// Abort ends both directions here at once, whatever the stream's state and
// whatever waits on it: the waiting read or write and every later one fail
// with a reset, buffered bytes are dropped, the peer is reset too, and the
// stream leaves both sessions' tables.
TEST_F(MuxStreamTest, AbortEndsBothDirectionsAtOnceAndResetsThePeer) {
  enum class Before { kNothing, kWeClosed, kPeerClosed, kBothClosed };
  struct Case {
    const char* name;
    Before before;
    bool read_waits;
    bool write_waits;  // held at the window: the peer reads nothing
  };
  const Case cases[] = {
      {"open, a read waits", Before::kNothing, true, false},
      {"open, a write waits", Before::kNothing, false, true},
      {"open, a read and a write wait", Before::kNothing, true, true},
      {"we half-closed, a read waits", Before::kWeClosed, true, false},
      {"the peer half-closed, a write waits", Before::kPeerClosed, false, true},
      {"closed both ways, bytes still buffered", Before::kBothClosed, false, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [c, s] = OpenPair();
    error_code end;
    switch (tc.before) {
      case Before::kNothing:
        break;
      case Before::kWeClosed:
        ASSERT_FALSE(c.CloseWrite());
        Run(ReadAll(s, &end));
        ASSERT_EQ(end, asio::error::eof);
        break;
      case Before::kPeerClosed:
        ASSERT_FALSE(s.CloseWrite());
        Run(ReadAll(c, &end));
        ASSERT_EQ(end, asio::error::eof);
        break;
      case Before::kBothClosed:
        ASSERT_FALSE(Run(WriteAndClose(s, "unread")));
        ASSERT_FALSE(c.CloseWrite());
        Run([&]() -> asio::awaitable<void> {
          while (client_.NumStreams() > 0 || server_.NumStreams() > 0) co_await Sleep(1ms);
        }());
        break;
    }

    std::optional<std::pair<error_code, size_t>> read, write;
    char buf[16];
    std::string data = Pattern(kInitialStreamWindow + 1000);
    if (tc.read_waits) {
      c.async_read_some(asio::buffer(buf), [&](error_code ec, size_t n) { read.emplace(ec, n); });
    }
    if (tc.write_waits) {
      asio::async_write(c, asio::buffer(data), [&](error_code ec, size_t n) { write.emplace(ec, n); });
    }
    // Everything that can move has moved: the read and the write now wait.
    io_.restart();
    while (io_.poll() > 0) {
    }
    ASSERT_FALSE(read);
    ASSERT_FALSE(write);

    c.Abort();
    EXPECT_EQ(client_.NumStreams(), 0u);
    Run([&]() -> asio::awaitable<void> {
      while ((tc.read_waits && !read) || (tc.write_waits && !write)) co_await Sleep(1ms);
    }());
    if (tc.read_waits) {
      EXPECT_EQ(read->first, Errc::kConnectionReset);
      EXPECT_EQ(read->second, 0u);
    }
    if (tc.write_waits) {
      EXPECT_EQ(write->first, Errc::kConnectionReset);
      EXPECT_EQ(write->second, kInitialStreamWindow);
    }
    // Later calls fail the same way, and nothing buffered is handed out.
    EXPECT_EQ(Run(ReadAll(c, &end)), "");
    EXPECT_EQ(end, Errc::kConnectionReset);
    EXPECT_EQ(Run(WriteAll(c, "x")), Errc::kConnectionReset);

    // The peer: its stream is reset, even where it had our FIN already.
    if (tc.before != Before::kBothClosed) {
      Run([&]() -> asio::awaitable<void> {
        while (server_.NumStreams() > 0) co_await Sleep(1ms);
      }());
      EXPECT_EQ(Run(ReadAll(s, &end)), "");
      EXPECT_EQ(end, Errc::kConnectionReset);
      EXPECT_EQ(Run(WriteAll(s, "x")), Errc::kConnectionReset);
    }
    EXPECT_EQ(client_.NumStreams(), 0u);
    EXPECT_EQ(server_.NumStreams(), 0u);
  }
}

TEST_F(MuxStreamTest, ReadDeadlineFailsABlockedReadAndAPastDeadlineWakesItAtOnce) {
  auto [c, s] = OpenPair();
  Run([&]() -> asio::awaitable<void> {
    c.SetReadDeadline(std::chrono::steady_clock::now() + 30ms);
    char buf[8];
    auto [ec, n] = co_await c.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, Errc::kTimeout);
    // Bytes already buffered are returned even past the deadline.
    EXPECT_FALSE(co_await WriteAll(s, "hi"));
    while (c.Buffered().size() < 2) co_await Sleep(1ms);
    auto [ec2, n2] = co_await c.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec2);
    EXPECT_EQ(n2, 2u);
    // A deadline cleared lets the read wait again; one set to the past while
    // it waits (how cancellation reaches a blocked read) ends it.
    c.SetReadDeadline({});
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, 20ms);
    t.async_wait([c](error_code) mutable { c.SetReadDeadline(std::chrono::steady_clock::now()); });
    auto [ec3, n3] = co_await c.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec3, Errc::kTimeout);
    // The stream is still usable.
    c.SetReadDeadline({});
    EXPECT_FALSE(co_await WriteAll(s, "ok"));
    auto [ec4, n4] = co_await c.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec4);
  }());
}

// The writer may run ahead of a reader that does not read by exactly one
// window; then it blocks (its write deadline ends it) until the reader reads.
TEST_F(MuxStreamTest, AStalledReaderHoldsTheWriterAtTheWindow) {
  auto [c, s] = OpenPair();
  Run([&]() -> asio::awaitable<void> {
    std::string data = Pattern(kInitialStreamWindow + 1000);
    c.SetWriteDeadline(std::chrono::steady_clock::now() + 100ms);
    auto [ec, n] = co_await asio::async_write(c, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, Errc::kTimeout);
    EXPECT_EQ(n, kInitialStreamWindow);
    // Reading frees the window and the rest goes through.
    c.SetWriteDeadline({});
    std::string got(kInitialStreamWindow, '\0');
    co_await asio::async_read(s, asio::buffer(got), asio::use_awaitable);
    auto [ec2, n2] =
        co_await asio::async_write(c, asio::buffer(data.data() + n, data.size() - n), asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec2);
    std::string rest(1000, '\0');
    co_await asio::async_read(s, asio::buffer(rest), asio::use_awaitable);
    EXPECT_TRUE(got + rest == data);
  }());
}

// The non-blocking calls move what can move now and say would_block for the
// rest: an empty buffer, a shut window; the end of a direction is reported
// as the async calls report it, and a window freed by TryReadSome lets the
// writer on.
TEST_F(MuxStreamTest, TryReadAndTryWriteMoveWhatTheyCanAndOtherwiseWouldBlock) {
  auto [c, s] = OpenPair();
  error_code ec;
  char buf[64];
  // Runs the loop until done() holds: frames on their way arrive meanwhile.
  auto until = [this](auto done) {
    auto give_up = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() > give_up) return false;
      if (io_.stopped()) io_.restart();
      io_.run_one_for(5ms);
    }
  };
  EXPECT_EQ(s.TryReadSome(asio::buffer(buf), ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);

  // A whole window goes out in frames of at most 64 KiB; then it is shut.
  const std::string data = Pattern(kInitialStreamWindow + 10);
  size_t sent = 0;
  while (sent < data.size()) {
    size_t n = c.TryWriteSome(asio::buffer(data.data() + sent, data.size() - sent), ec);
    if (ec) break;
    EXPECT_GT(n, 0u);
    EXPECT_LE(n, 64u * 1024);
    sent += n;
  }
  EXPECT_EQ(ec, asio::error::would_block);
  EXPECT_EQ(sent, kInitialStreamWindow);

  // The receiver takes it without waiting, in order, as it arrives;
  // draining the window sends an update and the last bytes can go.
  std::string got;
  auto take = [&] {
    size_t n = s.TryReadSome(asio::buffer(buf), ec);
    if (!ec) got.append(buf, n);
    return ec;
  };
  ASSERT_TRUE(until([&] {
    while (!take()) {
    }
    return got.size() >= kInitialStreamWindow;
  }));
  EXPECT_EQ(ec, asio::error::would_block);
  EXPECT_TRUE(got == data.substr(0, kInitialStreamWindow));
  size_t last = 0;
  ASSERT_TRUE(until([&] {
    last = c.TryWriteSome(asio::buffer(data.data() + sent, data.size() - sent), ec);
    return ec != asio::error::would_block;
  }));
  EXPECT_EQ(last, 10u);
  EXPECT_FALSE(ec);
  c.CloseWrite();
  ASSERT_TRUE(until([&] { return take() == asio::error::eof; }));
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_EQ(c.TryWriteSome(asio::buffer(data), ec), 0u);
  EXPECT_EQ(ec, Errc::kStreamClosed);

  // A reset ends both ways at once.
  auto [c2, s2] = OpenPair();
  c2.Abort();
  ASSERT_TRUE(until([&] {
    s2.TryReadSome(asio::buffer(buf), ec);
    return ec != asio::error::would_block;
  }));
  EXPECT_EQ(ec, Errc::kConnectionReset);
  EXPECT_EQ(s2.TryWriteSome(asio::buffer(data), ec), 0u);
  EXPECT_EQ(ec, Errc::kConnectionReset);
}

// Cancelling the coroutine that waits (as WithContext does) ends a pending
// read or an AcceptStream at once, and the stream stays usable.
TEST_F(MuxStreamTest, CancellationEndsPendingReadsAndAccepts) {
  auto [c, s] = OpenPair();
  Run([&]() -> asio::awaitable<void> {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, 20ms);
    t.async_wait([cancel = cancel](error_code) { cancel(); });
    char buf[4];
    Error err = co_await WithContext(ctx, [&]() -> asio::awaitable<Error> {
      auto [ec, n] = co_await c.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      co_return FromErrorCode(ec);
    }());
    EXPECT_TRUE(Is(err, kCanceled)) << err.Message();

    auto [ctx2, cancel2] = WithCancel(Context::Background());
    asio::steady_timer t2(ex, 20ms);
    t2.async_wait([cancel2 = cancel2](error_code) { cancel2(); });
    auto r = co_await WithContext(ctx2, server_.AcceptStream());
    EXPECT_TRUE(Is(r.error(), kCanceled));

    // The accept that takes the context ends with its cause, whether the
    // context ends during the wait or before it.
    const Error gone = Error::New("gone");
    auto [ctx3, cancel3] = WithCancel(Context::Background());
    asio::steady_timer t3(ex, 20ms);
    t3.async_wait([cancel3 = cancel3, gone](error_code) { cancel3(gone); });
    auto r3 = co_await server_.AcceptStream(ctx3);
    EXPECT_TRUE(Is(r3.error(), gone)) << r3.error().Message();
    r3 = co_await server_.AcceptStream(ctx3);
    EXPECT_TRUE(Is(r3.error(), gone)) << r3.error().Message();

    EXPECT_FALSE(co_await WriteAll(s, "abcd"));
    auto [ec, n] = co_await asio::async_read(c, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec);
    EXPECT_EQ(std::string(buf, 4), "abcd");
  }());
}

TEST_F(MuxStreamTest, ClosingTheSessionEndsStreamsAndFiresDone) {
  auto [c, s] = OpenPair();
  auto done = client_.Done();
  EXPECT_FALSE(done.Done());
  Run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, 20ms);
    t.async_wait([this](error_code) { client_.Close(); });
    error_code end;
    co_await ReadAll(c, &end);
    EXPECT_EQ(end, Errc::kSessionShutdown);
    EXPECT_EQ(co_await WriteAll(c, "x"), Errc::kSessionShutdown);
    auto r = co_await client_.OpenStream();
    EXPECT_EQ(ErrorCodeOf(r.error()), Errc::kSessionShutdown);
    auto a = co_await client_.AcceptStream();
    EXPECT_FALSE(a.ok());
    // The peer sees the connection end: its stream and session end too.
    co_await ReadAll(s, &end);
    EXPECT_EQ(end, Errc::kSessionShutdown);
    co_await server_.Done().Wait();
  }());
  EXPECT_TRUE(done.Done());
  EXPECT_EQ(ErrorCodeOf(client_.Err()), Errc::kSessionShutdown);
  EXPECT_TRUE(Is(server_.Err(), kEOF)) << server_.Err().Message();
}

// Dropping the last handle of an open stream closes it like a socket.
TEST_F(MuxStreamTest, DroppingTheLastHandleSendsFin) {
  std::optional<std::pair<Stream, Stream>> p = OpenPair();
  Stream s = p->second;
  p.reset();
  error_code end;
  Run(ReadAll(s, &end));
  EXPECT_EQ(end, asio::error::eof);
}

// A stream handle kept after its session is dropped neither keeps the
// session alive nor hangs: it fails like any stream of a closed session.
TEST_F(MuxStreamTest, AStreamOutlivingItsSessionFailsCleanly) {
  auto [c, s] = OpenPair();
  client_ = Session();
  Settle();
  Run([&]() -> asio::awaitable<void> {
    error_code end;
    co_await ReadAll(c, &end);
    EXPECT_EQ(end, Errc::kSessionShutdown);
    EXPECT_EQ(co_await WriteAll(c, "x"), Errc::kSessionShutdown);
    co_await server_.Done().Wait();
  }());
  Settle();
  // The session itself is gone by now (the leak checker would see it
  // otherwise): what is left of the stream still answers.
  EXPECT_EQ(c.LocalAddr(), "");
  c.Abort();
  EXPECT_FALSE(c.CloseWrite());
}

}  // namespace
}  // namespace corvane::tunnel::mux::testing
