// The engine end to end, our agent beside a Go reference: a SOCKS client,
// the development edge (in this process, one edge per agent), the tunnel,
// the agent (a process of its own: bench_engine_agent, and goref built on
// crypto/tls and the reference yamux) and a loopback sink, against a direct
// TLS connection to the same sink as the baseline, all measured in one run:
//   1. baseline: bulk download over one direct TLS 1.3 connection, and over
//      64 at once;
//   2. the same through one relayed stream and 64, through each agent, with
//      the CPU each agent spent per GiB relayed;
//   3. stream set-up, SOCKS CONNECT sent -> reply received, p50 and p99 over
//      sequential set-ups alternating between the agents, the series cut
//      short after -setup-sec;
//   4. each agent's resident memory with 1,000 relayed streams held open,
//      each with a little traffic;
//   5. the idle connected agents: resident memory and CPU over -idle-sec;
//      beside them the shipped `agent` program (run with a token, connected
//      to an edge of its own and otherwise idle): resident, anonymous and
//      unique memory (private pages: what the machine gets back when it
//      stops), against Go's;
//   6. their resident memory a minute after the held streams closed.
// Each figure is printed for both agents with the ratio ours / Go's and the
// target for it. The sink, the edges and the clients each run on a thread of
// their own. Throughput figures are the best of interleaved rounds, so load
// from elsewhere on the machine falls on every kind of run alike; CPU per
// GiB is the median of the rounds. Exit status
// 0 whatever the figures; 1 when the set-up fails.
//
//   bench_engine [-mib N] [-rounds N] [-setups N] [-setup-sec N] [-streams N] [-idle-sec N] [-after-sec N]
//                [-agent PATH] [-goref PATH|none] [-shipped PATH|none]
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <atomic>
#include <ctime>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/flags.h"
#include "devedge/devcert.h"
#include "devedge/edge.h"

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace fs = std::filesystem;
using asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using TlsStream = ssl::stream<tcp::socket>;
using namespace std::chrono_literals;
using namespace corvane;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr size_t kReadBuffer = 64 * 1024;
const auto kLoopback = asio::ip::make_address_v4("127.0.0.1");

// The first set-up failure; the run stops at the next phase boundary.
std::string g_failure;
void Fail(std::string what) {
  if (g_failure.empty()) g_failure = std::move(what);
}

struct ProcSample {
  double rss_mib = 0;
  double anon_mib = 0;  // the part of it not backed by files (heap, stacks)
  double uss_mib = 0;   // pages no other process maps (private clean and dirty)
  long fds = 0;
  double cpu_ticks_s = 0;  // utime + stime from stat, in seconds
  double sched_s = 0;      // time on a CPU from each thread's schedstat (ns resolution)
  double waiting_s = 0;    // time runnable but waiting for a CPU, likewise
};

// Adds one thread's schedstat (ns on a CPU, ns waiting for one) to p.
void AddSchedstat(const fs::path& file, ProcSample& p) {
  std::ifstream ss(file);
  double run = 0, wait = 0;
  if (ss >> run >> wait) {
    p.sched_s += run / 1e9;
    p.waiting_s += wait / 1e9;
  }
}

// A thread running an io_context until destroyed, named for profilers.
struct Loop {
  explicit Loop(const char* name) { pthread_setname_np(thread.native_handle(), name); }
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::atomic<pid_t> tid{0};
  std::thread thread{[this] {
    tid = gettid();
    io.run();
  }};
  ~Loop() { Stop(); }
  void Stop() {
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }
  // This loop's thread's time on a CPU and waiting for one.
  ProcSample Sched() {
    ProcSample p;
    AddSchedstat("/proc/self/task/" + std::to_string(tid.load()) + "/schedstat", p);
    return p;
  }
  // Runs op on this loop and waits for its result.
  template <typename T>
  T Await(asio::awaitable<T> op) {
    return asio::co_spawn(io, std::move(op), asio::use_future).get();
  }
};

// ---- the sink ---------------------------------------------------------------
// A request is one mode byte and a big-endian 64-bit count: 'D' sends that
// many bytes, then waits for the client to close; 'E' echoes until the end.

