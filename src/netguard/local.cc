/*
 * Builds immutable snapshots of the machine's addresses and on-link prefixes, and tells why an
 * address falls into one. A writer changes a copy of the current snapshot and swaps it in
 * atomically, so a reader's pointer keeps showing the record it loaded. Interface data and the
 * public address are set separately, and each update carries the other's fields over.
 */
#include "netguard/local.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/quote.h"

namespace corvane::netguard {

LocalNetwork LocalNetwork::FromInterfaces(std::span<const platform::NetInterface> ifs) {
  LocalNetwork n;
  for (const platform::NetInterface& i : ifs) {
    for (size_t k = 0; k < i.addrs.size(); k++) {
      const asio::ip::address a = Normalize(i.addrs[k]);
      if (a.is_loopback()) continue;
      if (std::find(n.addrs.begin(), n.addrs.end(), a) == n.addrs.end()) n.addrs.push_back(a);
      if (!i.up) continue;
      const int full = a.is_v4() ? 32 : 128;
      // A missing length counts as a single-host prefix, and the clamp keeps an odd one parseable:
      // 40 on an IPv4 address becomes 32.
      const int bits = k < i.prefixBits.size() ? std::clamp(i.prefixBits[k], 0, full) : full;
      auto p = Prefix::Parse(fmt::format("{}/{}", FormatIP(a), bits));
      if (!p.ok()) continue;  // cannot happen: the text is built from an address
      auto same = [&](const OnLink& o) { return o.prefix == *p; };
      if (std::none_of(n.onLink.begin(), n.onLink.end(), same)) n.onLink.push_back({*p, i.name});
    }
  }
  return n;
}

std::string LocalNetwork::Refusal(const asio::ip::address& ip) const {
  if (std::find(addrs.begin(), addrs.end(), ip) != addrs.end()) return "address of this machine";
  for (const OnLink& o : onLink) {
    if (o.prefix.Contains(ip)) return fmt::format("address in on-link prefix {} of {}", o.prefix.String(), o.iface);
  }
  if (publicAddr && *publicAddr == ip) return "public address of this machine";
  return "";
}

LocalNetworkHolder::LocalNetworkHolder() : cur_(std::make_shared<const LocalNetwork>()) {}

template <typename F>
void LocalNetworkHolder::Update(F change) {
  std::shared_ptr<const LocalNetwork> cur = cur_.load();
  for (;;) {
    auto next = std::make_shared<LocalNetwork>(*cur);
    change(*next);
    // A failed exchange, which may also be spurious, loads the current record into cur. change can
    // thus run more than once, so it must copy from its captures and not move out of them.
    if (cur_.compare_exchange_weak(cur, std::shared_ptr<const LocalNetwork>(std::move(next)))) return;
  }
}

void LocalNetworkHolder::SetInterfaces(std::span<const platform::NetInterface> ifs) {
  LocalNetwork fresh = LocalNetwork::FromInterfaces(ifs);
  Update([&](LocalNetwork& n) {
    n.addrs = fresh.addrs;
    n.onLink = fresh.onLink;
  });
}

Error LocalNetworkHolder::Refresh() {
  auto ifs = platform::ListInterfaces();
  if (!ifs.ok()) return ifs.error();
  SetInterfaces(*ifs);
  return {};
}

Error LocalNetworkHolder::SetPublicAddress(std::string_view text) {
  if (text.empty()) return {};
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(text), ec);
  if (ec) return Errorf("netguard: public address {} is not an address", Quote(text));
  Update([ip = Normalize(ip)](LocalNetwork& n) { n.publicAddr = ip; });
  return {};
}

}  // namespace corvane::netguard
