// What the agent tells the edge about its host (MachineInfo: NAT kind,
// interface count, virtualisation) and the watch that notices when the host's
// addresses change, so a laptop moving between networks reconnects at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/result.h"
#include "platform/firmware.h"
#include "platform/netif.h"
#include "tunnel/pb.h"

namespace corvane::agent {


using IP = boost::asio::ip::address;

// The network watch's poll interval when the configuration gives 0.
inline constexpr Duration kDefaultNetworkPoll = std::chrono::seconds(5);

// MachineInfo for a tunnel whose local address is `local` (empty when there
// is none or it could not be read). `interfaces` is the configuration's
// interface counter; when absent, UpInterfaces (0 on error) is used.
pb::MachineInfo machineInfo(const std::optional<IP>& local, const std::function<int()>& interfaces = {});

// UNSPECIFIED for no address, an unspecified or a loopback one; NAT for
// private, link-local and carrier-grade NAT (100.64.0.0/10) space; DIRECT
// otherwise.
pb::NatKind natKind(const std::optional<IP>& ip);

// The address of a connection's local "host:port" text ("[v6%zone]:port" for
// IPv6), IPv4-mapped IPv6 turned into IPv4 and any zone dropped; empty when
// the text is not an address and port.
std::optional<IP> localIP(std::string_view hostport);
std::optional<IP> localIP(const boost::asio::ip::tcp::endpoint& local);

// The text forms of addrs, sorted bytewise, duplicates removed, joined with
// ",": equal exactly when the address sets are equal.
std::string fingerprint(const std::vector<IP>& addrs);

// The number of interfaces that are up and not loopback.
Result<int> UpInterfaces();
// The addresses of every interface that is up, loopback included.
Result<std::vector<IP>> InterfaceAddrs();

// The two above over a given listing.
int countUpInterfaces(const std::vector<platform::NetInterface>& ifs);
std::vector<IP> addrsOfUpInterfaces(const std::vector<platform::NetInterface>& ifs);

struct VirtInfo {
  pb::VirtKind kind = pb::VIRT_KIND_UNSPECIFIED;
  std::string detail;
};

// Looks each firmware text, in order, up in the vendor table (case-
// insensitive substrings, first match wins): a match is a hypervisor with the
// table's word; no match is NONE; unreadable firmware is UNSPECIFIED. A
// container is never reported.
VirtInfo virtFromFirmware(const Result<platform::FirmwareStrings>& firmware);

// virtFromFirmware of this machine, read once per process; concurrent first
// callers wait for the one reading.
const VirtInfo& detectVirt();

// Whether the tunnel's local address is known and missing from addrs: the
// session then runs over an address the host no longer has.
bool tunnelAddressGone(const std::optional<IP>& local, const std::vector<IP>& addrs);

// Where the watch reads the host's addresses (InterfaceAddrs, or a fake).
using AddrSource = std::function<Result<std::vector<IP>>()>;
// Called with the new address list each time its fingerprint changes.
using NetworkChanged = std::function<void(const std::vector<IP>& addrs)>;
// Subscribes the watch, on its executor, to notices that the addresses may
// have changed (platform::SubscribeNetifChanges, or a fake).
using NoticeSource =
    std::function<Result<std::unique_ptr<platform::NetifNotices>>(const boost::asio::any_io_executor& ex)>;

// How the watch paces itself while notices come.
struct NoticePace {
  // The addresses are listed at least this often (and never more often
  // than the poll), in case the system lost a notice without saying so.
  Duration recheck = std::chrono::minutes(1);
  // A link and its addresses come as a burst of notices: the watch lists
  // once, this long after the first.
  Duration settle = std::chrono::milliseconds(250);
};

// Lists addrs at the start and calls changed once per new fingerprint after
// that (flapping between two sets reports every flip). With notices it
// lists after each burst of them and at the pace's recheck; without, or once
// they fail, every `poll`. A failed listing is skipped. A negative poll turns
// the watch off (returns at once); 0 means kDefaultNetworkPoll. Runs on the
// current executor, which must not run handlers on several threads at once.
boost::asio::awaitable<void> watchNetwork(Context ctx, Duration poll, AddrSource addrs, NetworkChanged changed,
                                          NoticeSource notices = {}, NoticePace pace = {});

}  // namespace corvane::agent