template <typename Stream>
asio::awaitable<void> Serve(Stream& s) {
  static const std::vector<char> block(256 * 1024, 'x');
  uint8_t req[9];
  if (std::get<0>(co_await asio::async_read(s, asio::buffer(req), kAwait))) co_return;
  uint64_t n = 0;
  for (int i = 1; i < 9; i++) n = (n << 8) | req[i];
  std::vector<char> buf(kReadBuffer);
  if (req[0] == 'D') {
    for (uint64_t sent = 0; sent < n;) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(block.size(), n - sent));
      auto [ec, w] = co_await asio::async_write(s, asio::buffer(block.data(), k), kAwait);
      if (ec) co_return;
      sent += w;
    }
    for (;;) {
      auto [ec, r] = co_await s.async_read_some(asio::buffer(buf), kAwait);
      if (ec) co_return;
    }
  }
  for (;;) {
    auto [ec, r] = co_await s.async_read_some(asio::buffer(buf), kAwait);
    if (r > 0 && std::get<0>(co_await asio::async_write(s, asio::buffer(buf.data(), r), kAwait))) co_return;
    if (ec) co_return;
  }
}

struct Sink {
  Sink(asio::io_context& io, const devedge::CertFiles& certs)
      : io(io), tls(ssl::context::tls_server), plain(io, {kLoopback, 0}), secure(io, {kLoopback, 0}) {
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_3_VERSION);
    tls.use_certificate_chain_file(certs.server_cert);
    tls.use_private_key_file(certs.server_key, ssl::context::pem);
    plain.listen(asio::socket_base::max_listen_connections);
    secure.listen(asio::socket_base::max_listen_connections);
    asio::co_spawn(io, AcceptPlain(), asio::detached);
    asio::co_spawn(io, AcceptTls(), asio::detached);
  }

  asio::awaitable<void> AcceptPlain() {
    for (;;) {
      auto [ec, s] = co_await plain.async_accept(kAwait);
      if (ec) co_return;
      s.set_option(tcp::no_delay(true));
      asio::co_spawn(io, [](tcp::socket s) -> asio::awaitable<void> { co_await Serve(s); }(std::move(s)),
                     asio::detached);
    }
  }

  asio::awaitable<void> AcceptTls() {
    for (;;) {
      auto [ec, s] = co_await secure.async_accept(kAwait);
      if (ec) co_return;
      s.set_option(tcp::no_delay(true));
      asio::co_spawn(
          io,
          [](TlsStream t) -> asio::awaitable<void> {
            if (std::get<0>(co_await t.async_handshake(ssl::stream_base::server, kAwait))) co_return;
            co_await Serve(t);
          }(TlsStream(std::move(s), tls)),
          asio::detached);
    }
  }

  uint16_t plain_port() const { return plain.local_endpoint().port(); }
  uint16_t tls_port() const { return secure.local_endpoint().port(); }

  asio::io_context& io;
  ssl::context tls;
  tcp::acceptor plain, secure;
};

// ---- clients ----------------------------------------------------------------

asio::awaitable<std::unique_ptr<TlsStream>> DialTls(ssl::context& ctx, uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  if (auto [ec] = co_await s.async_connect({kLoopback, port}, kAwait); ec) {
    Fail("connect to the TLS sink: " + ec.message());
    co_return nullptr;
  }
  s.set_option(tcp::no_delay(true));
  auto t = std::make_unique<TlsStream>(std::move(s), ctx);
  if (auto [ec] = co_await t->async_handshake(ssl::stream_base::client, kAwait); ec) {
    Fail("TLS handshake with the sink: " + ec.message());
    co_return nullptr;
  }
  co_return t;
}

// A SOCKS5 CONNECT to 127.0.0.1:target through the edge; *setup is the time
// from sending the request to reading the reply.
asio::awaitable<std::unique_ptr<tcp::socket>> SocksConnect(uint16_t socks, uint16_t target,
                                                           SteadyClock::duration* setup = nullptr) {
  auto s = std::make_unique<tcp::socket>(co_await asio::this_coro::executor);
  if (auto [ec] = co_await s->async_connect({kLoopback, socks}, kAwait); ec) {
    Fail("connect to the SOCKS listener: " + ec.message());
    co_return nullptr;
  }
  s->set_option(tcp::no_delay(true));
  const uint8_t hello[] = {5, 1, 0};
  uint8_t method[2];
  if (std::get<0>(co_await asio::async_write(*s, asio::buffer(hello), kAwait)) ||
      std::get<0>(co_await asio::async_read(*s, asio::buffer(method), kAwait)) || method[1] != 0) {
    Fail("SOCKS greeting failed");
    co_return nullptr;
  }
  const uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(target >> 8), static_cast<uint8_t>(target)};
  uint8_t reply[10];
  auto start = SteadyClock::now();
  if (std::get<0>(co_await asio::async_write(*s, asio::buffer(req), kAwait)) ||
      std::get<0>(co_await asio::async_read(*s, asio::buffer(reply), kAwait))) {
    Fail("SOCKS CONNECT: connection lost");
    co_return nullptr;
  }
  if (setup) *setup = SteadyClock::now() - start;
  if (reply[1] != 0) {
    Fail("SOCKS CONNECT refused with reply " + std::to_string(reply[1]));
    co_return nullptr;
  }
  co_return s;
}

