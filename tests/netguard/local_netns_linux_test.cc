// The guard on a real link: two network namespaces of this test joined by a
// veth pair carrying a global IPv6 prefix and an IPv4 prefix that no built-in
// range covers. From the first namespace, a neighbour on the link is refused
// while a target one routed hop away (an address behind a route to the
// second namespace) is reached. Needs root; skipped otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netguard/guard.h"
#include "netguard/local.h"

namespace corvane::netguard {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// The link's prefixes and the routed targets. None is in the built-in list;
// the test checks that before relying on it.
constexpr const char* kHost4 = "198.20.7.1";
constexpr const char* kNeighbour4 = "198.20.7.2";
constexpr const char* kHost6 = "3fff:1007::1";
constexpr const char* kNeighbour6 = "3fff:1007::2";
constexpr const char* kRouted4 = "198.21.9.1";
constexpr const char* kRouted6 = "3fff:1009::1";

std::string FindIP() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

struct ToolResult {
  int status = -1;
  std::string out;  // standard output and standard error
};

ToolResult Run(const std::vector<std::string>& argv) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  ToolResult r;
  char buf[512];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

// The two namespaces, named after this process so parallel runs never meet.
class Lab {
 public:
  // Empty on success, else why the lab cannot be built here.
  std::string Create() {
    if (::geteuid() != 0) return "needs root to create network namespaces";
    ip_ = FindIP();
    if (ip_.empty()) return "the ip program is not installed";
    RemoveStale();
    const std::string pid = std::to_string(::getpid());
    host_ = kPrefix + std::string("host-") + pid;
    peer_ = kPrefix + std::string("peer-") + pid;
    if (auto r = Run({ip_, "netns", "add", host_}); r.status != 0) {
      host_.clear();
      return "ip netns add failed: network namespaces are unavailable here: " + r.out;
    }
    if (auto r = Run({ip_, "netns", "add", peer_}); r.status != 0) {
      peer_.clear();
      return "ip netns add failed: " + r.out;
    }
    return "";
  }

  // The link and the routes; a failed step is a failure of the test.
  std::string Wire() {
    const std::vector<std::vector<std::string>> steps = {
        {ip_, "-n", host_, "link", "add", "eth0", "type", "veth", "peer", "name", "eth0", "netns", peer_},
        {ip_, "-n", host_, "addr", "add", std::string(kHost4) + "/24", "dev", "eth0"},
        {ip_, "-n", host_, "addr", "add", std::string(kHost6) + "/64", "dev", "eth0", "nodad"},
        {ip_, "-n", peer_, "addr", "add", std::string(kNeighbour4) + "/24", "dev", "eth0"},
        {ip_, "-n", peer_, "addr", "add", std::string(kNeighbour6) + "/64", "dev", "eth0", "nodad"},
        {ip_, "-n", peer_, "addr", "add", std::string(kRouted4) + "/32", "dev", "lo"},
        {ip_, "-n", peer_, "addr", "add", std::string(kRouted6) + "/128", "dev", "lo"},
        {ip_, "-n", host_, "link", "set", "lo", "up"},
        {ip_, "-n", peer_, "link", "set", "lo", "up"},
        {ip_, "-n", host_, "link", "set", "eth0", "up"},
        {ip_, "-n", peer_, "link", "set", "eth0", "up"},
        {ip_, "-n", host_, "route", "add", std::string(kRouted4) + "/32", "via", kNeighbour4},
        {ip_, "-n", host_, "-6", "route", "add", std::string(kRouted6) + "/128", "via", kNeighbour6},
    };
    for (const auto& s : steps) {
      if (auto r = Run(s); r.status != 0) {
        std::string cmd;
        for (const auto& a : s) cmd += a + " ";
        return cmd + ": " + r.out;
      }
    }
    return "";
  }

  ~Lab() {
    for (const auto& ns : {host_, peer_}) {
      if (!ns.empty()) Run({ip_, "netns", "del", ns});
    }
  }

  const std::string& host() const { return host_; }
  const std::string& peer() const { return peer_; }

 private:
  static constexpr const char* kPrefix = "corvane-guard-";

