// The host's network interfaces and their addresses, and the system's
// notices that they changed.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <memory>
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

// Notices that an interface or an address came, went or changed, so that a
// watcher lists the interfaces when something happened instead of on a
// timer. A notice says only that something may differ now: the listing
// tells what.
class NetifNotices {
 public:
  virtual ~NetifNotices() = default;
  // Completes at the next notice; notices that arrived together, or while
  // nobody waited, count as one. A notice the system had to drop counts as a
  // notice too. An error means no more notices will come.
  virtual boost::asio::awaitable<Error> Wait() = 0;
  // Drops the notices that arrived so far, for a caller about to list.
  virtual void Forget() = 0;
};

// Subscribes to the notices on ex. Fails where the system offers none; the
// caller then lists on a timer.
Result<std::unique_ptr<NetifNotices>> SubscribeNetifChanges(const boost::asio::any_io_executor& ex);

}  // namespace corvane::platform
