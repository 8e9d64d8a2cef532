// A development edge, an echo target and the engine, all on loopback, on one
// io_context run by a background thread. Tests drive them with Await.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "agent/agent.h"
#include "devedge/devcert.h"
#include "devedge/edge.h"
#include "netguard/guard.h"

namespace corvane::agent::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;

// The built-in guard with loopback left open, so targets can be local.
inline netguard::Guard LoopbackGuard() {
  std::vector<std::string_view> prefixes;
  for (auto p : netguard::BuiltinPrefixTexts()) {
    // The match is on the exact text of the prefix. The other built-in prefixes and the blocked
    // ports stay in force, so tests can still see them refused.
    if (p != "127.0.0.0/8" && p != "::1/128") prefixes.push_back(p);
  }
  auto g = netguard::Guard::FromTexts(prefixes, netguard::BuiltinBlockedPorts());
  EXPECT_TRUE(g.ok());
  return *g;
}

// Two threads are at work: the test's own, and thread_, which runs io_ with the edge, the agent
// and the echo target. A test calls StartEdge first, then AgentConfig, which needs the edge's
// port, then StartAgent. Once they run, their state is reached through Await or Eventually, so
// that it is touched on the io thread.
class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running side by side out of each other's
    // directories; remove_all clears what an earlier run with the same id left.
    dir_ = fs::temp_directory_path() /
           ("engine-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "state");
    fs::create_directories(dir_ / "control");
    auto certs = devedge::EnsureDevCerts((dir_ / "certs").string(), {});
    ASSERT_TRUE(certs.ok()) << certs.error().Message();
    certs_ = *certs;
    // The acceptor is set up before the io thread exists, so nothing else can be using it yet.
    echo_port_ = StartEcho();
    thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    // The agent goes first, while the edge and the io thread still run, because its Run needs io_
    // to finish.
    StopAgent();
    if (edge_) {
      stop_edge_();
      Await([](devedge::Edge* e) -> asio::awaitable<int> {
        e->DropAgent();
        co_return 0;
      }(edge_.get()));
    }
    boost::system::error_code ec;
    // Closing the acceptor completes the pending accept with an error, which ends the loop in
    // StartEcho.
    Await([this]() -> asio::awaitable<int> {
      boost::system::error_code e;
      echo_acceptor_.close(e);
      co_return 0;
    }());
    work_.reset();
    io_.stop();
    // The thread must be joined before the members go: destroying a joinable std::thread ends the
    // process.
    thread_.join();
    fs::remove_all(dir_);
  }

  devedge::Options EdgeOptions() {
    devedge::Options o;
    o.listen = "127.0.0.1:0";
    o.socks_listen = "";
    o.cert_file = certs_.server_cert;
    o.key_file = certs_.server_key;
    o.allow_any = true;
    if (std::getenv("ENGINE_TEST_LOG")) o.log = obs::Logger(obs::NewTextHandler(obs::FdWriter(2), obs::kLevelDebug));
    return o;
  }

  void StartEdge(devedge::Options o) {
    edge_ = std::make_unique<devedge::Edge>(io_, std::move(o));
    ASSERT_FALSE(edge_->Listen());
    auto [ctx, cancel] = WithCancel(Context::Background());
    stop_edge_ = cancel;
    asio::co_spawn(io_, edge_->Run(ctx), asio::detached);
  }

  Config AgentConfig() {
    Config c;
    c.Server = "127.0.0.1:" + std::to_string(edge_->port());
    c.ServerName = "localhost";
    auto pool = std::make_shared<tunnel::CertPool>();
    std::ifstream f(certs_.ca_cert);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_FALSE(pool->AppendPEM(ss.str()));
    c.RootCAs = pool;
    c.Guard = LoopbackGuard();
    c.StateDir = (dir_ / "state").string();
    c.ControlDir = (dir_ / "control").string();
    // Short intervals let a test see a limits change, a pause or a reconnect well within the 10s
    // that Eventually waits by default.
    c.LimitsPoll = 50ms;
    c.PauseGrace = 200ms;
    c.BackoffMin = 50ms;
    c.BackoffMax = 200ms;
    c.NetworkPoll = -1ns;  // off unless a test turns it on
    c.Version = "test";
    if (std::getenv("ENGINE_TEST_LOG")) c.Logger = obs::Logger(obs::NewTextHandler(obs::FdWriter(2), obs::kLevelDebug));
    return c;
  }

  // beforeRun sees the agent after New, before Run starts.
  void StartAgent(Config c, const std::function<void(Agent&)>& beforeRun = {}) {
    auto a = Agent::New(std::move(c));
    ASSERT_TRUE(a.ok()) << a.error().Message();
    agent_ = *a;
    if (beforeRun) beforeRun(*agent_);
    auto [ctx, cancel] = WithCancel(Context::Background());
    stop_agent_ = cancel;
    run_result_ = asio::co_spawn(io_, agent_->Run(ctx), asio::use_future);
  }

  // May be called by a test and again by TearDown: the second call finds agent_ empty and returns.
  // The reference is dropped only after waiting for Run, up to 10s; valid() is false if the test
  // has already taken the result with get().
  void StopAgent() {
    if (!agent_) return;
    stop_agent_();
    if (run_result_.valid()) run_result_.wait_for(10s);
    agent_.reset();
  }

  // Runs op on the io thread and waits for it (results need not be
  // default-constructible, hence the optional).
  template <typename T>
  T Await(asio::awaitable<T> op) {
    // The calling thread blocks in get() until the io thread has finished op, and an exception
    // from op is rethrown here. Calling this on the io thread would deadlock, as it would wait for
    // itself.
    auto wrapped = [](asio::awaitable<T> o) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(o); };
    return std::move(*asio::co_spawn(io_, wrapped(std::move(op)), asio::use_future).get());
  }

  // Waits (bounded) until pred holds; the predicate runs on the io thread.
  bool Eventually(std::function<bool()> pred, Duration limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // Capturing pred by reference is fine because Await does not return before the coroutine
      // ends. pred itself must not block or call Await, since it holds up the io thread.
      if (Await([&]() -> asio::awaitable<bool> { co_return pred(); }())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  devedge::Edge::Opened Open(std::string host, uint32_t port, uint32_t timeout_ms = 0) {
    auto r = Await(edge_->OpenStream(std::move(host), port, timeout_ms));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? std::move(*r) : devedge::Edge::Opened{};
  }

  // Writes data on a relayed stream and reads as much back from the echo.
  std::string EchoThrough(tunnel::mux::Stream& s, const std::string& data) {
    return Await([&]() -> asio::awaitable<std::string> {
      // as_tuple turns errors into values instead of exceptions. A failed write gives an empty
      // string, and a stream that ends early gives what arrived: 10 bytes sent and 4 returned
      // yield a 4-byte string, so comparing with data shows the loss.
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return std::string();
      std::string got(data.size(), '\0');
      auto [rec, rn] = co_await asio::async_read(s, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
      got.resize(rn);
      co_return got;
    }());
  }

  // Writes back what it reads; half-closes when the peer does.
  static asio::awaitable<void> Echo(tcp::socket s) {
    char buf[16384];
    for (;;) {
      auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      // Bytes that arrived are written back before the error is looked at, so the half-close
      // follows the last of the data.
      if (n > 0) co_await asio::async_write(s, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
      if (rec) {
        boost::system::error_code e;
        s.shutdown(tcp::socket::shutdown_send, e);
        co_return;
      }
    }
  }

  uint16_t StartEcho() {
    echo_acceptor_.open(tcp::v4());
    echo_acceptor_.set_option(tcp::acceptor::reuse_address(true));
    echo_acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    echo_acceptor_.listen();
    // The lambda is handed over uncalled so that co_spawn keeps it, and the this it captures,
    // alive as long as the coroutine. Calling it here would leave the coroutine using a destroyed
    // closure.
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
          for (;;) {
            auto [ec, sock] = co_await echo_acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(io_, Echo(std::move(sock)), asio::detached);
          }
        },
        asio::detached);
    return echo_acceptor_.local_endpoint().port();
  }

  // A file that does not exist yet reads as an empty string, so this can be polled.
  std::string ReadStatusFile(const std::string& dir) {
    std::ifstream f(fs::path(dir) / "status.json");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // The temporary stream is closed at the end of its statement, before the rename. The rename
  // swaps the file in whole, so a reader polling p sees the old text or the new, not a part.
  void WriteFile(const fs::path& p, const std::string& text) {
    std::ofstream(p.string() + ".tmp") << text;
    fs::rename(p.string() + ".tmp", p);
  }

  fs::path dir_;
  devedge::CertFiles certs_;
  // Declared before the members built on it, so it is destroyed after them.
  asio::io_context io_;
  // Keeps io_.run() from returning while nothing is pending, as between two Await calls.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  tcp::acceptor echo_acceptor_{io_};
  uint16_t echo_port_ = 0;
  std::unique_ptr<devedge::Edge> edge_;
  Canceler stop_edge_;
  std::shared_ptr<Agent> agent_;
  Canceler stop_agent_;
  std::future<Error> run_result_;
};

}  // namespace corvane::agent::testing
