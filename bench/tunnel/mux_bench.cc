// Throughput of the multiplexer over loopback TLS, as a ratio to raw TLS
// measured in the same run, and the memory cost of idle streams.
//
//   bench_tunnel [MiB per run, default 512] [raw|one|many]
//
// Each figure is the best of three interleaved rounds. The sender and the receiver each
// run on their own thread and io_context, like the agent and the edge.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devedge/devcert.h"
#include "tunnel/dial.h"
#include "tunnel/gather_socket.h"
#include "tunnel/mux/session.h"
#include "tunnel/session.h"

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace mux = corvane::tunnel::mux;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Both ends use the tunnel's own TLS connection, so the ratios measure the
// multiplexer and nothing else.
using corvane::tunnel::TlsStream;

namespace {

// Writes hand over 256 KiB at a time; reads use 32 KiB buffers, as the
// relay does.
constexpr size_t kChunk = 256 * 1024;
constexpr size_t kReadBuffer = 32 * 1024;

// A thread running an io_context until stopped.
struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~Loop() {
    work.reset();
    io.stop();
    thread.join();
  }
};

struct Certs {
  std::string dir, ca, cert, key;
};

// The receiving side's TLS context and loopback listener.
struct Receiver {
  Receiver(asio::io_context& io, const Certs& certs)
      : ctx(ssl::context::tls_server), acc(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_3_VERSION);
    ctx.use_certificate_chain_file(certs.cert);
    ctx.use_private_key_file(certs.key, ssl::context::pem);
    addr = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
  }
  ssl::context ctx;
  tcp::acceptor acc;
  std::string addr;
};

// Accepts one TLS connection.
asio::awaitable<std::unique_ptr<mux::Conn>> AcceptTls(tcp::acceptor& acc, ssl::context& ctx) {
  tcp::socket s = co_await acc.async_accept(asio::use_awaitable);
  s.set_option(tcp::no_delay(true));
  TlsStream tls(corvane::tunnel::GatherSocket(std::move(s)), ctx);
  co_await tls.async_handshake(ssl::stream_base::server, asio::use_awaitable);
  co_return std::make_unique<corvane::tunnel::TlsConn>(std::move(tls), nullptr);
}

asio::awaitable<std::unique_ptr<mux::Conn>> DialTls(std::string addr, std::string ca) {
  corvane::tunnel::DialConfig d;
  d.Server = addr;
  auto pool = std::make_shared<corvane::tunnel::CertPool>();
  (void)pool->AppendPEM(ca);
  d.RootCAs = pool;
  auto conn = co_await corvane::tunnel::DialTLS(corvane::Context::Background(), d);
  if (!conn.ok()) {
    fprintf(stderr, "dial: %s\n", conn.error().Message().c_str());
    std::exit(1);
  }
  co_return std::move(*conn);
}

// Reads total bytes through read_some (a buffer -> awaitable (ec, n)).
template <typename ReadSome>
asio::awaitable<void> ReadExactly(ReadSome read_some, size_t total) {
  std::vector<char> buf(kReadBuffer);
  size_t got = 0;
  while (got < total) {
    auto [ec, n] = co_await read_some(asio::buffer(buf));
    if (ec) {
      fprintf(stderr, "read: %s\n", ec.message().c_str());
      std::exit(1);
    }
    got += n;
  }
}

template <typename Stream>
asio::awaitable<void> WriteBytes(Stream& s, size_t total) {
  std::vector<char> buf(kChunk, 'x');
  for (size_t sent = 0; sent < total; sent += kChunk) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(buf.data(), std::min(kChunk, total - sent)),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) {
      fprintf(stderr, "write: %s\n", ec.message().c_str());
      std::exit(1);
    }
  }
}

