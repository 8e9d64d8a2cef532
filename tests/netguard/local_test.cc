// The owner's own network in the guard: what a listing of interfaces puts in
// the set, which rule refuses an address, and how a shared guard sees each
// new record.
#include "netguard/local.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <latch>
#include <optional>
#include <thread>

#include "netguard/guard.h"

namespace corvane::netguard {
namespace {

using Addrs = std::vector<asio::ip::address>;

Addrs IPs(std::initializer_list<const char*> texts) {
  Addrs out;
  for (const char* t : texts) out.push_back(asio::ip::make_address(t));
  return out;
}

// A home network: a global IPv6 prefix and an IPv4 prefix outside every
// built-in range on eth0, a private one on eth1, a down Wi-Fi interface.
std::vector<platform::NetInterface> HomeListing() {
  return {
      {.name = "lo", .up = true, .loopback = true, .addrs = IPs({"127.0.0.1", "::1"}), .prefixBits = {8, 128}},
      {.name = "eth0",
       .up = true,
       .loopback = false,
       .addrs = IPs({"198.20.7.1", "3fff:1007::1", "fe80::1"}),
       .prefixBits = {24, 64, 64}},
      {.name = "eth1", .up = true, .loopback = false, .addrs = IPs({"10.1.0.2"}), .prefixBits = {16}},
      {.name = "wlan0", .up = false, .loopback = false, .addrs = IPs({"100.128.0.5"}), .prefixBits = {16}},
  };
}

std::vector<std::string> OnLinkTexts(const LocalNetwork& n) {
  std::vector<std::string> out;
  for (const auto& o : n.onLink) out.push_back(o.prefix.String() + " " + o.iface);
  return out;
}

TEST(LocalNetwork, FromInterfacesTakesEveryAddressAndThePrefixesOfUpInterfaces) {
  LocalNetwork n = LocalNetwork::FromInterfaces(HomeListing());
  EXPECT_EQ(n.addrs, IPs({"198.20.7.1", "3fff:1007::1", "fe80::1", "10.1.0.2", "100.128.0.5"}));
  EXPECT_EQ(OnLinkTexts(n),
            (std::vector<std::string>{"198.20.7.0/24 eth0", "3fff:1007::/64 eth0", "fe80::/64 eth0", "10.1.0.0/16 eth1"}));
  EXPECT_FALSE(n.publicAddr);
}

TEST(LocalNetwork, FromInterfacesNamesASharedPrefixOnceAndFillsMissingLengths) {
  const std::vector<platform::NetInterface> ifs = {
      {.name = "br0", .up = true, .loopback = false, .addrs = IPs({"3fff:1007::1"}), .prefixBits = {64}},
      {.name = "wg0", .up = true, .loopback = false, .addrs = IPs({"3fff:1007::2", "100.128.1.1"}), .prefixBits = {64}},
      // A global address on a loopback interface is the machine's too.
      {.name = "lo", .up = true, .loopback = true, .addrs = IPs({"100.129.0.1"}), .prefixBits = {32}},
      {.name = "ppp0", .up = true, .loopback = false, .addrs = IPs({"100.130.0.1"}), .prefixBits = {40}},
  };
  LocalNetwork n = LocalNetwork::FromInterfaces(ifs);
  EXPECT_EQ(n.addrs, IPs({"3fff:1007::1", "3fff:1007::2", "100.128.1.1", "100.129.0.1", "100.130.0.1"}));
  EXPECT_EQ(OnLinkTexts(n), (std::vector<std::string>{"3fff:1007::/64 br0", "100.128.1.1/32 wg0", "100.129.0.1/32 lo",
                                                      "100.130.0.1/32 ppp0"}));
}

// want_reason "" = allowed.
struct Case {
  const char* ip;
  const char* want_addr;
  const char* want_reason;
};

TEST(LocalNetwork, CheckIPNamesTheRuleThatRefuses) {
  auto holder = std::make_shared<LocalNetworkHolder>();
  holder->SetInterfaces(HomeListing());
  ASSERT_FALSE(holder->SetPublicAddress("100.200.1.2"));
  const Guard g = Guard::Default().WithLocalNetwork(holder);
  const Case cases[] = {
      {"198.20.7.1", "198.20.7.1", "address of this machine"},
      {"3fff:1007::1", "3fff:1007::1", "address of this machine"},
      {"100.128.0.5", "100.128.0.5", "address of this machine"},  // its interface is down
      {"198.20.7.9", "198.20.7.9", "address in on-link prefix 198.20.7.0/24 of eth0"},
      {"3fff:1007::99", "3fff:1007::99", "address in on-link prefix 3fff:1007::/64 of eth0"},
      {"3fff:1007:0:0:ffff:ffff:ffff:ffff", "3fff:1007::ffff:ffff:ffff:ffff",
       "address in on-link prefix 3fff:1007::/64 of eth0"},
      {"100.200.1.2", "100.200.1.2", "public address of this machine"},
      {"::ffff:198.20.7.9", "198.20.7.9", "address in on-link prefix 198.20.7.0/24 of eth0"},
      // The built-in list comes first, so its messages stay as they were.
      {"10.1.0.2", "10.1.0.2", "address in 10.0.0.0/8"},
      {"fe80::1", "fe80::1", "address in fe80::/10"},
      {"127.0.0.1", "127.0.0.1", "address in 127.0.0.0/8"},
      // An IPv4 address carried inside IPv6 meets the same rules.
      {"64:ff9b::c614:709", "64:ff9b::c614:709", "address in on-link prefix 198.20.7.0/24 of eth0"},
      {"64:ff9b::64c8:102", "64:ff9b::64c8:102", "public address of this machine"},
      {"64:ff9b:1::c614:701", "64:ff9b:1::c614:701", "address of this machine"},
      {"64:ff9b:1:ab:cd::64c8:102", "64:ff9b:1:ab:cd:0:64c8:102", "public address of this machine"},
      {"64:ff9b:1::a00:1", "64:ff9b:1::a00:1", "address in 10.0.0.0/8"},
      {"64:ff9b:1:ffff:ffff:ffff:7f00:1", "64:ff9b:1:ffff:ffff:ffff:7f00:1", "address in 127.0.0.0/8"},
      {"2002:64c8:102::1", "2002:64c8:102::1", "public address of this machine"},
      // Neighbouring networks and the rest of the world stay open.
      {"198.20.8.1", "", ""},
      {"3fff:1008::1", "", ""},
      {"100.128.1.1", "", ""},  // the down interface's prefix is not on-link
      {"100.200.1.3", "", ""},
      {"64:ff9b:1::808:808", "", ""},
      {"64:ff9b:2::a00:1", "", ""},  // outside the local-use /48: nothing embedded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    Error err = g.CheckIP(c.ip);
    if (*c.want_reason == '\0') {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, kBlocked));
    EXPECT_EQ(err.Message(), fmt::format("netguard: {} blocked: {}", c.want_addr, c.want_reason));
  }
  // Without the local network only the built-in list refuses.
  EXPECT_FALSE(Guard::Default().CheckIP("198.20.7.9"));
  EXPECT_FALSE(Guard::Default().CheckIP("3fff:1007::99"));
  EXPECT_FALSE(g.WithLocalNetwork(nullptr).CheckIP("100.200.1.2"));
}

TEST(LocalNetwork, AGuardSharingTheHolderSeesEachNewRecordAtItsNextCheck) {
  auto holder = std::make_shared<LocalNetworkHolder>();
  const uint16_t extra[] = {8080};
  // Built before anything is known, and copied the way the engine copies it.
  const Guard g = Guard::Default().WithLocalNetwork(holder).WithBlockedPorts(extra);
  EXPECT_FALSE(g.CheckIP("198.20.7.9"));

  holder->SetInterfaces(HomeListing());
  const auto before = holder->Load();
  EXPECT_TRUE(g.CheckIP("198.20.7.9"));
  EXPECT_FALSE(g.CheckIP("100.200.1.2"));

  ASSERT_FALSE(holder->SetPublicAddress("100.200.1.2"));
  EXPECT_TRUE(g.CheckIP("100.200.1.2"));
  EXPECT_TRUE(g.CheckIP("198.20.7.9")) << "setting the public address dropped the interfaces";

  // The network changes: the old prefix opens, the new one closes; the public
  // address stays until the edge reports another.
  std::vector<platform::NetInterface> moved = {
      {.name = "wlan0", .up = true, .loopback = false, .addrs = IPs({"100.150.3.4"}), .prefixBits = {22}}};
  holder->SetInterfaces(moved);
  EXPECT_FALSE(g.CheckIP("198.20.7.9"));
  EXPECT_EQ(g.CheckIP("100.150.0.1").Message(),
            "netguard: 100.150.0.1 blocked: address in on-link prefix 100.150.0.0/22 of wlan0");
  EXPECT_TRUE(g.CheckIP("100.200.1.2"));

  // A record once published never changes.
  EXPECT_TRUE(before->Refusal(asio::ip::make_address("198.20.7.9")).starts_with("address in on-link prefix"));
  EXPECT_FALSE(before->publicAddr);
}

TEST(LocalNetwork, PublicAddressTextThatIsNotAnAddressChangesNothing) {
  LocalNetworkHolder holder;
  ASSERT_FALSE(holder.SetPublicAddress("::ffff:100.200.1.2"));
  EXPECT_EQ(holder.Load()->publicAddr, asio::ip::make_address("100.200.1.2"));  // stored unmapped
  struct Text {
    const char* text;
    const char* err;  // "" = accepted and unchanged
  };
  const Text texts[] = {
      {"", ""},
      {"100.200.1.2:443", "netguard: public address \"100.200.1.2:443\" is not an address"},
      {"router.example", "netguard: public address \"router.example\" is not an address"},
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t.text);
    EXPECT_EQ(holder.SetPublicAddress(t.text).Message(), t.err);
    EXPECT_EQ(holder.Load()->publicAddr, asio::ip::make_address("100.200.1.2"));
  }
}

