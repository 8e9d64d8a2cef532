/*
 * Checks how the agent describes its host: the class of the tunnel's local address, the interfaces
 * and addresses that count, the hypervisor named by firmware texts, and the watch that reports
 * address changes. Most tests are tables that feed one function row by row. The scripted watch
 * tests run the watchNetwork coroutine on a private io_context, with the address source and the
 * change notices replaced by scripted ones. There the source also ends the run: on its last
 * scripted answer it cancels the watch's context, which lets the coroutine return and io.run()
 * finish.
 */
#include "agent/machine.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace corvane::agent {
namespace {

// Throws on text that is not an address, so a typo in a table fails its test instead of comparing
// a default address.
IP Addr(std::string_view s) { return asio::ip::make_address(std::string(s)); }

// Keeps order and duplicates as written; the fingerprint and watch tests depend on passing
// unsorted and repeated addresses.
std::vector<IP> Addrs(std::initializer_list<std::string_view> list) {
  std::vector<IP> out;
  for (auto s : list) out.push_back(Addr(s));
  return out;
}

TEST(NatKind, ClassifiesTheTunnelsLocalAddress) {
  struct Case {
    std::optional<std::string_view> ip;
    pb::NatKind want;
  };
  const Case cases[] = {
      {"192.168.1.20", pb::NAT_KIND_NAT},
      {"100.70.1.1", pb::NAT_KIND_NAT},
      {"203.0.113.9", pb::NAT_KIND_DIRECT},
      {"127.0.0.1", pb::NAT_KIND_UNSPECIFIED},
      {std::nullopt, pb::NAT_KIND_UNSPECIFIED},
      {"0.0.0.0", pb::NAT_KIND_UNSPECIFIED},
      {"::", pb::NAT_KIND_UNSPECIFIED},
      {"::1", pb::NAT_KIND_UNSPECIFIED},
      {"127.8.9.10", pb::NAT_KIND_UNSPECIFIED},
      {"10.1.2.3", pb::NAT_KIND_NAT},
      {"172.16.0.1", pb::NAT_KIND_NAT},
      {"172.31.255.255", pb::NAT_KIND_NAT},
      {"172.32.0.1", pb::NAT_KIND_DIRECT},
      {"169.254.10.1", pb::NAT_KIND_NAT},
      {"100.64.0.0", pb::NAT_KIND_NAT},
      {"100.127.255.255", pb::NAT_KIND_NAT},
      {"100.63.255.255", pb::NAT_KIND_DIRECT},
      {"100.128.0.0", pb::NAT_KIND_DIRECT},
      {"fd12:3456::1", pb::NAT_KIND_NAT},
      {"fc00::1", pb::NAT_KIND_NAT},
      {"fe80::1", pb::NAT_KIND_NAT},
      {"febf::1", pb::NAT_KIND_NAT},
      {"fec0::1", pb::NAT_KIND_DIRECT},
      {"2001:db8::1", pb::NAT_KIND_DIRECT},
      {"::ffff:192.168.1.20", pb::NAT_KIND_NAT},
      {"::ffff:127.0.0.1", pb::NAT_KIND_UNSPECIFIED},
  };
  for (const Case& c : cases) {
    std::optional<IP> ip;
    if (c.ip) ip = Addr(*c.ip);
    EXPECT_EQ(natKind(ip), c.want) << c.ip.value_or("(none)");
  }
}

TEST(LocalIP, ParsesHostAndPortText) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> want;
  };
  // A port is required and must be a number no higher than 65535, and IPv6 needs brackets because
  // its own colons would hide where the port begins. A zone is dropped, but an empty one after the
  // % rejects the whole text. Host names give nothing.
  const Case cases[] = {
      {"192.168.1.20:5555", "192.168.1.20"},
      {"[2001:db8::7]:443", "2001:db8::7"},
      {"[::ffff:10.0.0.1]:443", "10.0.0.1"},
      {"[fe80::1%eth0]:443", "fe80::1"},
      {"[fe80::1%]:443", std::nullopt},
      {"192.168.1.20", std::nullopt},
      {"192.168.1.20:", std::nullopt},
      {"192.168.1.20:65536", std::nullopt},
      {"192.168.1.20:http", std::nullopt},
      {"2001:db8::7:443", std::nullopt},
      {"[2001:db8::7]", std::nullopt},
      {"example.com:443", std::nullopt},
      {":443", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = localIP(c.text);
    // Must be an ASSERT: if a row expected nothing but got an address, the lines below would
    // dereference an empty want.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, Addr(*c.want)) << c.text;
      EXPECT_EQ(got->to_string(), *c.want) << c.text;
    }
  }

  auto v6 = asio::ip::make_address_v6("fe80::9");
  // With a non-zero scope id the address would print with a % suffix, so the plain text expected
  // below shows that localIP removed the scope.
  v6.scope_id(3);
  EXPECT_EQ(localIP(asio::ip::tcp::endpoint(v6, 80))->to_string(), "fe80::9");
  EXPECT_EQ(localIP(asio::ip::tcp::endpoint(Addr("::ffff:192.0.2.1"), 80)), Addr("192.0.2.1"));
}

