/*
 * Describes the host for the edge and watches its addresses. Addresses are brought to one form
 * first, without zone and with IPv4-mapped IPv6 as IPv4, so that the same address compares equal
 * whichever call it came from. The watch reduces each listing to a sorted text fingerprint and
 * reports only when that text differs from the last one. It is woken by system notices when it has
 * them and by a timer otherwise, and it ends when its context is done.
 */
#include "agent/machine.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <charconv>

#include "core/io_error.h"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace corvane::agent {
namespace {

IP Unmap(const IP& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return ip;
}

// The same address without its zone (scope id).
IP Unzoned(const IP& ip) {
  // Rebuilding from the bare bytes is what drops the scope id.
  if (ip.is_v6()) return Unmap(asio::ip::address_v6(ip.to_v6().to_bytes()));
  return ip;
}

bool InPrefix(const asio::ip::address_v4& ip, uint32_t prefix, int bits) {
  // Shifting a 32-bit value by 32 is undefined, so a zero-length prefix gets its mask separately.
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (ip.to_uint() & mask) == prefix;
}

struct Vendor {
  std::string_view substring;
  std::string_view detail;
};

// Tested in this order; the first match wins.
constexpr std::array<Vendor, 23> kVendors = {{
    {"vmware", "vmware"},
    {"virtualbox", "virtualbox"},
    {"innotek", "virtualbox"},
    {"parallels", "parallels"},
    {"qemu", "qemu"},
    {"kvm", "kvm"},
    {"bochs", "qemu"},
    {"xen", "xen"},
    {"bhyve", "bhyve"},
    {"hyper-v", "hyperv"},
    {"virtual machine", "hyperv"},
    {"amazon ec2", "ec2"},
    {"google compute engine", "gce"},
    {"digitalocean", "digitalocean"},
    {"openstack", "openstack"},
    {"alibaba cloud", "alibaba"},
    {"oracle cloud", "oracle"},
    {"scaleway", "scaleway"},
    {"hetzner", "hetzner"},
    {"linode", "linode"},
    {"vultr", "vultr"},
    {"utm", "utm"},
    {"apple virtualization", "apple"},
}};

// A cancelled wait comes back as an error value instead of an exception, so the watch can simply
// return on it.
asio::awaitable<Error> Sleep(asio::steady_timer& timer, Duration d) {
  timer.expires_after(d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return ec ? FromErrorCode(ec, "wait") : Error();
}

}  // namespace

pb::MachineInfo machineInfo(const std::optional<IP>& local, const std::function<int()>& interfaces) {
  pb::MachineInfo m;
  m.set_nat(natKind(local));
  int n = 0;
  if (interfaces) {
    n = interfaces();
  } else if (auto up = UpInterfaces(); up.ok()) {
    n = *up;
  }
  // A counter that returns a negative number must not wrap to a huge unsigned one.
  m.set_interfaces(static_cast<uint32_t>(std::max(n, 0)));
  const VirtInfo& v = detectVirt();
  m.set_virt(v.kind);
  m.set_virt_detail(v.detail);
  return m;
}

pb::NatKind natKind(const std::optional<IP>& ip) {
  if (!ip || ip->is_unspecified() || ip->is_loopback()) return pb::NAT_KIND_UNSPECIFIED;
  IP a = Unmap(*ip);
  if (a.is_unspecified() || a.is_loopback()) return pb::NAT_KIND_UNSPECIFIED;
  if (a.is_v4()) {
    auto v4 = a.to_v4();
    bool nat = InPrefix(v4, 0x0A000000, 8)       // 10.0.0.0/8
               || InPrefix(v4, 0xAC100000, 12)   // 172.16.0.0/12
               || InPrefix(v4, 0xC0A80000, 16)   // 192.168.0.0/16
               || InPrefix(v4, 0xA9FE0000, 16)   // 169.254.0.0/16, link-local
               || InPrefix(v4, 0x64400000, 10);  // 100.64.0.0/10, carrier-grade NAT
    return nat ? pb::NAT_KIND_NAT : pb::NAT_KIND_DIRECT;
  }
  auto bytes = a.to_v6().to_bytes();
  // Masking the lowest bit lets both fc and fd through.
  bool unique_local = (bytes[0] & 0xFE) == 0xFC;                    // fc00::/7
  // The top two bits of the second byte complete the 10-bit prefix, so fe80 to febf match.
  bool link_local = bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;  // fe80::/10
  return unique_local || link_local ? pb::NAT_KIND_NAT : pb::NAT_KIND_DIRECT;
}

// "[fe80::1%eth0]:443" splits into host "fe80::1%eth0" and port 443, then loses its zone and gives
// fe80::1. The port is checked but not returned.
std::optional<IP> localIP(std::string_view hostport) {
  std::string_view host;
  std::string_view port;
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = hostport.substr(1, close - 1);
    port = hostport.substr(close + 2);
  } else {
    size_t colon = hostport.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
  }
  uint16_t port_number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  // Parsing into 16 bits rejects 70000, and the end check rejects "80x", where the number stops
  // early.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
  if (size_t zone = host.find('%'); zone != std::string_view::npos) {
    if (zone + 1 == host.size()) return std::nullopt;  // an empty zone is malformed
    host = host.substr(0, zone);
  }
  boost::system::error_code perr;
  IP ip = asio::ip::make_address(std::string(host), perr);
  if (perr) return std::nullopt;
  return Unzoned(ip);
}

