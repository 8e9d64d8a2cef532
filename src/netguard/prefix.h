// IP prefixes and the text forms of addresses the guard reports.
//
// Addresses are Asio's; their text here is fixed by us (RFC 5952 for IPv6,
// zones dropped) so messages read the same whatever the C library prints.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace corvane::netguard {

namespace asio = boost::asio;

// An address block such as 10.0.0.0/8 or fe80::/10. The address is stored
// masked to its length, so the text form is canonical.
class Prefix {
 public:
  // "a.b.c.d/n" (n <= 32) or "x:y::z/n" (n <= 128); no zone, no leading
  // zeros in n. Errors read `netguard: invalid prefix "x"`.
  static corvane::Result<Prefix> Parse(std::string_view text);

  // True when ip lies in the block. Families never mix: ::ffff:10.0.0.1 is not
  // in 10.0.0.0/8 (callers unmap first). A zone on ip is ignored.
  bool Contains(const asio::ip::address& ip) const;

  const asio::ip::address& Addr() const { return addr_; }
  int Bits() const { return bits_; }
  std::string String() const;

  friend bool operator==(const Prefix& a, const Prefix& b) { return a.addr_ == b.addr_ && a.bits_ == b.bits_; }

 private:
  Prefix(asio::ip::address addr, int bits) : addr_(addr), bits_(bits) {}
  asio::ip::address addr_;
  int bits_ = 0;
};

// The usual text of an address: dotted IPv4; IPv6 in RFC 5952 form with
// ::ffff:a.b.c.d for IPv4-mapped addresses, and any zone after "%".
std::string FormatIP(const asio::ip::address& ip);

// "ip:port", with an IPv6 address in square brackets ("[::1]:443").
std::string FormatAddrPort(const asio::ip::address& ip, uint16_t port);
inline std::string FormatAddrPort(const asio::ip::tcp::endpoint& ep) { return FormatAddrPort(ep.address(), ep.port()); }

// ::ffff:a.b.c.d becomes a.b.c.d and any zone is dropped; everything else is
// returned as it is.
asio::ip::address Normalize(const asio::ip::address& ip);

}  // namespace corvane::netguard
