// Interface and address notices from a route netlink socket subscribed to
// the link and address groups. The messages are not parsed: any of them, or
// an overflow that lost some, means "list again".
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "core/io_error.h"
#include "platform/netif.h"

namespace corvane::platform {
namespace {

class NetlinkNotices final : public NetifNotices {
 public:
  NetlinkNotices(const boost::asio::any_io_executor& ex, int fd) : sock_(ex, fd) {}

  boost::asio::awaitable<Error> Wait() override {
    for (;;) {
      auto pending = drain();
      if (!pending.ok()) co_return pending.error();
      if (*pending) co_return Error();
      boost::system::error_code ec;
      co_await sock_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return FromErrorCode(ec, "netlink: wait");
    }
  }

  // A failed read shows again at the next Wait.
  void Forget() override { (void)drain(); }

 private:
  // Reads what is queued; true when anything was. A host whose links churn
  // without pause gets a bounded read: what is left is the next notice.
  Result<bool> drain() {
    bool any = false;
    std::array<char, 8192> buf;
    for (int reads = 0; reads < 64; reads++) {
      ssize_t n = ::recv(sock_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) {
        any = true;
        continue;
      }
      if (n == 0) return any;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return any;
      // The queue overflowed and notices were lost: the caller lists anyway.
      if (errno == ENOBUFS) {
        any = true;
        continue;
      }
      return Errorf("netlink: receive: {}", std::strerror(errno));
    }
    return any;
  }

  boost::asio::posix::stream_descriptor sock_;
};

}  // namespace

Result<std::unique_ptr<NetifNotices>> SubscribeNetifChanges(const boost::asio::any_io_executor& ex) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return Errorf("netlink: socket: {}", std::strerror(errno));
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  // Links for the up flag, which the address listing filters on.
  addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return Errorf("netlink: bind: {}", std::strerror(err));
  }
  return std::unique_ptr<NetifNotices>(std::make_unique<NetlinkNotices>(ex, fd));
}

}  // namespace corvane::platform