TEST(Fingerprint, IsTheSortedSetOfAddressTexts) {
  EXPECT_EQ(fingerprint(Addrs({"10.0.0.2", "fe80::1", "10.0.0.2"})), "10.0.0.2,fe80::1");
  EXPECT_EQ(fingerprint(Addrs({"fe80::1", "10.0.0.2"})), "10.0.0.2,fe80::1");
  EXPECT_EQ(fingerprint({}), "");
  // A changed address set is a changed fingerprint.
  EXPECT_NE(fingerprint(Addrs({"10.0.0.2", "10.0.0.3"})), fingerprint(Addrs({"10.0.0.2"})));
  // One text is a prefix of the other here, so a comparison that stopped at the shorter length
  // would miss the change.
  EXPECT_NE(fingerprint(Addrs({"10.0.0.2"})), fingerprint(Addrs({"10.0.0.20"})));
}

TEST(Interfaces, CountAndAddressesComeFromInterfacesThatAreUp) {
  std::vector<platform::NetInterface> ifs = {
      {.name = "lo", .up = true, .loopback = true, .addrs = Addrs({"127.0.0.1", "::1"}), .prefixBits = {}},
      {.name = "eth0", .up = true, .loopback = false, .addrs = Addrs({"192.168.1.20", "::ffff:10.9.9.9"}), .prefixBits = {}},
      {.name = "wlan0", .up = false, .loopback = false, .addrs = Addrs({"10.0.0.5"}), .prefixBits = {}},
      {.name = "tun0", .up = true, .loopback = false, .addrs = {}, .prefixBits = {}},
  };
  // eth0 and tun0 make the two: lo is left out as loopback and wlan0 as down, while tun0 counts
  // although it has no address.
  EXPECT_EQ(countUpInterfaces(ifs), 2);
  EXPECT_EQ(addrsOfUpInterfaces(ifs), Addrs({"127.0.0.1", "::1", "192.168.1.20", "10.9.9.9"}));

  // The host's own listing: loopback is up here, so its address is listed.
  auto addrs = InterfaceAddrs();
  ASSERT_TRUE(addrs.ok()) << addrs.error().Message();
  EXPECT_NE(std::find(addrs->begin(), addrs->end(), Addr("127.0.0.1")), addrs->end());
  EXPECT_TRUE(UpInterfaces().ok());
}

TEST(Virtualisation, VendorTable) {
  struct Case {
    std::string_view text;
    std::string_view detail;
  };
  const Case cases[] = {
      {"VMware, Inc.", "vmware"},
      {"VirtualBox", "virtualbox"},
      {"innotek GmbH", "virtualbox"},
      {"INNOTEK GMBH", "virtualbox"},
      {"Parallels Software International Inc.", "parallels"},
      {"QEMU", "qemu"},
      {"KVM", "kvm"},
      {"Bochs", "qemu"},
      {"Xen", "xen"},
      {"BHYVE", "bhyve"},
      {"Hyper-V UEFI Release v4.1", "hyperv"},
      {"Virtual Machine", "hyperv"},
      {"Amazon EC2", "ec2"},
      {"Google Compute Engine", "gce"},
      {"DigitalOcean", "digitalocean"},
      {"OpenStack Foundation", "openstack"},
      {"Alibaba Cloud", "alibaba"},
      {"Oracle Cloud Infrastructure", "oracle"},
      {"Scaleway", "scaleway"},
      {"Hetzner", "hetzner"},
      {"Linode", "linode"},
      {"Vultr", "vultr"},
      {"UTM", "utm"},
      {"Apple Virtualization Platform", "apple"},
      {"Standard PC (Q35 + ICH9, 2009) QEMU KVM", "qemu"},  // table order within one text
  };
  for (const Case& c : cases) {
    // Only the first of the three texts is filled, so the row's own text alone decides the result.
    VirtInfo v = virtFromFirmware(platform::FirmwareStrings{std::string(c.text), std::nullopt, std::nullopt});
    EXPECT_EQ(v.kind, pb::VIRT_KIND_HYPERVISOR) << c.text;
    EXPECT_EQ(v.detail, c.detail) << c.text;
  }
}

