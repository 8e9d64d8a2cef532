// Shared set-up for the multiplexer tests: a socket pair on one io_context,
// a way to run a coroutine to its end, and a raw peer that speaks frames by
// hand so the tests see the exact bytes.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tunnel/mux/header.h"
#include "tunnel/mux/session.h"
#include "socket_pair.h"

namespace corvane::tunnel::mux::testing {

namespace asio = boost::asio;
using Socket = test_support::StreamSocket;
using namespace std::chrono_literals;

// Small timeouts so the timeout paths run in milliseconds.
inline Config FastConfig() {
  Config c;
  c.EnableKeepAlive = false;
  c.StreamOpenTimeout = std::chrono::seconds(5);
  c.StreamCloseTimeout = std::chrono::seconds(5);
  return c;
}

class LoopFixture : public ::testing::Test {
 protected:
  // Runs op on the loop until it finishes (the sessions keep the loop busy,
  // so run() would never return). A hung operation fails the test.
  template <typename T>
  T Run(asio::awaitable<T> op) {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(op);
            out.emplace(true);
          } else {
            out.emplace(co_await std::move(op));
          }
        },
        [&](std::exception_ptr e) {
          failure = e;
          done = true;
        });
    auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!done) {
      // gtest reports the exception as this test's failure.
      if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("operation did not finish");
      // A loop that ran out of work stops; queued work needs a restart.
      if (io_.stopped()) io_.restart();
      io_.run_one_for(5ms);
    }
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) return std::move(*out);
  }

  // Lets queued work run for a moment (frames in flight arrive).
  void Settle(std::chrono::milliseconds d = 20ms) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      if (io_.stopped()) io_.restart();
      if (io_.run_one_until(until) == 0 && io_.stopped()) break;
    }
  }

  asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
  }

  asio::io_context io_;
};

// Our client session on one end of a socket pair, our server on the other.
class PairFixture : public LoopFixture {
 protected:
  void StartPair(Config client_cfg = FastConfig(), Config server_cfg = FastConfig()) {
    Socket a(io_), b(io_);
    test_support::ConnectPair(a, b);
    auto c = Session::Client(MakeConn(std::move(a)), client_cfg);
    auto s = Session::Server(MakeConn(std::move(b)), server_cfg);
    ASSERT_TRUE(c.ok() && s.ok());
    client_ = *c;
    server_ = *s;
  }

  // Opens a stream on the client and accepts it on the server.
  std::pair<Stream, Stream> OpenPair() {
    return Run([this]() -> asio::awaitable<std::pair<Stream, Stream>> {
      auto out = co_await client_.OpenStream();
      EXPECT_TRUE(out.ok()) << out.error().Message();
      // Nothing reaches the peer before the first frame is sent; the SYN is.
      auto in = co_await server_.AcceptStream();
      EXPECT_TRUE(in.ok()) << in.error().Message();
      co_return std::pair{*out, *in};
    }());
  }

  Session client_, server_;
};

// A peer that reads and writes raw frames on a socket.
class RawPeer {
 public:
  explicit RawPeer(Socket s) : s_(std::move(s)) {}

  asio::awaitable<boost::system::error_code> Send(Header h, std::string payload = {}) {
    std::string buf(kHeaderSize, '\0');
    EncodeHeader(h, reinterpret_cast<uint8_t*>(buf.data()));
    buf += payload;
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  // The next header; a data frame's payload lands in *payload (or is skipped).
  asio::awaitable<std::optional<Header>> Recv(std::string* payload = nullptr) {
    uint8_t raw[kHeaderSize];
    auto [ec, n] = co_await asio::async_read(s_, asio::buffer(raw), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    Header h = DecodeHeader(raw);
    if (h.type == kTypeData && h.length > 0) {
      std::string body(h.length, '\0');
      auto [ec2, n2] = co_await asio::async_read(s_, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
      if (ec2) co_return std::nullopt;
      if (payload) *payload = std::move(body);
    }
    co_return h;
  }

  Socket& socket() { return s_; }

 private:
  Socket s_;
};

// Reads until end of stream; the error that ended it goes to *end.
inline asio::awaitable<std::string> ReadAll(Stream s, boost::system::error_code* end = nullptr) {
  std::string got;
  char buf[16 * 1024];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    got.append(buf, n);
    if (ec) {
      if (end) *end = ec;
      co_return got;
    }
  }
}

inline std::string Pattern(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace corvane::tunnel::mux::testing