TEST(LocalNetwork, ConcurrentWritersLoseNeitherField) {
  // The network watcher and the settings write different fields of one
  // record. Each writer finds its own last value still there before its next
  // write: a write built on an older record would have put an older value
  // back.
  LocalNetworkHolder holder;
  const auto listing = HomeListing();
  const std::span<const platform::NetInterface> all(listing);
  const Addrs addrsOf[2] = {LocalNetwork::FromInterfaces(all.first(1)).addrs, LocalNetwork::FromInterfaces(all).addrs};
  constexpr int kRounds = 20000;
  std::atomic<int> lostInterfaces = 0, lostPublic = 0;
  std::latch start(2);
  std::thread interfaces([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kRounds; i++) {
      if (i > 0 && holder.Load()->addrs != addrsOf[(i - 1) % 2]) lostInterfaces++;
      holder.SetInterfaces(i % 2 == 0 ? all.first(1) : all);
    }
  });
  std::thread publics([&] {
    start.arrive_and_wait();
    auto text = [](int i) { return fmt::format("100.200.{}.{}", i / 256 % 256, i % 256); };
    for (int i = 0; i < kRounds; i++) {
      if (i > 0 && holder.Load()->publicAddr != asio::ip::make_address(text(i - 1))) lostPublic++;
      EXPECT_FALSE(holder.SetPublicAddress(text(i)));
    }
  });
  interfaces.join();
  publics.join();
  EXPECT_EQ(lostInterfaces.load(), 0);
  EXPECT_EQ(lostPublic.load(), 0);
}

TEST(LocalNetwork, ADialToAResolvedOnLinkAddressIsRefusedBeforeItsAttempt) {
  auto holder = std::make_shared<LocalNetworkHolder>();
  holder->SetInterfaces(HomeListing());
  const Guard g = Guard::Default().WithLocalNetwork(holder).WithResolver(
      [](const std::string&) -> asio::awaitable<corvane::Result<Addrs>> {
        co_return IPs({"3fff:1007::20", "198.20.7.20"});
      });
  asio::io_context io;
  std::optional<corvane::Result<asio::ip::tcp::socket>> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        out.emplace(co_await g.DialContext(Context::Background(), "printer.home", 631));
      },
      [](std::exception_ptr e) { EXPECT_FALSE(e); });
  io.run();
  ASSERT_TRUE(out);
  ASSERT_FALSE(out->ok());
  EXPECT_EQ(out->error().Message(),
            "dial tcp [3fff:1007::20]:631: netguard: 3fff:1007::20 blocked: address in on-link prefix 3fff:1007::/64 of eth0");
}

}  // namespace
}  // namespace corvane::netguard
