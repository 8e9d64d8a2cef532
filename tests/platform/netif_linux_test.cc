#include "platform/netif.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstring>
#include <string>

namespace corvane::platform {
namespace {

// Exit statuses of the child that runs the notice check in a network
// namespace of its own.
constexpr int kPassed = 0;
constexpr int kNoNamespace = 77;

// In a fresh network namespace (nothing else changes its links): subscribe,
// bring the loopback interface up, and expect a notice, after which the
// listing shows it up with its address. Returns the exit status; writes why
// it failed to fd.
int NoticeCheck(int fd) {
  auto fail = [fd](const std::string& why) {
    (void)!::write(fd, why.data(), why.size());
    return 1;
  };
  if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return kNoNamespace;
  boost::asio::io_context io;
  auto sub = SubscribeNetifChanges(io.get_executor());
  if (!sub.ok()) return fail("subscribe: " + sub.error().Message());
  auto before = ListInterfaces();
  if (!before.ok()) return fail("list: " + before.error().Message());
  auto lo = std::find_if(before->begin(), before->end(), [](const NetInterface& i) { return i.loopback; });
  if (lo == before->end() || lo->up) return fail("a new namespace should start with its loopback interface down");

  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq req{};
  std::strncpy(req.ifr_name, lo->name.c_str(), IFNAMSIZ - 1);
  if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &req) != 0) return fail(std::string("get flags: ") + std::strerror(errno));
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  if (::ioctl(s, SIOCSIFFLAGS, &req) != 0) return fail(std::string("set flags: ") + std::strerror(errno));
  ::close(s);

  Error waited = Error::New("no notice came");
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { waited = co_await (*sub)->Wait(); }, boost::asio::detached);
  io.run_for(std::chrono::seconds(20));  // only a bound for a broken subscription
  if (waited) return fail("wait: " + waited.Message());

  auto after = ListInterfaces();
  if (!after.ok()) return fail("list: " + after.error().Message());
  lo = std::find_if(after->begin(), after->end(), [](const NetInterface& i) { return i.loopback; });
  if (lo == after->end() || !lo->up) return fail("the loopback interface is not up after the notice");
  if (std::find(lo->addrs.begin(), lo->addrs.end(), boost::asio::ip::make_address("127.0.0.1")) == lo->addrs.end()) {
    return fail("the loopback interface has no 127.0.0.1 after the notice");
  }
  return kPassed;
}

TEST(SubscribeNetifChanges, NoticesAnInterfaceComingUp) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // A child: a namespace of its own must not move this test process, and an
  // unprivileged user namespace needs a process with one thread.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    ::_exit(NoticeCheck(out[1]));
  }
  ::close(out[1]);
  std::string why;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) why.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no network namespace can be made here";
  EXPECT_EQ(WEXITSTATUS(status), kPassed) << why;
}

}  // namespace
}  // namespace corvane::platform