TEST(Virtualisation, TextsAreConsultedInOrderAndMissingOnesSkipped) {
  struct Case {
    platform::FirmwareStrings firmware;
    pb::VirtKind kind;
    std::string_view detail;
  };
  // An earlier text beats a later one: QEMU in the first slot wins over VMware in the second. A
  // match may sit inside a longer text, as in "SeaBIOS Xen". When no text matches, or all three
  // are missing, the answer is NONE.
  const Case cases[] = {
      {{"Microsoft Corporation", "Virtual Machine", "American Megatrends"}, pb::VIRT_KIND_HYPERVISOR, "hyperv"},
      {{"QEMU", "VMware Virtual Platform", std::nullopt}, pb::VIRT_KIND_HYPERVISOR, "qemu"},
      {{std::nullopt, std::nullopt, "SeaBIOS Xen"}, pb::VIRT_KIND_HYPERVISOR, "xen"},
      {{"Dell Inc.", "OptiPlex 7090", "Dell Inc."}, pb::VIRT_KIND_NONE, ""},
      {{std::nullopt, std::nullopt, std::nullopt}, pb::VIRT_KIND_NONE, ""},
  };
  for (const Case& c : cases) {
    VirtInfo v = virtFromFirmware(c.firmware);
    EXPECT_EQ(v.kind, c.kind) << c.firmware[0].value_or("-");
    EXPECT_EQ(v.detail, c.detail) << c.firmware[0].value_or("-");
  }
  // A failed read gives UNSPECIFIED, not NONE: nothing is known about the host, which differs from
  // having looked and found no hypervisor.
  VirtInfo unreadable = virtFromFirmware(Error::New("no firmware description"));
  EXPECT_EQ(unreadable.kind, pb::VIRT_KIND_UNSPECIFIED);
  EXPECT_EQ(unreadable.detail, "");
}

TEST(MachineInfo, CombinesNatInterfacesAndVirtualisation) {
  pb::MachineInfo m = machineInfo(Addr("192.168.1.20"), [] { return 3; });
  EXPECT_EQ(m.nat(), pb::NAT_KIND_NAT);
  EXPECT_EQ(m.interfaces(), 3u);
  // Only the interface count is injected; virtualisation comes from the host running the test, so
  // it is compared with detectVirt() rather than with a fixed value.
  EXPECT_EQ(m.virt(), detectVirt().kind);
  EXPECT_EQ(m.virt_detail(), detectVirt().detail);
  EXPECT_EQ(&detectVirt(), &detectVirt());  // read once

  // A count of -1 must become 0; converted straight to the unsigned field it would read
  // 4294967295.
  EXPECT_EQ(machineInfo(std::nullopt, [] { return -1; }).interfaces(), 0u);
  EXPECT_EQ(machineInfo(std::nullopt, [] { return -1; }).nat(), pb::NAT_KIND_UNSPECIFIED);
  auto up = UpInterfaces();
  EXPECT_EQ(machineInfo(Addr("203.0.113.9")).interfaces(), static_cast<uint32_t>(up.ok() ? *up : 0));
}

TEST(TunnelAddressGone, OnlyWhenTheKnownLocalAddressLeft) {
  auto tunnel = Addr("192.168.1.20");
  EXPECT_FALSE(tunnelAddressGone(tunnel, Addrs({"192.168.1.20", "10.0.0.7"})));  // a second address came
  EXPECT_TRUE(tunnelAddressGone(tunnel, Addrs({"10.0.0.7"})));
  EXPECT_TRUE(tunnelAddressGone(tunnel, {}));
  // With no known tunnel address there is nothing that could have left, so even an empty list does
  // not count as gone.
  EXPECT_FALSE(tunnelAddressGone(std::nullopt, {}));
}

