// The host's network interfaces and their addresses.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>
#include <vector>

#include "core/result.h"

namespace corvane::platform {

struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  // IPv4 and IPv6 addresses without zones, in the order the system lists them.
  std::vector<boost::asio::ip::address> addrs;
  // prefixBits[i] is the length of the on-link prefix of addrs[i], from its
  // netmask (the full length when the system gives none). Readers treat a
  // missing entry as the full length.
  std::vector<int> prefixBits{};
};

// Every interface the system knows, up or not, with its addresses.
Result<std::vector<NetInterface>> ListInterfaces();

}  // namespace corvane::platform
