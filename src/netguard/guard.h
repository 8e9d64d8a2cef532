// The destination guard: keeps connections made for the edge out of the
// owner's own network and off forbidden ports.
//
// A Guard is immutable once built, so one guard is shared by every stream
// handler without locking; a variant (more blocked ports, another resolver)
// is a new guard. What changes under a running guard, the owner's own
// network, it reads from a LocalNetworkHolder at each check.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "netguard/local.h"
#include "netguard/prefix.h"

namespace corvane::netguard {

// Every refusal wraps this sentinel: "netguard: destination blocked".
extern const Error kBlocked;

// A refused destination: "netguard: ADDR blocked: REASON".
class BlockedError final : public ErrorNode {
 public:
  BlockedError(std::string addr, std::string reason) : Addr(std::move(addr)), Reason(std::move(reason)) {}
  std::string Text() const override { return "netguard: " + Addr + " blocked: " + Reason; }
  const ErrorNode* Cause() const override { return kBlocked.node(); }

  const std::string Addr;    // what was refused: an address or "port N"
  const std::string Reason;  // "address in 10.0.0.0/8", "port not allowed", ...
};

// The built-in prefix list, in the order that decides which prefix a message
// names.
std::span<const std::string_view> BuiltinPrefixTexts();
// BuiltinPrefixTexts parsed; a malformed entry aborts the program at first use.
const std::vector<Prefix>& BuiltinPrefixes();
// The mail-submission ports: 25, 465, 587.
std::span<const uint16_t> BuiltinBlockedPorts();

// Turns a host name into addresses. The system resolver unless a test swaps
// in another; cancelling the awaiting coroutine must end it promptly.
using Resolver =
    std::function<boost::asio::awaitable<corvane::Result<std::vector<asio::ip::address>>>(const std::string& host)>;

// The operating system's resolver, asynchronously (Asio's resolver thread).
// Errors are DNSError values.
boost::asio::awaitable<corvane::Result<std::vector<asio::ip::address>>> SystemResolve(const std::string& host);

class Guard {
 public:
  // The built-in prefixes and ports, with the system resolver.
  static Guard Default();
  // Copies both lists. Ports are kept as a set.
  Guard(std::vector<Prefix> prefixes, std::span<const uint16_t> ports);
  // The same from prefix texts; a malformed entry is an error.
  static corvane::Result<Guard> FromTexts(std::span<const std::string_view> prefixes, std::span<const uint16_t> ports);

  // A new guard with the same prefixes and the union of our ports and
  // `ports`; this guard is not changed.
  Guard WithBlockedPorts(std::span<const uint16_t> ports) const;
  // A new guard that looks names up with `resolve` (tests).
  Guard WithResolver(Resolver resolve) const;
  // A new guard that also refuses the owner's own network as `local` holds
  // it at each check (see CheckIP); null turns that off.
  Guard WithLocalNetwork(std::shared_ptr<const LocalNetworkHolder> local) const;

  // nil, or a BlockedError for port 0 ("invalid port") or a blocked port.
  Error CheckPort(uint16_t port) const;
  // nil, or a BlockedError for the address (IPv4-mapped addresses unmapped,
  // zones dropped) or the IPv4 address embedded in it (NAT64 64:ff9b::/96
  // and the local-use 64:ff9b:1::/48 in the last 32 bits, 6to4 2002::/16).
  // The reason names the first listed prefix that holds either; when none
  // does, the first rule of the local network that refuses either: "address
  // of this machine", "address in on-link prefix P of IF", "public address of
  // this machine".
  Error CheckIP(const asio::ip::address& ip) const;
  // The same for address text; text that is not an address is refused as
  // "invalid" ("invalid address").
  Error CheckIP(std::string_view ip) const;
  // CheckPort, then CheckIP.
  Error Check(const asio::ip::address& ip, uint16_t port) const;

  // Connects to host:port: the port is checked before any lookup, the name
  // resolved by the resolver, and every concrete address checked right before
  // its connection attempt, so a refused address never sees a packet.
  // Attempts go in the resolver's order, each with its share of the time left
  // before ctx's deadline (at least 2 s); if none succeeds the first
  // attempt's error is returned. Errors: BlockedError (wrapped as "dial tcp
  // ADDR: ..." when it comes from an attempt), DNSError (as "dial tcp: lookup
  // ..."), the context's cause, or the system error of the connect (see
  // IsTimeout and IsRefused). The socket is on the current executor, with
  // keep-alive every 30 s.
  boost::asio::awaitable<corvane::Result<asio::ip::tcp::socket>> DialContext(const Context& ctx, std::string host,
                                                                             uint16_t port) const;

  const std::vector<Prefix>& Prefixes() const { return prefixes_; }
  const std::vector<uint16_t>& Ports() const { return ports_; }
  const std::shared_ptr<const LocalNetworkHolder>& Local() const { return local_; }

 private:
  std::vector<Prefix> prefixes_;
  std::vector<uint16_t> ports_;  // sorted, unique
  Resolver resolve_;
  std::shared_ptr<const LocalNetworkHolder> local_;  // may be null
};

// The time one of `remaining` attempts may take before `deadline`: an equal
// share of what is left, but at least 2 s (or all that is left when less).
// Zero or negative when the time is up.
std::chrono::nanoseconds AttemptTimeout(std::chrono::nanoseconds left, size_t remaining);

}  // namespace corvane::netguard
