/*
 * Parses, matches and prints address blocks, and gives addresses one fixed text form. Parse clears
 * the bits beyond the prefix length, which lets equality and String work on the stored address
 * directly. Contains compares leading bits within one address family, so an IPv4-mapped address
 * has to pass through Normalize before it can match an IPv4 block.
 */
#include "netguard/prefix.h"

#include <fmt/format.h>

#include <array>

#include "core/quote.h"

namespace corvane::netguard {

namespace {

using Bytes16 = std::array<unsigned char, 16>;

// Clears every bit after the first `bits` of b[0..n).
void Mask(unsigned char* b, size_t n, int bits) {
  for (size_t i = 0; i < n; i++) {
    // How many prefix bits remain at this byte. With bits = 20, byte 2 has 4 left and is masked
    // with 0xf0, while byte 3 has -4 and becomes zero.
    int keep = bits - static_cast<int>(i) * 8;
    if (keep >= 8) continue;
    b[i] = keep <= 0 ? 0 : static_cast<unsigned char>(b[i] & (0xff << (8 - keep)));
  }
}

bool EqualMasked(const unsigned char* a, const unsigned char* b, int bits) {
  int i = 0;
  for (; bits >= 8; bits -= 8, i++) {
    if (a[i] != b[i]) return false;
  }
  // Must come before the last comparison: for a full-length prefix such as /32, i is now 4, one
  // past the end of the address bytes.
  if (bits == 0) return true;
  auto m = static_cast<unsigned char>(0xff << (8 - bits));
  return (a[i] & m) == (b[i] & m);
}

}  // namespace

corvane::Result<Prefix> Prefix::Parse(std::string_view text) {
  auto invalid = [&] { return Errorf("netguard: invalid prefix {}", Quote(text)); };
  auto slash = text.find('/');
  // make_address accepts an IPv6 zone, so "%" has to be refused here.
  if (slash == std::string_view::npos || text.find('%') != std::string_view::npos) return invalid();
  std::string_view addr_text = text.substr(0, slash);
  std::string_view bits_text = text.substr(slash + 1);
  // The limit of three digits also keeps the sum below at 999 or less, so it cannot overflow.
  if (bits_text.empty() || bits_text.size() > 3 || (bits_text.size() > 1 && bits_text[0] == '0')) return invalid();
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return invalid();
    bits = bits * 10 + (c - '0');
  }
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(addr_text), ec);
  if (ec) return invalid();
  if (addr.is_v4()) {
    if (bits > 32) return invalid();
    auto b = addr.to_v4().to_bytes();
    Mask(b.data(), b.size(), bits);
    return Prefix(asio::ip::address_v4(b), bits);
  }
  if (bits > 128) return invalid();
  auto b = addr.to_v6().to_bytes();
  Mask(b.data(), b.size(), bits);
  return Prefix(asio::ip::address_v6(b), bits);
}

bool Prefix::Contains(const asio::ip::address& ip) const {
  if (ip.is_v4() != addr_.is_v4()) return false;
  if (ip.is_v4()) {
    auto a = ip.to_v4().to_bytes();
    auto p = addr_.to_v4().to_bytes();
    return EqualMasked(a.data(), p.data(), bits_);
  }
  auto a = ip.to_v6().to_bytes();
  auto p = addr_.to_v6().to_bytes();
  return EqualMasked(a.data(), p.data(), bits_);
}

std::string Prefix::String() const { return fmt::format("{}/{}", FormatIP(addr_), bits_); }

std::string FormatIP(const asio::ip::address& ip) {
  if (ip.is_v4()) return ip.to_v4().to_string();
  const auto v6 = ip.to_v6();
  const Bytes16 b = v6.to_bytes();
  std::string out;
  if (v6.is_v4_mapped()) {
    out = fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  } else {
    std::array<unsigned, 8> groups{};
    for (size_t i = 0; i < 8; i++) groups[i] = (b[2 * i] << 8) | b[2 * i + 1];
    // RFC 5952: the longest run of two or more zero groups becomes "::",
    // the first such run on a tie.
    int best_start = -1, best_len = 0;
    for (int i = 0; i < 8;) {
      if (groups[i] != 0) {
        i++;
        continue;
      }
      int j = i;
      while (j < 8 && groups[j] == 0) j++;
      // The strict comparison keeps the earlier run on a tie: 2001:db8:0:0:1:0:0:1 has runs of two
      // at groups 2 and 5, and prints as 2001:db8::1:0:0:1.
      if (j - i > best_len && j - i >= 2) {
        best_start = i;
        best_len = j - i;
      }
      i = j;
    }
    for (int i = 0; i < 8; i++) {
      if (i == best_start) {
        out += "::";
        // One less than the run, as the loop's own i++ takes the last step.
        i += best_len - 1;
        continue;
      }
      // The "::" already ends in a colon, so the group after it gets none: ::1, not :::1.
      if (!out.empty() && out.back() != ':') out += ':';
      out += fmt::format("{:x}", groups[i]);
    }
  }
  if (v6.scope_id() != 0) out += fmt::format("%{}", v6.scope_id());
  return out;
}

std::string FormatAddrPort(const asio::ip::address& ip, uint16_t port) {
  if (ip.is_v6()) return fmt::format("[{}]:{}", FormatIP(ip), port);
  return fmt::format("{}:{}", FormatIP(ip), port);
}

asio::ip::address Normalize(const asio::ip::address& ip) {
  if (ip.is_v4()) return ip;
  auto v6 = ip.to_v6();
  // Tested first because the mapped conversion throws for an address that is not mapped. The IPv4
  // result has no zone, so this branch drops it too.
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  // The bytes do not include the scope id, so rebuilding from them resets it to zero.
  if (v6.scope_id() != 0) return asio::ip::address_v6(v6.to_bytes());
  return ip;
}

}  // namespace corvane::netguard
