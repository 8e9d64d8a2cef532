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

namespace {

// The leading one bits of a netmask; a mask with a hole counts up to it.
int MaskBits(const unsigned char* b, size_t n) {
  int bits = 0;
  for (size_t i = 0; i < n; i++) {
    for (int j = 7; j >= 0; j--) {
      if ((b[i] >> j & 1) == 0) return bits;
      bits++;
    }
  }
  return bits;
}

}  // namespace

// Makes one pass over the list, adding an interface at its first entry and appending later
// addresses to it. Each address pushed to addrs is matched by one push to prefixBits, so the same
// index in both describes one address.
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
                                 .addrs = {},
                                 .prefixBits = {}});
      // The push may have moved the elements, so the iterator is taken anew.
      it = out.end() - 1;
    }
    // An entry without an address still leaves its interface in the result, with its flags.
    if (e->ifa_addr == nullptr) continue;
    const sockaddr* mask = e->ifa_netmask;
    if (e->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(e->ifa_addr);
      it->addrs.emplace_back(boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
      // Without an IPv4 mask the address stands alone, as a /32.
      int bits = 32;
      if (mask != nullptr && mask->sa_family == AF_INET) {
        const auto* m = reinterpret_cast<const sockaddr_in*>(mask);
        // The mask stays in network order, unlike the address above, because MaskBits walks its
        // bytes as they lie in memory.
        bits = MaskBits(reinterpret_cast<const unsigned char*>(&m->sin_addr.s_addr), 4);
      }
      it->prefixBits.push_back(bits);
    } else if (e->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(e->ifa_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), sin6->sin6_addr.s6_addr, bytes.size());
      it->addrs.emplace_back(boost::asio::ip::address_v6(bytes));  // no scope: zones are dropped
      int bits = 128;
      if (mask != nullptr && mask->sa_family == AF_INET6) {
        bits = MaskBits(reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr, 16);
      }
      it->prefixBits.push_back(bits);
    }
  }
  ::freeifaddrs(head);
  return out;
}

}  // namespace corvane::platform