asio::awaitable<bool> SendRequest(auto& s, char mode, uint64_t n) {
  uint8_t req[9] = {static_cast<uint8_t>(mode)};
  for (int i = 8; i >= 1; i--, n >>= 8) req[i] = static_cast<uint8_t>(n);
  co_return !std::get<0>(co_await asio::async_write(s, asio::buffer(req), kAwait));
}

template <typename Stream>
asio::awaitable<void> Download(Stream& s, uint64_t n) {
  if (!co_await SendRequest(s, 'D', n)) co_return Fail("download: request not sent");
  std::vector<char> buf(kReadBuffer);
  for (uint64_t got = 0; got < n;) {
    auto [ec, r] = co_await s.async_read_some(asio::buffer(buf), kAwait);
    if (ec) co_return Fail("download: " + ec.message());
    got += r;
  }
}

// Opens n connections, a few at a time; empty when one fails.
template <typename Connect>
auto OpenMany(int n, Connect connect)
    -> asio::awaitable<std::vector<typename decltype(std::declval<Connect&>()())::value_type>> {
  auto ex = co_await asio::this_coro::executor;
  std::vector<typename decltype(connect())::value_type> conns(static_cast<size_t>(n));
  const int workers = std::min(n, 32);
  int next = 0, left = workers;
  bool failed = false;
  asio::steady_timer done(ex, SteadyClock::time_point::max());
  for (int w = 0; w < workers; w++) {
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          while (next < n && !failed) {
            auto& slot = conns[static_cast<size_t>(next++)];
            slot = co_await connect();
            failed = failed || !slot;
          }
          if (--left == 0) done.cancel();
        },
        asio::detached);
  }
  co_await done.async_wait(kAwait);
  if (failed) conns.clear();
  co_return conns;
}

// Opens n connections, then downloads total/n bytes on each at once;
// returns MiB/s over the transfer alone.
template <typename Connect>
asio::awaitable<double> ParallelDownload(int n, uint64_t total, Connect connect) {
  auto ex = co_await asio::this_coro::executor;
  auto conns = co_await OpenMany(n, connect);
  if (conns.empty()) co_return 0;
  const uint64_t per = total / static_cast<uint64_t>(n);
  int left = n;
  asio::steady_timer done(ex, SteadyClock::time_point::max());
  auto start = SteadyClock::now();
  for (auto& c : conns) {
    asio::co_spawn(
        ex,
        [&, c = c.get()]() -> asio::awaitable<void> {
          co_await Download(*c, per);
          if (--left == 0) done.cancel();
        },
        asio::detached);
  }
  co_await done.async_wait(kAwait);
  double secs = std::chrono::duration<double>(SteadyClock::now() - start).count();
  co_return static_cast<double>(per * static_cast<uint64_t>(n)) / (1 << 20) / secs;
}

// ---- the agent process ---------------------------------------------------------

ProcSample Sample(pid_t pid) {
  ProcSample p;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) p.rss_mib = std::stod(line.substr(6)) / 1024;
    if (line.rfind("RssAnon:", 0) == 0) p.anon_mib = std::stod(line.substr(8)) / 1024;
  }
  std::ifstream rollup(dir + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (line.rfind("Private_Clean:", 0) == 0) p.uss_mib += std::stod(line.substr(14)) / 1024;
    if (line.rfind("Private_Dirty:", 0) == 0) p.uss_mib += std::stod(line.substr(14)) / 1024;
  }
  std::ifstream statf(dir + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statf)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
  if (f.size() > 12) p.cpu_ticks_s = (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(dir + "/task", ec)) AddSchedstat(t.path() / "schedstat", p);
  for (auto it = fs::directory_iterator(dir + "/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    p.fds++;
  }
  return p;
}