  // A run killed before its clean-up leaves its namespaces behind; they
  // carry its process id, so a later run removes those whose process is gone.
  void RemoveStale() {
    std::istringstream list(Run({ip_, "netns", "list"}).out);
    for (std::string line; std::getline(list, line);) {
      std::string name = line.substr(0, line.find(' '));
      if (name.rfind(kPrefix, 0) != 0) continue;
      int pid = std::atoi(name.c_str() + name.rfind('-') + 1);
      if (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
      Run({ip_, "netns", "del", name});
    }
  }

  std::string ip_, host_, peer_;
};

// Runs fn on a thread of its own that has joined the namespace: sockets and
// interface listings made there belong to it.
void InNamespace(const std::string& name, const std::function<void()>& fn) {
  std::thread t([&] {
    int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    int rc = ::setns(fd, CLONE_NEWNET);
    ::close(fd);
    ASSERT_EQ(rc, 0) << std::strerror(errno);
    fn();
  });
  t.join();
}

// Connections that reached a listener, taken without waiting.
int Accepted(tcp::acceptor& a) {
  int n = 0;
  for (;;) {
    boost::system::error_code ec;
    tcp::socket s(a.get_executor());
    a.accept(s, ec);
    if (ec) return n;
    n++;
  }
}

TEST(LocalNetworkInNamespace, NeighbourOnTheLinkIsRefusedAndARoutedTargetIsReached) {
  Lab lab;
  if (std::string why = lab.Create(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(lab.Wire(), "");

  // What proves the new rule: the built-in list lets every one of them pass.
  for (const char* ip : {kHost4, kNeighbour4, kHost6, kNeighbour6, kRouted4, kRouted6}) {
    ASSERT_FALSE(Guard::Default().CheckIP(ip)) << ip << " is refused by the built-in list alone";
  }

  // The peer listens on every address it has, on one port for both families.
  asio::io_context io;
  std::optional<tcp::acceptor> listen4, listen6;
  InNamespace(lab.peer(), [&] {
    listen4.emplace(io, tcp::endpoint(asio::ip::address_v4::any(), 0));
    listen6.emplace(io);
    listen6->open(tcp::v6());
    listen6->set_option(asio::ip::v6_only(true));
    listen6->bind(tcp::endpoint(asio::ip::address_v6::any(), listen4->local_endpoint().port()));
    listen6->listen();
  });
  ASSERT_TRUE(listen4 && listen6 && listen6->is_open());
  listen4->non_blocking(true);
  listen6->non_blocking(true);
  const uint16_t port = listen4->local_endpoint().port();

  InNamespace(lab.host(), [&] {
    auto holder = std::make_shared<LocalNetworkHolder>();
    ASSERT_FALSE(holder->Refresh());
    const auto net = holder->Load();
    // The set as the system lists it, prefix lengths from the netmasks.
    for (const char* own : {kHost4, kHost6}) {
      EXPECT_EQ(net->Refusal(asio::ip::make_address(own)), "address of this machine") << own;
    }
    const Guard guard = Guard::Default().WithLocalNetwork(holder);

    auto dial = [&](const Guard& g, const std::string& host) {
      std::optional<corvane::Result<tcp::socket>> out;
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            // A bound for a broken set-up only, so the test ends instead of
            // waiting for the system's connect timeout.
            auto [ctx, cancel] = WithTimeout(Context::Background(), io.get_executor(), 30s);
            out.emplace(co_await g.DialContext(ctx, host, port));
            cancel();
          },
          [](std::exception_ptr e) { EXPECT_FALSE(e); });
      io.restart();
      while (!out && io.run_one() != 0) {
      }
      EXPECT_TRUE(out.has_value());
      return out ? std::move(*out) : corvane::Result<tcp::socket>(Error::New("the dial never finished"));
    };

    struct Neighbour {
      const char* host;
      std::string want;
    };
    const Neighbour neighbours[] = {
        {kNeighbour4, fmt::format("dial tcp 198.20.7.2:{0}: netguard: 198.20.7.2 blocked: address in on-link prefix "
                                  "198.20.7.0/24 of eth0",
                                  port)},
        {kNeighbour6, fmt::format("dial tcp [3fff:1007::2]:{0}: netguard: 3fff:1007::2 blocked: address in on-link prefix "
                                  "3fff:1007::/64 of eth0",
                                  port)},
        {kHost4, fmt::format("dial tcp 198.20.7.1:{}: netguard: 198.20.7.1 blocked: address of this machine", port)},
        {kHost6, fmt::format("dial tcp [3fff:1007::1]:{}: netguard: 3fff:1007::1 blocked: address of this machine", port)},
    };
    for (const auto& n : neighbours) {
      auto r = dial(guard, n.host);
      ASSERT_FALSE(r.ok()) << n.host;
      EXPECT_TRUE(Is(r.error(), kBlocked)) << n.host;
      EXPECT_EQ(r.error().Message(), n.want);
    }
    EXPECT_EQ(Accepted(*listen4) + Accepted(*listen6), 0) << "a refused neighbour saw a connection";

    // Without the local network the neighbours answer: only the new rule
    // kept them out above.
    for (const char* host : {kNeighbour4, kNeighbour6}) {
      auto r = dial(Guard::Default(), host);
      EXPECT_TRUE(r.ok()) << host << ": " << r.error().Message();
    }

    // One routed hop away is the rest of the world: reached.
    for (const char* host : {kRouted4, kRouted6}) {
      auto r = dial(guard, host);
      ASSERT_TRUE(r.ok()) << host << ": " << r.error().Message();
      EXPECT_EQ(r->remote_endpoint().address(), asio::ip::make_address(host));
    }
  });
}

}  // namespace
}  // namespace corvane::netguard
