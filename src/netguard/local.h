// The owner's own network as this machine sees it: the machine's addresses,
// the on-link prefixes of its up interfaces and the public address the edge
// reports for it. The built-in list only knows address classes; on an IPv6
// home network the printer and the router have global addresses on the
// LAN's prefix, and the public IPv4 address usually reaches the router's
// admin page through NAT loopback. A stranger's stream reaches none of them.
#pragma once

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "netguard/prefix.h"
#include "platform/netif.h"

namespace corvane::netguard {

// One snapshot; never changed once published.
struct LocalNetwork {
  struct OnLink {
    Prefix prefix;
    std::string iface;
  };

  // Every address of every interface, up or not. Loopback addresses are left
  // out: the built-in list refuses them, and a guard built without them (for
  // tests and benchmarks) keeps loopback open.
  std::vector<asio::ip::address> addrs;
  // The prefix of every address of an up interface, each prefix once (the
  // first interface that has it names it); loopback prefixes left out as
  // above.
  std::vector<OnLink> onLink;
  std::optional<asio::ip::address> publicAddr;

  // The interface fields from a listing (no public address).
  static LocalNetwork FromInterfaces(std::span<const platform::NetInterface> ifs);

  // Why ip is refused ("address of this machine", "address in on-link prefix
  // P of IF", "public address of this machine"), or "" when it is not. ip is
  // compared as it is: callers normalize it first.
  std::string Refusal(const asio::ip::address& ip) const;
};

// Where the engine publishes the current LocalNetwork and guards read it.
// Readers never wait; writers replace the whole record, so a dial sees one
// consistent snapshot and the next dial sees the newest.
class LocalNetworkHolder {
 public:
  LocalNetworkHolder();

  std::shared_ptr<const LocalNetwork> Load() const { return cur_.load(); }

  // Replaces the interface fields, keeping the public address.
  void SetInterfaces(std::span<const platform::NetInterface> ifs);
  // SetInterfaces with the system's listing now; on error the record is
  // kept.
  Error Refresh();
  // Sets the public address from its text. Empty text changes nothing; text
  // that is not an address is an error and changes nothing.
  Error SetPublicAddress(std::string_view text);

 private:
  // Applies change to a copy of the current record and publishes it; a
  // concurrent writer makes it start over from the newer record.
  template <typename F>
  void Update(F change);

  std::atomic<std::shared_ptr<const LocalNetwork>> cur_;
};

}  // namespace corvane::netguard