std::optional<IP> localIP(const asio::ip::tcp::endpoint& local) { return Unzoned(local.address()); }

std::string fingerprint(const std::vector<IP>& addrs) {
  std::vector<std::string> texts;
  texts.reserve(addrs.size());
  for (const IP& a : addrs) texts.push_back(a.to_string());
  // Sorting makes the text independent of the listing's order, and it puts equal texts side by
  // side, which unique needs.
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  std::string out;
  for (const std::string& t : texts) {
    if (!out.empty()) out += ',';
    out += t;
  }
  return out;
}

int countUpInterfaces(const std::vector<platform::NetInterface>& ifs) {
  return static_cast<int>(
      std::count_if(ifs.begin(), ifs.end(), [](const platform::NetInterface& i) { return i.up && !i.loopback; }));
}

std::vector<IP> addrsOfUpInterfaces(const std::vector<platform::NetInterface>& ifs) {
  std::vector<IP> out;
  for (const platform::NetInterface& i : ifs) {
    if (!i.up) continue;
    for (const IP& a : i.addrs) out.push_back(Unzoned(a));
  }
  return out;
}

Result<int> UpInterfaces() {
  auto ifs = platform::ListInterfaces();
  if (!ifs.ok()) return ifs.error();
  return countUpInterfaces(*ifs);
}

Result<std::vector<IP>> InterfaceAddrs() {
  auto ifs = platform::ListInterfaces();
  if (!ifs.ok()) return ifs.error();
  return addrsOfUpInterfaces(*ifs);
}

VirtInfo virtFromFirmware(const Result<platform::FirmwareStrings>& firmware) {
  if (!firmware.ok()) return VirtInfo{pb::VIRT_KIND_UNSPECIFIED, ""};
  // The order of the texts comes before the order of the table: a match in an earlier text wins
  // over any match in a later one.
  for (const std::optional<std::string>& text : *firmware) {
    if (!text) continue;
    std::string lower = *text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Table order matters when several entries fit: "KVM Virtual Machine" gives kvm, because that
    // entry stands before "virtual machine".
    for (const Vendor& v : kVendors) {
      if (lower.find(v.substring) != std::string::npos) {
        return VirtInfo{pb::VIRT_KIND_HYPERVISOR, std::string(v.detail)};
      }
    }
  }
  return VirtInfo{pb::VIRT_KIND_NONE, ""};
}

const VirtInfo& detectVirt() {
  static const VirtInfo detected = virtFromFirmware(platform::ReadFirmwareStrings());
  return detected;
}

bool tunnelAddressGone(const std::optional<IP>& local, const std::vector<IP>& addrs) {
  // An unknown address is no proof of loss, so it never counts as gone. A known one counts as gone
  // when addrs is empty.
  if (!local) return false;
  IP want = Unzoned(*local);
  return std::none_of(addrs.begin(), addrs.end(), [&](const IP& a) { return Unzoned(a) == want; });
}

asio::awaitable<void> watchNetwork(Context ctx, Duration poll, AddrSource addrs, NetworkChanged changed,
                                   NoticeSource notices, NoticePace pace) {
  if (poll < Duration::zero()) co_return;  // the watch is off
  if (poll == Duration::zero()) poll = kDefaultNetworkPoll;
  auto ex = co_await asio::this_coro::executor;
  // Subscribed before the first listing, so a change in between is noticed.
  std::unique_ptr<platform::NetifNotices> sub;
  if (notices) {
    // A failed subscription is not an error here; sub stays null and the loop polls.
    if (auto s = notices(ex); s.ok()) sub = std::move(*s);
  }
  std::string previous;
  // If this listing fails, previous stays empty and the first later listing that has addresses is
  // reported as a change.
  if (auto first = addrs(); first.ok()) previous = fingerprint(*first);
  asio::steady_timer timer(ex);
  while (!ctx.Done()) {
    if (sub) {
      // With a poll of 5 seconds and a recheck of 1 minute the wait is 1 minute; a poll of 2
      // minutes makes it 2 minutes.
      timer.expires_after(std::max(poll, pace.recheck));
      // The first of the three to finish cancels the others. Index 0 is a result from the notices
      // and index 1 the recheck timer.
      auto r = co_await (sub->Wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.Wait());
      if (ctx.Done()) co_return;
      if (r.index() == 0 && std::get<0>(r)) {
        sub.reset();  // the notices stopped: list on the timer from now on
      } else if (r.index() == 0 && pace.settle > Duration::zero()) {
        if (Error err = co_await WithContext(ctx, Sleep(timer, pace.settle))) co_return;
        // Done before the listing, so that a notice arriving after it still wakes the next round.
        sub->Forget();
      }
    } else if (Error err = co_await WithContext(ctx, Sleep(timer, poll))) {
      co_return;
    }
    auto now = addrs();
    // previous is left alone, so a change during a failed listing is still reported by the next
    // good one.
    if (!now.ok()) continue;
    std::string fp = fingerprint(*now);
    if (fp == previous) continue;
    previous = std::move(fp);
    changed(*now);
  }
}

}  // namespace corvane::agent