// Notices for the watch: `before` of them at once, then an error at every
// Wait; the subscription itself fails when `refuse` is set.
struct ScriptedNotices {
  bool refuse = false;
  // Number of Wait calls that succeed; the default is never reached, so notices keep coming.
  size_t before = SIZE_MAX;
  size_t waits = 0, forgets = 0;
  std::vector<std::string>* events = nullptr;  // "subscribe" and "list", in order

  // Refers back to the script instead of holding its own counters, so the counts can still be read
  // after the watch has destroyed its subscription.
  class Sub final : public platform::NetifNotices {
   public:
    explicit Sub(ScriptedNotices& s) : s_(s) {}
    asio::awaitable<Error> Wait() override {
      // The old value is compared and failing calls count too: with before = 2, calls one and two
      // succeed, the third fails, and waits ends at 3.
      if (s_.waits++ < s_.before) co_return Error();
      co_return Error::New("netlink: receive: no buffer space available");
    }
    void Forget() override { s_.forgets++; }

   private:
    ScriptedNotices& s_;
  };

  NoticeSource Source() {
    // Captures this, so the ScriptedNotices must stay in place for as long as the source or a
    // subscription made from it is in use.
    return [this](const asio::any_io_executor&) -> Result<std::unique_ptr<platform::NetifNotices>> {
      if (events) events->push_back("subscribe");
      if (refuse) return Error::New("netlink: socket: address family not supported by protocol");
      return std::unique_ptr<platform::NetifNotices>(std::make_unique<Sub>(*this));
    };
  }
};

// Runs the watch with a scripted address source: call i of the source gets
// script[i]; when the script is used up the source ends the watch's context.
struct WatchRun {
  std::vector<Result<std::vector<IP>>> script;
  Duration poll = 1ms;
  std::optional<ScriptedNotices> notices;
  // A recheck of a day cannot come due during a test, and a settle time of a nanosecond adds next
  // to no delay.
  NoticePace pace{.recheck = 24h, .settle = 1ns};
  std::vector<std::string> reported;  // fingerprints passed to the callback
  std::vector<std::string> events;
  size_t calls = 0;

