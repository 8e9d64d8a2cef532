// Interfaces from getifaddrs: one entry per address (and one link-level entry
// per interface), grouped here by interface name.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/netif.h"

namespace corvane::platform {

Result<std::vector<NetInterface>> ListInterfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return Errorf("getifaddrs: {}", std::strerror(errno));
  std::vector<NetInterface> out;
  for (ifaddrs* e = head; e != nullptr; e = e->ifa_next) {
    if (e->ifa_name == nullptr) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const NetInterface& i) { return i.name == e->ifa_name; });
    if (it == out.end()) {
      out.push_back(NetInterface{.name = e->ifa_name,
                                 .up = (e->ifa_flags & IFF_UP) != 0,
                                 .loopback = (e->ifa_flags & IFF_LOOPBACK) != 0,
                                 .addrs = {}});
      it = out.end() - 1;
    }
    if (e->ifa_addr == nullptr) continue;
    if (e->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(e->ifa_addr);
      it->addrs.emplace_back(boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (e->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(e->ifa_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), sin6->sin6_addr.s6_addr, bytes.size());
      it->addrs.emplace_back(boost::asio::ip::address_v6(bytes));  // no scope: zones are dropped
    }
  }
  ::freeifaddrs(head);
  return out;
}

}  // namespace corvane::platform
