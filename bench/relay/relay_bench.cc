// Relay benchmarks, each figure a ratio against a baseline measured in the
// same run:
//   1. throughput of Pipe between two loopback TCP pairs against a minimal
//      read/write copy loop over the same kind of sockets (target >= 0.90),
//      one direction and both directions at once; beside the wall-clock
//      rate, bytes per CPU second of the relaying thread, which a busy
//      machine disturbs less (--check judges this one);
//   2. heap allocations per relayed chunk in the steady state (target 0),
//      counted by replacing the C library's allocation functions in this
//      binary (operator new ends there too, and so does Asio's recycling
//      allocator);
//   3. 64 pipes drawing from one 10 MB/s limiter for 10 s, both directions
//      loaded: the total against the limit (target 0.97..1.03) and each
//      pipe's share against a fair share (no pipe starved).
//
// The relaying side runs on one thread, the traffic sources and sinks on
// another, so the relay is what limits the rate.
//
//   relay_bench [--quick] [--check]
//     --quick  smaller transfers and a 3 s limiter window (CI smoke run)
//     --check  exit 1 when a target is missed
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay/limiter.h"
#include "relay/pipe.h"

// ---- allocation counting -------------------------------------------------

namespace {
std::atomic<uint64_t> g_allocs{0};
void CountAlloc() { g_allocs.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

// Sanitizer builds bring their own allocator: no counting there.
#if !defined(RELAY_BENCH_NO_ALLOC_COUNT)
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) noexcept {
  CountAlloc();
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) noexcept {
  CountAlloc();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) noexcept {
  CountAlloc();
  return __libc_realloc(p, n);
}
void* aligned_alloc(size_t align, size_t n) noexcept {
  CountAlloc();
  return __libc_memalign(align, n);
}
void* memalign(size_t align, size_t n) noexcept {
  CountAlloc();
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, size_t align, size_t n) noexcept {
  CountAlloc();
  void* p = __libc_memalign(align, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void free(void* p) noexcept { __libc_free(p); }
}
#endif

namespace {

namespace asio = boost::asio;
namespace relay = corvane::relay;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- set-up ----------------------------------------------------------------

std::pair<tcp::socket, tcp::socket> TcpPair(asio::io_context& near, asio::io_context& far) {
  tcp::acceptor acceptor(far, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(near);
  client.connect(acceptor.local_endpoint());
  tcp::socket server(far);
  acceptor.accept(server);
  client.set_option(tcp::no_delay(true));
  server.set_option(tcp::no_delay(true));
  return {std::move(server), std::move(client)};  // (far end, near end)
}

// Two pairs: edge <-> a, b <-> target. a and b are relayed on `mid`; edge and
// target are driven on `ends`.
struct Sockets {
  Sockets(asio::io_context& mid, asio::io_context& ends) {
    auto p1 = TcpPair(mid, ends);
    auto p2 = TcpPair(mid, ends);
    edge.emplace(std::move(p1.first));
    a.emplace(std::move(p1.second));
    target.emplace(std::move(p2.first));
    b.emplace(std::move(p2.second));
  }
  std::optional<tcp::socket> edge, a, b, target;
};

// ---- traffic ---------------------------------------------------------------

// Writes `total` bytes (or forever when total < 0), then half-closes.
asio::awaitable<void> Source(tcp::socket& s, int64_t total) {
  static const std::vector<char> block(256 * 1024, 'x');
  int64_t sent = 0;
  while (total < 0 || sent < total) {
    size_t n = total < 0 ? block.size() : static_cast<size_t>(std::min<int64_t>(block.size(), total - sent));
    auto [ec, w] = co_await asio::async_write(s, asio::buffer(block.data(), n), asio::as_tuple(asio::use_awaitable));
    sent += static_cast<int64_t>(w);
    if (ec) co_return;
  }
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

// Steady-state window of a one-way transfer: allocations and chunks counted
// between a quarter and three quarters of the bytes.
struct Window {
  int64_t from = 0, to = 0;
  uint64_t allocs_at_from = 0, allocs_at_to = 0;
  uint64_t chunks_at_from = 0, chunks_at_to = 0;
  const std::atomic<uint64_t>* chunks = nullptr;
};

// Reads until end of stream, then closes.
asio::awaitable<void> Sink(tcp::socket& s, std::atomic<int64_t>* counted, Window* w, std::promise<void>* done) {
  std::vector<char> buf(256 * 1024);
  int64_t got = 0;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    int64_t before = got;
    got += static_cast<int64_t>(n);
    if (counted) counted->fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
    if (w && before < w->from && got >= w->from) {
      w->allocs_at_from = g_allocs.load();
      w->chunks_at_from = w->chunks->load();
    }
    if (w && before < w->to && got >= w->to) {
      w->allocs_at_to = g_allocs.load();
      w->chunks_at_to = w->chunks->load();
    }
    if (ec) break;
  }
  boost::system::error_code ignored;
  s.close(ignored);
  if (done) done->set_value();
}

// The baseline: the least a relay can do for one direction.
asio::awaitable<void> CopyLoop(tcp::socket& from, tcp::socket& to, std::atomic<uint64_t>& chunks) {
  std::unique_ptr<char[]> buf(new char[relay::kBufferSize]);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf.get(), relay::kBufferSize),
                                                 asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.get(), n), asio::as_tuple(asio::use_awaitable));
      chunks.fetch_add(1, std::memory_order_relaxed);
      if (wec) break;
    }
    if (ec) break;
  }
  boost::system::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

