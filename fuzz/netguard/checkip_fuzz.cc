// CheckIP against an oracle written separately: every refused address lies in
// a listed prefix (directly, unmapped, or through the IPv4 address NAT64 or
// 6to4 embeds), the message names the first such prefix, and every allowed
// address lies in none. Also: an address's text reads back to the address.
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "netguard/guard.h"

namespace asio = boost::asio;
using corvane::netguard::BlockedError;
using corvane::netguard::Guard;
using corvane::netguard::Prefix;

namespace {

std::string BitText(const unsigned char* b, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) {
    for (int bit = 7; bit >= 0; bit--) s += ((b[i] >> bit) & 1) ? '1' : '0';
  }
  return s;
}

std::string BitText(const asio::ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return BitText(b.data(), b.size());
  }
  auto b = a.to_v6().to_bytes();
  return BitText(b.data(), b.size());
}

bool InPrefix(const asio::ip::address& a, const Prefix& p) {
  if (a.is_v4() != p.Addr().is_v4()) return false;
  return BitText(a).compare(0, p.Bits(), BitText(p.Addr()), 0, p.Bits()) == 0;
}

// The address as the guard must see it: IPv4-mapped becomes IPv4, no zone.
asio::ip::address Plain(const asio::ip::address& a) {
  if (a.is_v4()) return a;
  auto b = a.to_v6().to_bytes();
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b.data(), kMapped, 12) == 0) return asio::ip::address_v4({b[12], b[13], b[14], b[15]});
  return asio::ip::address_v6(b);
}

std::optional<asio::ip::address> Embedded(const asio::ip::address& a) {
  if (!a.is_v6()) return std::nullopt;
  auto b = a.to_v6().to_bytes();
  static const unsigned char kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b.data(), kNat64, 12) == 0) return asio::ip::address_v4({b[12], b[13], b[14], b[15]});
  if (b[0] == 0x20 && b[1] == 0x02) return asio::ip::address_v4({b[2], b[3], b[4], b[5]});
  return std::nullopt;
}

void Verify(const Guard& g, const asio::ip::address& in, const corvane::Error& err) {
  const asio::ip::address plain = Plain(in);
  std::optional<std::string> want_reason;
  std::optional<asio::ip::address> embedded = Embedded(plain);
  for (const auto& candidate : {std::optional(plain), embedded}) {
    if (!candidate || want_reason) continue;
    for (const Prefix& p : g.Prefixes()) {
      if (InPrefix(*candidate, p)) {
        want_reason = "address in " + p.String();
        break;
      }
    }
  }
  if (!want_reason) {
    if (err) abort();
    return;
  }
  auto* b = corvane::As<BlockedError>(err);
  if (b == nullptr || !corvane::Is(err, corvane::netguard::kBlocked)) abort();
  if (b->Reason != *want_reason) abort();
  if (b->Addr != corvane::netguard::FormatIP(plain)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Guard g = Guard::Default();
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  data++, size--;
  unsigned char b[16] = {};
  std::memcpy(b, data, std::min<size_t>(size, 16));
  asio::ip::address addr;
  switch (mode % 7) {
    case 0:  // IPv4
      addr = asio::ip::address_v4({b[0], b[1], b[2], b[3]});
      break;
    case 1: {  // IPv6, with a zone from the last byte
      asio::ip::address_v6::bytes_type v6;
      std::memcpy(v6.data(), b, 16);
      addr = asio::ip::address_v6(v6, mode >> 4);
      break;
    }
    case 2:  // IPv4-mapped
      addr = asio::ip::make_address_v6(asio::ip::v4_mapped, asio::ip::address_v4({b[0], b[1], b[2], b[3]}));
      break;
    case 3:  // NAT64
      addr = asio::ip::address_v6({0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0, b[0], b[1], b[2], b[3]});
      break;
    case 4:  // 6to4
      addr = asio::ip::address_v6({0x20, 0x02, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10],
                                   b[11], b[12], b[13]});
      break;
    case 5: {  // near a listed prefix: its leading bytes, then ours
      const Prefix& p = g.Prefixes()[b[0] % g.Prefixes().size()];
      int keep = (p.Bits() + 7) / 8 - (b[1] & 1);
      if (p.Addr().is_v4()) {
        auto v4 = p.Addr().to_v4().to_bytes();
        for (int i = std::max(keep, 0); i < 4; i++) v4[i] = b[2 + i];
        addr = asio::ip::address_v4(v4);
      } else {
        auto v6 = p.Addr().to_v6().to_bytes();
        for (int i = std::max(keep, 0); i < 16; i++) v6[i] = b[(i % 14) + 2];
        addr = asio::ip::address_v6(v6);
      }
      break;
    }
    default: {  // text
      std::string_view text(reinterpret_cast<const char*>(data), size);
      corvane::Error err = g.CheckIP(text);
      boost::system::error_code ec;
      auto parsed = asio::ip::make_address(std::string(text), ec);
      if (ec) {
        if (err.Message() != "netguard: invalid blocked: invalid address") abort();
        return 0;
      }
      Verify(g, parsed, err);
      return 0;
    }
  }
  Verify(g, addr, g.CheckIP(addr));
  // The text form reads back to the same address (zones aside).
  boost::system::error_code ec;
  auto back = asio::ip::make_address(corvane::netguard::FormatIP(Plain(addr)), ec);
  if (ec || back != Plain(addr)) abort();
  return 0;
}