// One run through a multiplexer session: `streams` streams share the bytes.
// Returns MiB/s seen by the receiver.
double Run(const Certs& certs, size_t total, int streams, uint32_t window) {
  Loop sender, receiver;
  Receiver rx(receiver.io, certs);
  auto& [sctx, acc, addr] = rx;

  mux::Config mcfg = corvane::tunnel::MuxConfig([&] {
    corvane::tunnel::Config c;
    c.MaxStreamWindow = window;
    return corvane::tunnel::WithDefaults(c);
  }());
  mcfg.EnableKeepAlive = false;

  std::promise<Clock::time_point> started;
  auto start_future = started.get_future();
  auto done = asio::co_spawn(
      receiver.io,
      [&]() -> asio::awaitable<Clock::time_point> {
        auto conn = co_await AcceptTls(acc, sctx);
        auto sess = *mux::Session::Server(std::move(conn), mcfg);
        int left = streams;
        auto ex = co_await asio::this_coro::executor;
        // The last reader to finish takes the time and wakes this one (no
        // polling: it would cost the receiving thread what raw TLS does not pay).
        asio::steady_timer all_read(ex, asio::steady_timer::time_point::max());
        Clock::time_point end;
        for (int i = 0; i < streams; i++) {
          mux::Stream st = *co_await sess.AcceptStream();
          asio::co_spawn(ex, [st, &left, &end, &all_read, per = total / streams]() mutable -> asio::awaitable<void> {
            auto read_some = [&st](asio::mutable_buffer b) {
              return st.async_read_some(b, asio::as_tuple(asio::use_awaitable));
            };
            co_await ReadExactly(read_some, per);
            if (--left == 0) {
              end = Clock::now();
              all_read.cancel();
            }
          }, asio::detached);
        }
        if (left > 0) co_await all_read.async_wait(asio::as_tuple(asio::use_awaitable));
        sess.Close();
        co_return end;
      },
      asio::use_future);
  asio::co_spawn(
      sender.io,
      [&]() -> asio::awaitable<void> {
        auto conn = co_await DialTls(addr, certs.ca);
        auto sess = *mux::Session::Client(std::move(conn), mcfg);
        std::vector<mux::Stream> opened;
        for (int i = 0; i < streams; i++) opened.push_back(*co_await sess.OpenStream());
        started.set_value(Clock::now());
        auto ex = co_await asio::this_coro::executor;
        for (auto& st : opened) {
          asio::co_spawn(ex, [st, per = total / streams]() mutable -> asio::awaitable<void> {
            co_await WriteBytes(st, per);
          }, asio::detached);
        }
        // Keep the session until the receiver closes it.
        co_await sess.Done().Wait();
      },
      asio::detached);
  auto end = done.get();
  auto begin = start_future.get();
  double secs = std::chrono::duration<double>(end - begin).count();
  return static_cast<double>(total) / (1 << 20) / secs;
}

double RunRawTls(const Certs& certs, size_t total) {
  Loop sender, receiver;
  Receiver rx(receiver.io, certs);
  auto& [sctx, acc, addr] = rx;
  std::promise<Clock::time_point> started;
  auto start_future = started.get_future();
  auto done = asio::co_spawn(
      receiver.io,
      [&]() -> asio::awaitable<Clock::time_point> {
        auto conn = co_await AcceptTls(acc, sctx);
        co_await ReadExactly([&conn](asio::mutable_buffer b) { return conn->ReadSome(b); }, total);
        co_return Clock::now();
      },
      asio::use_future);
  asio::co_spawn(
      sender.io,
      [&]() -> asio::awaitable<void> {
        auto conn = co_await DialTls(addr, certs.ca);
        // The connection's own bytes, without the multiplexer: write
        // through the Conn interface the session would use.
        std::vector<char> buf(kChunk, 'x');
        started.set_value(Clock::now());
        for (size_t sent = 0; sent < total; sent += kChunk) {
          auto ec = co_await conn->Write(asio::buffer(buf.data(), std::min(kChunk, total - sent)));
          if (ec) co_return;
        }
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(60));
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      },
      asio::detached);
  auto end = done.get();
  auto begin = start_future.get();
  double secs = std::chrono::duration<double>(end - begin).count();
  return static_cast<double>(total) / (1 << 20) / secs;
}