// ---- 1 and 2: throughput and allocations ----------------------------------

enum class Middle { kCopyLoop, kPipe, kPipeUnlimitedLimiter, kPipeFiniteLimiter };

const char* Name(Middle m) {
  switch (m) {
    case Middle::kCopyLoop:
      return "copy loop (baseline)";
    case Middle::kPipe:
      return "Pipe, no limiter";
    case Middle::kPipeUnlimitedLimiter:
      return "Pipe, unlimited limiter";
    case Middle::kPipeFiniteLimiter:
      return "Pipe, limiter never short";
  }
  return "";
}

struct Run {
  double bytes_per_sec = 0;      // wall clock
  double bytes_per_cpu_sec = 0;  // per second of the relaying thread's CPU time
  double allocs_per_chunk = 0;
};

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Moves `total` bytes edge->target (and target->edge too when both).
Run Transfer(Middle m, int64_t total, bool both) {
  asio::io_context mid(1), ends(1);
  Sockets s(mid, ends);
  std::atomic<uint64_t> chunks{0};
  std::shared_ptr<relay::Limiter> limiter;
  if (m == Middle::kPipeUnlimitedLimiter) limiter = std::make_shared<relay::Limiter>(relay::Limiter::kInf, 0);
  if (m == Middle::kPipeFiniteLimiter) limiter = std::make_shared<relay::Limiter>(1e15, int64_t{1} << 40);
  if (m == Middle::kCopyLoop) {
    asio::co_spawn(mid, CopyLoop(*s.a, *s.b, chunks), asio::detached);
    if (both) asio::co_spawn(mid, CopyLoop(*s.b, *s.a, chunks), asio::detached);
  } else {
    relay::Options o;
    o.Limiter = limiter;
    o.OnAToB = [&chunks](int64_t) { chunks.fetch_add(1, std::memory_order_relaxed); };
    if (both) o.OnBToA = o.OnAToB;
    auto run = [](tcp::socket& a, tcp::socket& b, relay::Options o) -> asio::awaitable<void> {
      co_await relay::Pipe(a, b, std::move(o));
    };
    asio::co_spawn(mid, run(*s.a, *s.b, std::move(o)), asio::detached);
  }
  Window w;
  w.from = total / 4;
  w.to = total * 3 / 4;
  w.chunks = &chunks;
  std::promise<void> to_target_done, to_edge_done;
  asio::co_spawn(ends, Source(*s.edge, total), asio::detached);
  asio::co_spawn(ends, Sink(*s.target, nullptr, &w, &to_target_done), asio::detached);
  if (both) {
    asio::co_spawn(ends, Source(*s.target, total), asio::detached);
    asio::co_spawn(ends, Sink(*s.edge, nullptr, nullptr, &to_edge_done), asio::detached);
  }
  const auto start = Clock::now();
  double mid_cpu = 0;
  std::thread mid_thread([&] {
    const double before = ThreadCpuSeconds();
    mid.run();
    mid_cpu = ThreadCpuSeconds() - before;
  });
  std::thread ends_thread([&] { ends.run(); });
  to_target_done.get_future().wait();
  if (both) to_edge_done.get_future().wait();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ends_thread.join();
  mid_thread.join();
  Run r;
  r.bytes_per_sec = static_cast<double>(both ? 2 * total : total) / seconds;
  r.bytes_per_cpu_sec = static_cast<double>(both ? 2 * total : total) / mid_cpu;
  const double window_chunks = static_cast<double>(w.chunks_at_to - w.chunks_at_from);
  r.allocs_per_chunk = window_chunks > 0 ? static_cast<double>(w.allocs_at_to - w.allocs_at_from) / window_chunks : -1;
  return r;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---- 3: 64 pipes sharing one limiter ---------------------------------------

struct Fairness {
  double total_ratio = 0;           // bytes per second in the window / limit
  double total_ratio_from_start = 0;  // the same from the first byte, full bucket included
  double min_share = 0, max_share = 0;  // a pipe's bytes / (window bytes / pipes)
  int starved = 0;                  // pipes under a quarter of a fair share
};

Fairness SharedLimiter(int pipes, double limit, Clock::duration warmup, Clock::duration window) {
  asio::io_context mid(1), ends(1);
  const int64_t burst = std::max<int64_t>(static_cast<int64_t>(limit) / 4, 131072);
  auto limiter = std::make_shared<relay::Limiter>(limit, burst);
  std::vector<std::unique_ptr<Sockets>> sockets;
  std::vector<std::unique_ptr<std::atomic<int64_t>>> moved;  // bytes written by each pipe, both ways
  for (int i = 0; i < pipes; i++) {
    sockets.push_back(std::make_unique<Sockets>(mid, ends));
    moved.push_back(std::make_unique<std::atomic<int64_t>>(0));
  }
  for (int i = 0; i < pipes; i++) {
    Sockets& s = *sockets[i];
    relay::Options o;
    o.Limiter = limiter;
    o.OnAToB = [m = moved[i].get()](int64_t n) { m->fetch_add(n, std::memory_order_relaxed); };
    o.OnBToA = o.OnAToB;
    auto run = [](tcp::socket& a, tcp::socket& b, relay::Options o) -> asio::awaitable<void> {
      co_await relay::Pipe(a, b, std::move(o));
    };
    asio::co_spawn(mid, run(*s.a, *s.b, std::move(o)), asio::detached);
    asio::co_spawn(ends, Source(*s.edge, -1), asio::detached);
    asio::co_spawn(ends, Source(*s.target, -1), asio::detached);
    asio::co_spawn(ends, Sink(*s.edge, nullptr, nullptr, nullptr), asio::detached);
    asio::co_spawn(ends, Sink(*s.target, nullptr, nullptr, nullptr), asio::detached);
  }
  auto snapshot = [&] {
    std::vector<int64_t> v;
    for (auto& m : moved) v.push_back(m->load(std::memory_order_relaxed));
    return v;
  };
  const auto start = Clock::now();
  std::thread mid_thread([&] { mid.run(); });
  std::thread ends_thread([&] { ends.run(); });
  std::this_thread::sleep_until(start + warmup);
  auto first = snapshot();
  const auto t1 = Clock::now();
  std::this_thread::sleep_until(t1 + window);
  auto last = snapshot();
  const auto t2 = Clock::now();
  // Close everything on its own thread and let every task finish.
  asio::post(mid, [&] {
    boost::system::error_code ignored;
    for (auto& s : sockets) s->a->close(ignored), s->b->close(ignored);
  });
  asio::post(ends, [&] {
    boost::system::error_code ignored;
    for (auto& s : sockets) s->edge->close(ignored), s->target->close(ignored);
  });
  mid_thread.join();
  ends_thread.join();

  Fairness f;
  int64_t in_window = 0, since_start = 0;
  std::vector<int64_t> per_pipe;
  for (int i = 0; i < pipes; i++) {
    per_pipe.push_back(last[i] - first[i]);
    in_window += last[i] - first[i];
    since_start += last[i];
  }
  const double window_s = std::chrono::duration<double>(t2 - t1).count();
  const double all_s = std::chrono::duration<double>(t2 - start).count();
  f.total_ratio = static_cast<double>(in_window) / window_s / limit;
  f.total_ratio_from_start = static_cast<double>(since_start) / all_s / limit;
  const double fair = static_cast<double>(in_window) / pipes;
  f.min_share = static_cast<double>(*std::min_element(per_pipe.begin(), per_pipe.end())) / fair;
  f.max_share = static_cast<double>(*std::max_element(per_pipe.begin(), per_pipe.end())) / fair;
  for (int64_t p : per_pipe) f.starved += static_cast<double>(p) < fair / 4;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false, check = false;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--quick") {
      quick = true;
    } else if (arg == "--check") {
      check = true;
    } else {
      std::fprintf(stderr, "usage: relay_bench [--quick] [--check]\n");
      return 2;
    }
  }
  const int64_t total = quick ? (64 << 20) : (512 << 20);
  const int rounds = quick ? 3 : 7;
  bool ok = true;

  std::printf("relay benchmark: ratios against a baseline measured in this run\n\n");
  for (bool both : {false, true}) {
    std::printf("throughput, %s, %lld MiB per run, median of %d interleaved runs\n",
                both ? "both directions at once" : "one direction", static_cast<long long>(total >> 20), rounds);
    const Middle kinds[] = {Middle::kCopyLoop, Middle::kPipe, Middle::kPipeUnlimitedLimiter, Middle::kPipeFiniteLimiter};
    std::vector<std::vector<double>> rates(4), cpu_rates(4), allocs(4);
    for (int r = 0; r < rounds; r++) {
      for (int k = 0; k < 4; k++) {
        Run run = Transfer(kinds[k], total, both);
        rates[k].push_back(run.bytes_per_sec);
        cpu_rates[k].push_back(run.bytes_per_cpu_sec);
        allocs[k].push_back(run.allocs_per_chunk);
      }
    }
    const double base = Median(rates[0]);
    const double cpu_base = Median(cpu_rates[0]);
    std::printf("  %-28s %9s %7s %13s %7s %9s\n", "", "MB/s", "ratio", "MB/cpu-s", "ratio", "allocs/chunk");
    for (int k = 0; k < 4; k++) {
      const double rate = Median(rates[k]);
      const double ratio = rate / base;
      const double cpu_rate = Median(cpu_rates[k]);
      const double cpu_ratio = cpu_rate / cpu_base;
      const double apc = *std::max_element(allocs[k].begin(), allocs[k].end());
      // Judged on CPU time: on a shared machine the wall-clock rate swings
      // with other load, while the relaying thread's cost per byte does not.
      const bool met = k == 0 || (cpu_ratio >= 0.90 && apc == 0);
      std::printf("  %-28s %9.0f %7.3f %13.0f %7.3f %9.3f%s\n", Name(kinds[k]), rate / 1e6, ratio, cpu_rate / 1e6,
                  cpu_ratio, apc, met ? "" : "  MISSED (CPU ratio >= 0.90, 0 allocations)");
      if (!met) ok = false;
    }
    std::printf("\n");
  }

  const int pipes = 64;
  const double limit = 10e6;
  const auto warmup = quick ? 1s : 1s;
  const auto window = quick ? 3s : 10s;
  std::printf("%d pipes sharing one %.0f MB/s limiter (burst %lld), both directions loaded, %lld s window after %lld s\n",
              pipes, limit / 1e6, static_cast<long long>(std::max<int64_t>(static_cast<int64_t>(limit) / 4, 131072)),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(window).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(warmup).count()));
  Fairness f = SharedLimiter(pipes, limit, warmup, window);
  const bool total_ok = f.total_ratio >= 0.97 && f.total_ratio <= 1.03;
  std::printf("  total rate / limit           %.4f %s\n", f.total_ratio, total_ok ? "(within 0.97..1.03)" : "(MISSED)");
  std::printf("  the same from the first byte %.4f (includes the full starting bucket)\n", f.total_ratio_from_start);
  std::printf("  per pipe / fair share        min %.3f  max %.3f\n", f.min_share, f.max_share);
  std::printf("  starved pipes (< 0.25 share) %d%s\n", f.starved, f.starved == 0 ? "" : " (MISSED)");
  if (!total_ok || f.starved != 0) ok = false;
  return check && !ok ? 1 : 0;
}