  void Run() {
    asio::io_context io;
    auto [ctx, cancel] = WithCancel(Context::Background());
    AddrSource source = [this, cancel = cancel]() -> Result<std::vector<IP>> {
      events.push_back("list");
      size_t i = calls++;
      // Cancels while still handing over the last entry, and the tests expect a change in that
      // entry to be reported. With eight entries, the call with i = 7 cancels.
      if (i + 1 >= script.size()) cancel();
      // The clamp keeps a surplus call in range, and the tests' check of calls against the script
      // size would expose it. The script needs at least one entry if the source is called at all.
      return script[std::min(i, script.size() - 1)];
    };
    // Left empty when no notices are scripted, in which case the watch lists on its timer alone.
    NoticeSource subscribe;
    if (notices) {
      notices->events = &events;
      subscribe = notices->Source();
    }
    bool finished = false;
    asio::co_spawn(
        io,
        [&, ctx = ctx]() -> asio::awaitable<void> {
          co_await watchNetwork(
              ctx, poll, source, [this](const std::vector<IP>& addrs) { reported.push_back(fingerprint(addrs)); },
              subscribe, pace);
          // The detached token discards the coroutine's outcome, so this flag is the only sign
          // that watchNetwork returned normally.
          finished = true;
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(finished);
  }
};

TEST(WatchNetwork, ReportsEachNewAddressSetOnce) {
  const Error broken = Error::New("netlink: no buffer space");
  WatchRun w;
  w.script = {
      Addrs({"192.168.1.20"}),              // the starting point
      Addrs({"192.168.1.20"}),              // unchanged
      Addrs({"192.168.1.20", "10.0.0.7"}),  // a second address
      Addrs({"10.0.0.7", "192.168.1.20"}),  // same set, other order
      broken,                               // skipped tick
      Addrs({"10.0.0.7"}),                  // the tunnel's address left
      Addrs({"192.168.1.20", "10.0.0.7"}),  // flapping back is reported too
      Addrs({"10.0.0.7", "10.0.0.7", "10.0.0.7"}),
  };
  w.Run();
  EXPECT_EQ(w.calls, w.script.size());
  // Four reports from eight listings: the third, sixth, seventh and eighth. The error leaves the
  // last known set as it was, and the tripled address in the final entry collapses to one.
  EXPECT_EQ(w.reported,
            (std::vector<std::string>{"10.0.0.7,192.168.1.20", "10.0.0.7", "10.0.0.7,192.168.1.20", "10.0.0.7"}));
}

// The same script, listed after notices instead of on the timer, or on the
// timer once the notices fail or cannot be had.
TEST(WatchNetwork, ListsAfterEachNoticeAndPollsWhenNoticesFail) {
  struct Case {
    const char* name;
    Duration poll;
    ScriptedNotices notices;
    size_t waits;    // Wait calls the watch made
    size_t forgets;  // notices settled before a listing
  };
  // Of the eight listings the first is the starting point, so in the first row seven notices drive
  // the other seven. In the second row two listings follow notices, the third Wait fails, and the
  // remaining five listings use the timer.
  const Case cases[] = {
      // A day between polls: every listing after the first follows a notice.
      {"notices", 24h, ScriptedNotices{}, 7, 7},
      // Two notices, then a failure: the listing right after it and the
      // rest come from the timer; Wait is not called again.
      {"notices that stop", 1ms, ScriptedNotices{.before = 2}, 3, 2},
      {"no notices to be had", 1ms, ScriptedNotices{.refuse = true}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchRun w;
    w.poll = c.poll;
    // A copy, so the counters start at zero for each row; the checks below read them from
    // w.notices, not from c.
    w.notices = c.notices;
    w.script = {
        Addrs({"192.168.1.20"}),
        Addrs({"192.168.1.20"}),
        Addrs({"192.168.1.20", "10.0.0.7"}),
        Error::New("netlink: no buffer space"),
        Addrs({"10.0.0.7"}),
        Addrs({"10.0.0.7"}),
        Addrs({"192.168.1.20", "10.0.0.7"}),
        Addrs({"10.0.0.7"}),
    };
    w.Run();
    EXPECT_EQ(w.calls, w.script.size());
    EXPECT_EQ(w.reported,
              (std::vector<std::string>{"10.0.0.7,192.168.1.20", "10.0.0.7", "10.0.0.7,192.168.1.20", "10.0.0.7"}));
    EXPECT_EQ(w.notices->waits, c.waits);
    EXPECT_EQ(w.notices->forgets, c.forgets);
    // Subscribed before the starting point is read, so that a change in
    // between is not lost.
    ASSERT_GE(w.events.size(), 2u);
    EXPECT_EQ(w.events[0], "subscribe");
    EXPECT_EQ(w.events[1], "list");
  }
}

TEST(WatchNetwork, AFailedFirstListingCountsAsTheEmptySet) {
  WatchRun w;
  // The failure sets an empty baseline, so the empty second listing is no change and only the
  // third is reported.
  w.script = {Error::New("no interfaces"), std::vector<IP>{}, Addrs({"10.0.0.7"})};
  w.Run();
  EXPECT_EQ(w.reported, (std::vector<std::string>{"10.0.0.7"}));
}

TEST(WatchNetwork, ANegativePollTurnsTheWatchOff) {
  WatchRun w;
  w.poll = -1ms;
  w.script = {Addrs({"10.0.0.7"})};
  w.Run();
  // Not even the starting point is read. Run() itself checks that the watch returned.
  EXPECT_EQ(w.calls, 0u);
}

TEST(WatchNetwork, EndsAsItsContextEndsDuringAWait) {
  asio::io_context io;
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool finished = false;
  int calls = 0;
  asio::co_spawn(
      io,
      [&, ctx = ctx]() -> asio::awaitable<void> {
        co_await watchNetwork(
            ctx, Duration(24h),
            [&]() -> Result<std::vector<IP>> {
              calls++;
              return std::vector<IP>{};
            },
            [](const std::vector<IP>&) {});
        finished = true;
      },
      asio::detached);
  // Queued behind the coroutine's start, so the cancel comes once the watch has taken its first
  // listing and is waiting out the day. If cancelling did not wake that wait, io.run() would block
  // for 24 hours.
  asio::post(io, [cancel = cancel] { cancel(); });
  io.run();
  EXPECT_TRUE(finished);
  EXPECT_EQ(calls, 1);  // only the starting point was read
}

}  // namespace
}  // namespace corvane::agent