pid_t SpawnAgent(const std::string& path, const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string AgentPath(std::string flag) {
  if (!flag.empty()) return flag;
  std::error_code ec;
  return (fs::read_symlink("/proc/self/exe", ec).parent_path() / "bench_engine_agent").string();
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// ---- the table ------------------------------------------------------------------

std::string Fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

// One figure of both agents: ours, Go's, ours / Go's, and the target on it.
void Row(const std::string& what, const std::string& ours, const std::string& go, const std::string& ratio,
         const std::string& target = "", int met = -1) {
  std::printf("%-44s %14s %14s %8s %18s  %s\n", what.c_str(), ours.c_str(), go.c_str(), ratio.c_str(),
              target.c_str(), met < 0 ? "" : met ? "PASS" : "MISS");
}

// A figure of ours against Go's (when goref ran), formatted with f.
void Compare(const std::string& what, const char* f, double ours, const double* go, const std::string& target = "",
             bool (*met)(double ours, double go) = nullptr) {
  if (!go) return Row(what, Fmt(f, ours), "-", "");
  Row(what, Fmt(f, ours), Fmt(f, *go), *go > 0 ? Fmt("%.2f", ours / *go) : "-", target,
      met ? static_cast<int>(met(ours, *go)) : -1);
}

// A line of free text under a figure.
void Note(const std::string& what, const std::string& text) { std::printf("%-44s %s\n", what.c_str(), text.c_str()); }

struct Figure {
  double rate = 0;
  // Per GiB moved: CPU seconds of the agent, the edge and the two ends (sink
  // and client), and seconds the agent and the edge were runnable but
  // waiting for a CPU.
  double agent_cpu = 0, edge_cpu = 0, ends_cpu = 0, agent_wait = 0, edge_wait = 0;
};

// One figure from the rounds: the best rate, and each cost the median of the
// rounds' (CPU time per byte hardly depends on the rate, and the median is
// not thrown by one round that other load on the machine disturbed).
struct Rounds {
  std::vector<Figure> all;
  Figure Summary() const {
    Figure f;
    auto median = [&](double Figure::*m) {
      std::vector<double> v;
      for (const Figure& r : all) v.push_back(r.*m);
      return Percentile(v, 0.5);
    };
    for (const Figure& r : all) f.rate = std::max(f.rate, r.rate);
    f.agent_cpu = median(&Figure::agent_cpu);
    f.edge_cpu = median(&Figure::edge_cpu);
    f.ends_cpu = median(&Figure::ends_cpu);
    f.agent_wait = median(&Figure::agent_wait);
    f.edge_wait = median(&Figure::edge_wait);
    return f;
  }
};

// One agent under test: its process, the edge it connects to, its figures.
struct Subject {
  std::string name, path;
  std::unique_ptr<devedge::Edge> edge;
  std::optional<Canceler> stop_edge;
  pid_t pid = -1;
  std::string log;
  Rounds rel1, rel64;
  std::vector<double> setup_ms;
  ProcSample idle0, idle1, held, after_load, after_quiet;
  SteadyClock::time_point closed_at;
};

}  // namespace

int main(int argc, char** argv) {
  int mib = 256, rounds = 3, setups = 2000, setup_sec = 20, streams = 1000, idle_sec = 10, after_sec = 60;
  std::string agent_flag, goref_flag = CORVANE_GOREF, shipped_flag = CORVANE_SHIPPED_AGENT;
  FlagSet flags("bench_engine", &std::cerr);
  flags.Int(&mib, "mib", "MiB moved by each throughput run");
  flags.Int(&rounds, "rounds", "interleaved throughput rounds (each figure is its best)");
  flags.Int(&setups, "setups", "sequential stream set-ups timed, alternating between the agents");
  flags.Int(&setup_sec, "setup-sec", "time limit of the set-up series, seconds");
  flags.Int(&streams, "streams", "relayed streams held open at once");
  flags.Int(&idle_sec, "idle-sec", "seconds the idle agents are watched");
  flags.Int(&after_sec, "after-sec", "seconds after the held streams close before memory is read again");
  flags.String(&agent_flag, "agent", "bench_engine_agent binary (default: beside this one)");
  flags.String(&goref_flag, "goref", "the Go reference agent's binary; none: ours alone");
  flags.String(&shipped_flag, "shipped", "the shipped agent program, measured idle; none: not measured");
  if (Error err = flags.Parse({argv + 1, argv + argc})) return Is(err, kHelp) ? 0 : 2;

  // Three sockets per held stream in this process, one in the agent (which
  // inherits the limit).
  if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < static_cast<rlim_t>(3 * streams + 100)) {
      std::fprintf(stderr, "bench_engine: open-file limit %llu is too low for -streams %d\n",
                   static_cast<unsigned long long>(lim.rlim_cur), streams);
      return 1;
    }
  }
  signal(SIGPIPE, SIG_IGN);

  char tmpl[] = "/tmp/corvane-bench-engine-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  fs::create_directories(dir / "state");
  auto certs = devedge::EnsureDevCerts((dir / "certs").string(), {});
  if (!certs.ok()) {
    std::fprintf(stderr, "bench_engine: certificates: %s\n", certs.error().Message().c_str());
    return 1;
  }

  Loop edge_loop("edge"), sink_loop("sink"), client_loop("client");
  Sink sink(sink_loop.io, *certs);

  // Each agent gets an edge of its own (the edge serves the newest agent
  // only); both edges run on the one edge thread, busy one at a time.
  std::vector<Subject> subjects(goref_flag == "none" ? 1 : 2);
  subjects[0].name = "ours";
  subjects[0].path = AgentPath(agent_flag);
  if (subjects.size() > 1) {
    subjects[1].name = "go";
    subjects[1].path = goref_flag;
  }
  // The shipped program refuses loopback targets, so it takes part only in
  // the idle phase; it has an edge of its own like the others.
  std::optional<Subject> shipped;
  if (shipped_flag != "none") {
    shipped.emplace();
    shipped->name = "shipped";
    shipped->path = shipped_flag;
  }
  auto stop_agent = [](Subject& a) {
    if (a.pid <= 0) return;
    kill(a.pid, SIGTERM);
    int st = 0;
    waitpid(a.pid, &st, 0);
    a.pid = -1;
  };
  auto finish = [&](int code) {
    for (auto& a : subjects) stop_agent(a);
    if (shipped) stop_agent(*shipped);
    for (auto& a : subjects) {
      if (a.stop_edge) (*a.stop_edge)();
    }
    if (shipped && shipped->stop_edge) (*shipped->stop_edge)();
    // Nothing may run on the loops once the edges and the sink go.
    for (Loop* l : {&client_loop, &sink_loop, &edge_loop}) l->Stop();
    if (code != 0) {
      std::fprintf(stderr, "bench_engine: %s\n", g_failure.c_str());
      for (auto& a : subjects) std::fprintf(stderr, "%s agent log:\n%s", a.name.c_str(), ReadFile(a.log).c_str());
      if (shipped) std::fprintf(stderr, "shipped agent log:\n%s", ReadFile(shipped->log).c_str());
    }
    fs::remove_all(dir);
    return code;
  };
  std::vector<Subject*> started;
  for (auto& a : subjects) started.push_back(&a);
  if (shipped) {
    started.push_back(&*shipped);
    WriteFile((dir / "token").string(), "bench-token\n");
    fs::create_directories(dir / "shipped-state");
    fs::create_directories(dir / "shipped-control");
  }
  for (Subject* ap : started) {
    Subject& a = *ap;
    devedge::Options eo;
    eo.listen = "127.0.0.1:0";
    eo.socks_listen = "127.0.0.1:0";
    eo.cert_file = certs->server_cert;
    eo.key_file = certs->server_key;
    eo.tokens = {"bench-token"};
    a.edge = std::make_unique<devedge::Edge>(edge_loop.io, eo);
    if (Error err = a.edge->Listen()) {
      Fail(err.Message());
      return finish(1);
    }
    auto [edge_ctx, stop_edge] = WithCancel(Context::Background());
    a.stop_edge.emplace(std::move(stop_edge));
    asio::co_spawn(edge_loop.io, a.edge->Run(edge_ctx), asio::detached);
    std::vector<std::string> args{"-server", "127.0.0.1:" + std::to_string(a.edge->port()), "-token", "bench-token",
                                  "-ca", certs->ca_cert};
    if (&a == &subjects[0]) {
      args.insert(args.end(), {"-state-dir", (dir / "state").string(), "-max-streams",
                               std::to_string(std::max(streams + 100, 300))});
    }
    if (&a == &*shipped) {
      // As the service runs it: the run command with its own state and
      // control directories and a token file (not a token flag).
      args = {"run", "-server", "127.0.0.1:" + std::to_string(a.edge->port()), "-ca", certs->ca_cert,
              "-token-file", (dir / "token").string(), "-state-dir", (dir / "shipped-state").string(),
              "-control-dir", (dir / "shipped-control").string()};
    }
    a.log = (dir / (a.name + ".log")).string();
    a.pid = SpawnAgent(a.path, args, a.log);
    if (a.pid < 0) {
      Fail("cannot start " + a.path);
      return finish(1);
    }
  }
  // A phase that hangs (say an agent stalls) must not hang the run.
  std::thread([&started] {
    std::this_thread::sleep_for(15min);
    std::fprintf(stderr, "bench_engine: still running after 15 minutes; giving up\n");
    for (Subject* a : started) kill(a->pid, SIGKILL);
    _exit(1);
  }).detach();
  for (Subject* ap : started) {
    Subject& a = *ap;
    auto connected = [&] {
      return edge_loop.Await([&]() -> asio::awaitable<bool> { co_return a.edge->Connected(); }());
    };
    for (auto end = SteadyClock::now() + 10s; !connected();) {
      int st = 0;
      if (waitpid(a.pid, &st, WNOHANG) == a.pid) {
        a.pid = -1;
        Fail("the " + a.name + " agent exited");
        return finish(1);
      }
      if (SteadyClock::now() > end) {
        Fail("the " + a.name + " agent did not connect within 10 s");
        return finish(1);
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  // 5. The idle connected agents, before any stream has touched their heaps,
  // watched over the same window.
  std::this_thread::sleep_for(2s);
  for (Subject* a : started) a->idle0 = Sample(a->pid);
  std::this_thread::sleep_for(std::chrono::seconds(idle_sec));
  for (Subject* a : started) a->idle1 = Sample(a->pid);
  const double idle_window = static_cast<double>(idle_sec);
  // Its part is done: it must not take CPU from the others' load phases.
  if (shipped) stop_agent(*shipped);

  // 1 and 2. Interleaved rounds, the agents' order swapped each round.
  // Beside each relayed rate, what the agent and the edge spent per GiB in
  // that run (from the fastest round).
  ssl::context client_tls(ssl::context::tls_client);
  client_tls.set_verify_mode(ssl::verify_none);
  const uint64_t total = static_cast<uint64_t>(mib) << 20;
  Rounds tls1_rounds, tls64_rounds;
  auto direct = [&]() { return DialTls(client_tls, sink.tls_port()); };
  auto relayed = [&](Subject& a) {
    return [&a, &sink] { return SocksConnect(a.edge->socks_port(), sink.plain_port()); };
  };
  auto ends = [&] {
    ProcSample a = sink_loop.Sched(), b = client_loop.Sched();
    return a.sched_s + b.sched_s;
  };
  auto measure = [&](Rounds& f, pid_t agent, int n, auto connect) {
    ProcSample a0 = agent > 0 ? Sample(agent) : ProcSample{}, e0 = edge_loop.Sched();
    double s0 = ends();
    double rate = client_loop.Await(ParallelDownload(n, total, connect));
    ProcSample a1 = agent > 0 ? Sample(agent) : ProcSample{}, e1 = edge_loop.Sched();
    const double per_gib = static_cast<double>(1 << 30) / static_cast<double>(total);
    f.all.push_back({rate,
                     (a1.sched_s - a0.sched_s) * per_gib,
                     (e1.sched_s - e0.sched_s) * per_gib,
                     (ends() - s0) * per_gib,
                     (a1.waiting_s - a0.waiting_s) * per_gib,
                     (e1.waiting_s - e0.waiting_s) * per_gib});
  };
  for (int r = 0; r < rounds && g_failure.empty(); r++) {
    std::vector<Subject*> order;
    for (auto& a : subjects) order.push_back(&a);
    if (r % 2) std::reverse(order.begin(), order.end());
    measure(tls1_rounds, -1, 1, direct);
    for (Subject* a : order) measure(a->rel1, a->pid, 1, relayed(*a));
    measure(tls64_rounds, -1, 64, direct);
    for (Subject* a : order) measure(a->rel64, a->pid, 64, relayed(*a));
  }
  if (!g_failure.empty()) return finish(1);

  // 3. Sequential set-ups, one agent then the other.
  client_loop.Await([&]() -> asio::awaitable<int> {
    const auto end = SteadyClock::now() + std::chrono::seconds(setup_sec);
    for (int i = 0; i < setups && SteadyClock::now() < end; i++) {
      Subject& a = subjects[static_cast<size_t>(i) % subjects.size()];
      SteadyClock::duration d{};
      auto s = co_await SocksConnect(a.edge->socks_port(), sink.plain_port(), &d);
      if (!s) co_return 0;
      a.setup_ms.push_back(std::chrono::duration<double, std::milli>(d).count());
    }
    co_return 0;
  }());
  if (!g_failure.empty()) return finish(1);
  std::this_thread::sleep_for(500ms);  // the closed streams' relays end

  // 4. Many streams held open through one agent at a time, each echoing a
  // little; then closed, and its memory read a second later.
  for (auto& a : subjects) {
    client_loop.Await([&]() -> asio::awaitable<int> {
      auto ex = co_await asio::this_coro::executor;
      auto open = co_await OpenMany(streams, [&] { return SocksConnect(a.edge->socks_port(), sink.plain_port()); });
      if (open.empty()) co_return 0;
      for (auto& s : open) {
        if (!co_await SendRequest(*s, 'E', 0)) co_return Fail("echo request not sent"), 0;
      }
      asio::steady_timer t(ex);
      for (int round = 0; round < 2; round++) {
        int left = streams;
        asio::steady_timer done(ex, SteadyClock::time_point::max());
        for (auto& s : open) {
          asio::co_spawn(
              ex,
              [&, s = s.get()]() -> asio::awaitable<void> {
                std::vector<char> out(4096, 'e'), in(out.size());
                if (std::get<0>(co_await asio::async_write(*s, asio::buffer(out), kAwait)) ||
                    std::get<0>(co_await asio::async_read(*s, asio::buffer(in), kAwait))) {
                  Fail("echo through a held stream failed");
                }
                if (--left == 0) done.cancel();
              },
              asio::detached);
        }
        co_await done.async_wait(kAwait);
        t.expires_after(1s);
        co_await t.async_wait(kAwait);
        ProcSample s = Sample(a.pid);
        if (s.rss_mib > a.held.rss_mib) a.held = s;
      }
      co_return 0;
    }());
    if (!g_failure.empty()) return finish(1);
    a.closed_at = SteadyClock::now();
    std::this_thread::sleep_for(1s);
    a.after_load = Sample(a.pid);
  }
  for (auto& a : subjects) {
    std::this_thread::sleep_until(a.closed_at + std::chrono::seconds(after_sec));
    a.after_quiet = Sample(a.pid);
  }

  // ---- the table ----
  Subject& us = subjects[0];
  Subject* go = subjects.size() > 1 ? &subjects[1] : nullptr;
  auto of = [&](auto get) -> std::optional<double> {
    if (!go) return std::nullopt;
    return get(*go);
  };
  // Compare needs a pointer to Go's figure, or none.
  auto row = [&](const std::string& what, const char* f, auto get, const std::string& target = "",
                 bool (*met)(double, double) = nullptr) {
    auto g = of(get);
    Compare(what, f, get(us), g ? &*g : nullptr, target, met);
  };
  std::printf("engine benchmark: %d MiB per throughput run, %d interleaved rounds (best rate, median CPU)\n\n", mib,
              rounds);
  std::printf("%-44s %14s %14s %8s %18s\n", "figure", "ours", "go", "ours/go", "target");
  const Figure tls1 = tls1_rounds.Summary(), tls64 = tls64_rounds.Summary();
  Row("direct TLS 1.3, 1 connection", Fmt("%.0f MiB/s", tls1.rate), "", "");
  Note("  CPU per GiB", Fmt("%.2f s (sink + client)", tls1.ends_cpu));
  Row("direct TLS 1.3, 64 connections", Fmt("%.0f MiB/s", tls64.rate), "", "");
  Note("  CPU per GiB", Fmt("%.2f s (sink + client)", tls64.ends_cpu));
  for (auto [n, fig] : {std::pair{1, &Subject::rel1}, std::pair{64, &Subject::rel64}}) {
    const Figure& base = n == 1 ? tls1 : tls64;
    const std::string what = n == 1 ? "relayed, 1 stream" : "relayed, 64 streams";
    row(what + " (MiB/s)", "%.0f", [&](const Subject& a) { return (a.*fig).Summary().rate; }, "ratio >= 1.5",
        [](double o, double g) { return o >= 1.5 * g; });
    row("  of direct TLS (%)", "%.1f", [&](const Subject& a) { return 100 * (a.*fig).Summary().rate / base.rate; });
    row("  agent CPU per GiB (s)", "%.3f", [&](const Subject& a) { return (a.*fig).Summary().agent_cpu; }, "ratio <= 0.5",
        [](double o, double g) { return o <= 0.5 * g; });
    row("  edge CPU per GiB (s)", "%.3f", [&](const Subject& a) { return (a.*fig).Summary().edge_cpu; });
    row("  sink + client CPU per GiB (s)", "%.3f", [&](const Subject& a) { return (a.*fig).Summary().ends_cpu; });
    row("  agent waiting for a CPU per GiB (s)", "%.3f", [&](const Subject& a) { return (a.*fig).Summary().agent_wait; });
  }
  const std::string nsetups = std::to_string(us.setup_ms.size() + (go ? go->setup_ms.size() : 0));
  row("stream set-up p50 (ms, " + nsetups + " sequential)", "%.3f",
      [](const Subject& a) { return Percentile(a.setup_ms, 0.5); }, "ratio <= 0.75",
      [](double o, double g) { return o <= 0.75 * g; });
  row("stream set-up p99 (ms)", "%.3f", [](const Subject& a) { return Percentile(a.setup_ms, 0.99); });
  row("agent RSS, idle connected (MiB)", "%.1f", [](const Subject& a) { return a.idle1.rss_mib; }, "ratio <= 1",
      [](double o, double g) { return o <= g; });
  row("  of it anonymous (MiB)", "%.1f", [](const Subject& a) { return a.idle1.anon_mib; });
  row("  unique, private pages (MiB)", "%.1f", [](const Subject& a) { return a.idle1.uss_mib; });
  if (shipped) {
    // The shipped program against Go's, the same idle window.
    auto srow = [&](const std::string& what, auto get, const std::string& target = "",
                    bool (*met)(double, double) = nullptr) {
      auto g = of(get);
      Compare(what, "%.1f", get(*shipped), g ? &*g : nullptr, target, met);
    };
    srow("shipped agent RSS, idle connected (MiB)", [](const Subject& a) { return a.idle1.rss_mib; },
         "ratio <= 1", [](double o, double g) { return o <= g; });
    srow("  of it anonymous (MiB)", [](const Subject& a) { return a.idle1.anon_mib; });
    srow("  unique, private pages (MiB)", [](const Subject& a) { return a.idle1.uss_mib; }, "ratio <= 0.5",
         [](double o, double g) { return o <= 0.5 * g; });
  }
  row("agent CPU, idle " + std::to_string(idle_sec) + " s (% of a core)", "%.4f",
      [&](const Subject& a) { return 100 * (a.idle1.sched_s - a.idle0.sched_s) / idle_window; }, "ours <= 0.02%",
      [](double o, double) { return o <= 0.02; });
  row("agent RSS, " + std::to_string(streams) + " streams held (MiB)", "%.1f",
      [](const Subject& a) { return a.held.rss_mib; }, "ratio <= 0.5", [](double o, double g) { return o <= 0.5 * g; });
  row("  of it anonymous (MiB)", "%.1f", [](const Subject& a) { return a.held.anon_mib; });
  row("  open fds", "%.0f", [](const Subject& a) { return static_cast<double>(a.held.fds); });
  row("agent RSS 1 s after they closed (MiB)", "%.1f", [](const Subject& a) { return a.after_load.rss_mib; });
  row("agent RSS " + std::to_string(after_sec) + " s after they closed (MiB)", "%.1f",
      [](const Subject& a) { return a.after_quiet.rss_mib; });
  row("  of it anonymous (MiB)", "%.1f", [](const Subject& a) { return a.after_quiet.anon_mib; });
  return finish(0);
}