long RssBytes() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Opens n idle streams between two sessions of one process and returns the
// growth of the resident set.
long IdleStreamsRss(int n) {
  asio::io_context io;
  asio::local::stream_protocol::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  mux::Config cfg = corvane::tunnel::MuxConfig(corvane::tunnel::WithDefaults({}));
  cfg.EnableKeepAlive = false;
  cfg.AcceptBacklog = n + 1;
  auto client = *mux::Session::Client(mux::MakeConn(std::move(a)), cfg);
  auto server = *mux::Session::Server(mux::MakeConn(std::move(b)), cfg);
  std::vector<mux::Stream> opened, accepted;
  opened.reserve(n);
  accepted.reserve(n);
  long before = 0;
  auto fut = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<long> {
        // Warm up: one stream open and gone, so first-use costs are not counted.
        auto w = *co_await client.OpenStream();
        auto wa = *co_await server.AcceptStream();
        before = RssBytes();
        for (int i = 0; i < n; i++) opened.push_back(*co_await client.OpenStream());
        for (int i = 0; i < n; i++) accepted.push_back(*co_await server.AcceptStream());
        asio::steady_timer t(io, std::chrono::milliseconds(50));
        co_await t.async_wait(asio::use_awaitable);
        co_return RssBytes() - before;
      },
      asio::use_future);
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return fut.get();
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::stoul(argv[1]) : 512;
  size_t total = mib << 20;
  char tmpl[] = "/tmp/corvane-bench-XXXXXX";
  Certs certs;
  certs.dir = mkdtemp(tmpl);
  auto files = corvane::devedge::EnsureDevCerts(certs.dir, {});
  if (!files.ok()) {
    fprintf(stderr, "certificates: %s\n", files.error().Message().c_str());
    return 1;
  }
  certs.cert = files->server_cert;
  certs.key = files->server_key;
  std::ifstream caf(files->ca_cert);
  std::stringstream ss;
  ss << caf.rdbuf();
  certs.ca = ss.str();

  const uint32_t agent_window = 256 * 1024;  // what the agent runs with
  // One kind of run alone (for profiling or counting instructions):
  //   bench_tunnel MiB raw|one|many
  if (argc > 2) {
    std::string only = argv[2];
    double v = only == "raw"    ? RunRawTls(certs, total)
               : only == "one"  ? Run(certs, total, 1, agent_window)
               : only == "many" ? Run(certs, total, 64, agent_window)
                                : -1;
    std::filesystem::remove_all(certs.dir);
    if (v < 0) {
      fprintf(stderr, "unknown run %s (raw, one or many)\n", only.c_str());
      return 2;
    }
    printf("%s %8.0f MiB/s\n", only.c_str(), v);
    return 0;
  }
  // Interleaved rounds, so that load from elsewhere on the machine falls on
  // every kind of run alike; each figure is its best round.
  double raw = 0, one = 0, many = 0, one_1m = 0;
  for (int round = 0; round < 3; round++) {
    raw = std::max(raw, RunRawTls(certs, total));
    one = std::max(one, Run(certs, total, 1, agent_window));
    many = std::max(many, Run(certs, total, 64, agent_window));
    one_1m = std::max(one_1m, Run(certs, total, 1, 1 << 20));
  }
  long idle = IdleStreamsRss(1000);
  std::filesystem::remove_all(certs.dir);

  printf("raw TLS                      %8.0f MiB/s\n", raw);
  printf("1 stream  (256 KiB window)   %8.0f MiB/s  %5.1f%% of raw TLS (target >= 85%%)\n", one, 100 * one / raw);
  printf("64 streams (256 KiB window)  %8.0f MiB/s  %5.1f%% of raw TLS (target >= 90%%)\n", many, 100 * many / raw);
  printf("1 stream  (1 MiB window)     %8.0f MiB/s  %5.1f%% of raw TLS\n", one_1m, 100 * one_1m / raw);
  printf("1000 idle streams, both ends %8.2f MiB RSS (target <= 8 MiB), %ld bytes per stream pair\n",
         static_cast<double>(idle) / (1 << 20), idle / 1000);
  return 0;
}
