/*
 * Checks the parts of the guard that need no network: prefix parsing and matching, address text,
 * the verdicts on addresses and ports, error classification and the time given to one connect
 * attempt. Most cases are table rows in which an empty expected string stands for the opposite
 * outcome, refused for a prefix and allowed for an address or port. Parsed prefixes feed a Guard,
 * whose checks return an empty Error to allow or a BlockedError to refuse. Messages are mostly
 * compared in full, so a change of wording fails here. The tests share no changing state and can
 * run in any order.
 */
#include "netguard/guard.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "core/io_error.h"
#include "netguard/dial_error.h"

namespace corvane::netguard {
namespace {

// Accepted text is compared through String(), which pins the canonical form: host bits cleared,
// hex in lower case. The refused rows cover a missing, signed, zero-padded, oversized or
// trailing-garbage length, a short address and a zone.
TEST(Prefix, ParsesCanonicalAndMaskedFormsAndRefusesTheRest) {
  struct Case {
    std::string_view text;
    std::string_view want;  // "" = refused
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"10.1.2.3/8", "10.0.0.0/8"},  // host bits are cleared
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"255.255.255.255/32", "255.255.255.255/32"},
      {"100.64.0.0/10", "100.64.0.0/10"},
      {"fe80::1/10", "fe80::/10"},
      {"2001:DB8::/32", "2001:db8::/32"},
      {"::/128", "::/128"},
      {"::/0", "::/0"},
      {"10.0.0.0", ""},
      {"10.0.0.0/33", ""},
      {"::/129", ""},
      {"10.0.0.0/08", ""},
      {"10.0.0.0/", ""},
      {"10.0.0.0/-1", ""},
      {"10.0.0.0/8x", ""},
      {"10.0.0/8", ""},
      {"fe80::%eth0/10", ""},
      {"/8", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto p = Prefix::Parse(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(p.ok()) << c.text;
      // The error quotes the input exactly as given, so a bad entry in a configured list can be
      // found by searching for it.
      EXPECT_EQ(p.error().Message(), "netguard: invalid prefix \"" + std::string(c.text) + "\"");
    } else {
      ASSERT_TRUE(p.ok()) << c.text << ": " << p.error().Message();
      EXPECT_EQ(p->String(), c.want) << c.text;
    }
  }
}

TEST(Prefix, ContainsChecksOnlyTheLeadingBitsAndNeverMixesFamilies) {
  // A /10 fixes the first octet and the top two bits of the second. 64 is 01000000 in binary, so
  // second octets 64 to 127 match, while 63 and 128 fall just outside.
  auto p = *Prefix::Parse("100.64.0.0/10");
  EXPECT_TRUE(p.Contains(asio::ip::make_address("100.64.0.0")));
  EXPECT_TRUE(p.Contains(asio::ip::make_address("100.127.255.255")));
  EXPECT_FALSE(p.Contains(asio::ip::make_address("100.128.0.0")));
  EXPECT_FALSE(p.Contains(asio::ip::make_address("100.63.255.255")));
  EXPECT_FALSE(p.Contains(asio::ip::make_address("::ffff:100.64.0.1")));
  // A zero-length prefix compares no bits, so the family check is all that keeps :: out of it.
  auto all = *Prefix::Parse("0.0.0.0/0");
  EXPECT_TRUE(all.Contains(asio::ip::make_address("8.8.8.8")));
  EXPECT_FALSE(all.Contains(asio::ip::make_address("::")));
  // Seven bits make fc and fd equal, since they differ only in the lowest bit of the first byte;
  // fe differs in the seventh bit and is outside.
  auto ula = *Prefix::Parse("fc00::/7");
  EXPECT_TRUE(ula.Contains(asio::ip::make_address("fdff:ffff::1")));
  EXPECT_FALSE(ula.Contains(asio::ip::make_address("fe00::1")));
}

TEST(FormatIP, WritesTheUsualTextForms) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"10.1.2.3", "10.1.2.3"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"2001:0db8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1"},
      {"::a00:1", "::a00:1"},  // not written as IPv4-compatible
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"64:ff9b::a00:1", "64:ff9b::a00:1"},
      {"FE80::AB", "fe80::ab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatIP(asio::ip::make_address(std::string(c.in))), c.want) << c.in;
  }
  // The brackets separate the colons of an IPv6 address from the one before the port; IPv4 needs
  // none.
  EXPECT_EQ(FormatAddrPort(asio::ip::make_address("::1"), 443), "[::1]:443");
  EXPECT_EQ(FormatAddrPort(asio::ip::make_address("1.2.3.4"), 80), "1.2.3.4:80");
}

TEST(Guard, BuiltinListParsesInItsOrder) {
  const auto& prefixes = BuiltinPrefixes();
  auto texts = BuiltinPrefixTexts();
  // The sizes are asserted before the loop, which indexes both lists with one counter.
  ASSERT_EQ(prefixes.size(), 24u);
  ASSERT_EQ(texts.size(), prefixes.size());
  // Equality after a round trip means each built-in text is already canonical. An entry with host
  // bits set would come back changed and fail here.
  for (size_t i = 0; i < texts.size(); i++) EXPECT_EQ(prefixes[i].String(), texts[i]);
  EXPECT_EQ(texts.front(), "0.0.0.0/8");
  EXPECT_EQ(texts[3], "127.0.0.0/8");
  EXPECT_EQ(texts.back(), "ff00::/8");
  EXPECT_EQ(std::vector<uint16_t>(BuiltinBlockedPorts().begin(), BuiltinBlockedPorts().end()),
            (std::vector<uint16_t>{25, 465, 587}));
}

// want_reason "" = allowed.
struct IPCase {
  std::string_view ip;
  // The address as the error reports it, which can differ from the input: unwrapped if mapped,
  // without its zone, or "invalid" when the text does not parse.
  std::string_view want_addr;
  std::string_view want_reason;
};

TEST(Guard, CheckIPRefusesListedAddressesDirectlyMappedOrEmbedded) {
  const IPCase cases[] = {
      {"10.1.2.3", "10.1.2.3", "address in 10.0.0.0/8"},
      {"100.64.0.1", "100.64.0.1", "address in 100.64.0.0/10"},
      {"192.0.0.8", "192.0.0.8", "address in 192.0.0.0/24"},
      {"100.128.0.1", "", ""},
      {"8.8.8.8", "", ""},
      {"0.1.2.3", "0.1.2.3", "address in 0.0.0.0/8"},
      {"1.0.0.0", "", ""},
      {"127.255.255.255", "127.255.255.255", "address in 127.0.0.0/8"},
      {"128.0.0.0", "", ""},
      {"169.254.169.254", "169.254.169.254", "address in 169.254.0.0/16"},
      {"172.15.255.255", "", ""},
      {"172.16.0.0", "172.16.0.0", "address in 172.16.0.0/12"},
      {"172.31.255.255", "172.31.255.255", "address in 172.16.0.0/12"},
      {"172.32.0.0", "", ""},
      {"192.0.2.1", "192.0.2.1", "address in 192.0.2.0/24"},
      {"192.88.99.1", "192.88.99.1", "address in 192.88.99.0/24"},
      {"192.168.1.1", "192.168.1.1", "address in 192.168.0.0/16"},
      {"198.19.255.255", "198.19.255.255", "address in 198.18.0.0/15"},
      {"198.20.0.0", "", ""},
      {"198.51.100.7", "198.51.100.7", "address in 198.51.100.0/24"},
      {"203.0.113.9", "203.0.113.9", "address in 203.0.113.0/24"},
      {"224.0.0.1", "224.0.0.1", "address in 224.0.0.0/4"},
      {"239.255.255.255", "239.255.255.255", "address in 224.0.0.0/4"},
      {"240.0.0.1", "240.0.0.1", "address in 240.0.0.0/4"},
      {"255.255.255.255", "255.255.255.255", "address in 240.0.0.0/4"},  // list order decides
      {"223.255.255.255", "", ""},
      {"::ffff:127.0.0.1", "127.0.0.1", "address in 127.0.0.0/8"},
      {"::ffff:8.8.8.8", "", ""},
      {"::", "::", "address in ::/128"},
      {"::1", "::1", "address in ::1/128"},
      {"::2", "", ""},
      {"100::1", "100::1", "address in 100::/64"},
      {"100:0:0:1::1", "", ""},
      {"2001:db8::1", "2001:db8::1", "address in 2001:db8::/32"},
      {"3fff::1", "3fff::1", "address in 3fff::/20"},
      {"3fff:fff:ffff::1", "3fff:fff:ffff::1", "address in 3fff::/20"},
      {"3fff:1000::1", "", ""},
      {"fc00::1", "fc00::1", "address in fc00::/7"},
      {"fdff::1", "fdff::1", "address in fc00::/7"},
      {"fe80::1", "fe80::1", "address in fe80::/10"},
      {"febf::1", "febf::1", "address in fe80::/10"},
      {"fec0::1", "", ""},
      {"ff02::1", "ff02::1", "address in ff00::/8"},
      {"2606:4700::1111", "", ""},
      // NAT64 and 6to4 carry an IPv4 address; the message names the IPv6 one.
      {"64:ff9b::a00:1", "64:ff9b::a00:1", "address in 10.0.0.0/8"},
      {"64:ff9b::808:808", "", ""},
      {"64:ff9b::7f00:1", "64:ff9b::7f00:1", "address in 127.0.0.0/8"},
      {"64:ff9b:0:0:0:1:a00:1", "", ""},  // outside the /96: nothing embedded
      {"64:ff9b:1::a00:1", "64:ff9b:1::a00:1", "address in 10.0.0.0/8"},  // local-use NAT64
      {"64:ff9b:1:abcd:ef01:2345:c0a8:101", "64:ff9b:1:abcd:ef01:2345:c0a8:101", "address in 192.168.0.0/16"},
      {"64:ff9b:1::808:808", "", ""},
      {"64:ff9b:2::a00:1", "", ""},
      {"2002:a00:1::", "2002:a00:1::", "address in 10.0.0.0/8"},
      {"2002:c0a8:101::1", "2002:c0a8:101::1", "address in 192.168.0.0/16"},
      {"2002:808:808::", "", ""},
      {"2003:a00:1::", "", ""},
      // Zones are dropped from the address and the message.
      {"fe80::1%1", "fe80::1", "address in fe80::/10"},
      {"fe80::1%eth0", "fe80::1", "address in fe80::/10"},
      // Text that is not an address.
      {"", "invalid", "invalid address"},
      {"localhost", "invalid", "invalid address"},
      {"10.0.0", "invalid", "invalid address"},
      {"[::1]", "invalid", "invalid address"},
  };
  const Guard g = Guard::Default();
  for (const auto& c : cases) {
    Error err = g.CheckIP(c.ip);
    if (c.want_reason.empty()) {
      // An Error that tests false means the address is allowed.
      EXPECT_FALSE(err) << c.ip << ": " << err.Message();
      continue;
    }
    ASSERT_TRUE(err) << c.ip;
    EXPECT_TRUE(Is(err, kBlocked)) << c.ip;
    // Callers can tell a refusal by kBlocked or read its fields through BlockedError; both routes
    // must work on the same error.
    auto* b = As<BlockedError>(err);
    ASSERT_NE(b, nullptr) << c.ip;
    EXPECT_EQ(b->Addr, c.want_addr) << c.ip;
    EXPECT_EQ(b->Reason, c.want_reason) << c.ip;
    EXPECT_EQ(err.Message(), "netguard: " + std::string(c.want_addr) + " blocked: " + std::string(c.want_reason));
  }
}

// Port 0 has a reason of its own because it is invalid rather than listed, and it is refused
// whatever the blocked list holds.
TEST(Guard, CheckPortRefusesZeroAndBlockedPortsAndCheckTestsThePortFirst) {
  const Guard g = Guard::Default();
  struct Case {
    uint16_t port;
    std::string_view want;  // "" = allowed
  };
  const Case cases[] = {
      {0, "netguard: port 0 blocked: invalid port"},
      {25, "netguard: port 25 blocked: port not allowed"},
      {465, "netguard: port 465 blocked: port not allowed"},
      {587, "netguard: port 587 blocked: port not allowed"},
      {1, ""},
      {80, ""},
      {443, ""},
      {65535, ""},
  };
  for (const auto& c : cases) {
    Error err = g.CheckPort(c.port);
    // An allowed port yields an empty Error, whose message is the empty string, so one comparison
    // serves both outcomes.
    EXPECT_EQ(err.Message(), c.want) << c.port;
    if (err) {
      EXPECT_TRUE(Is(err, kBlocked));
    }
  }
  // Address and port are both refused here, so the message shows which check ran first.
  Error both = g.Check(asio::ip::make_address("10.0.0.1"), 25);
  EXPECT_EQ(both.Message(), "netguard: port 25 blocked: port not allowed");
  EXPECT_FALSE(g.Check(asio::ip::make_address("8.8.8.8"), 443));
}

TEST(Guard, WithBlockedPortsAddsToANewGuardOnly) {
  const Guard g = Guard::Default();
  // 25 is already blocked, so this also covers duplicates: Ports() lists it once, in ascending
  // order, next to the added 8080.
  const uint16_t extra[] = {8080, 25};
  const Guard more = g.WithBlockedPorts(extra);
  for (uint16_t p : {8080, 25, 465, 587}) EXPECT_TRUE(more.CheckPort(p)) << p;
  // The guard that was extended still allows 8080, so guards derived from it cannot affect each
  // other through it.
  EXPECT_FALSE(g.CheckPort(8080));
  EXPECT_EQ(more.Ports(), (std::vector<uint16_t>{25, 465, 587, 8080}));
  EXPECT_EQ(more.Prefixes(), g.Prefixes());
}

TEST(Guard, FromTextsUsesTheGivenListAndRefusesAMalformedEntry) {
  const std::string_view list[] = {"127.0.0.2/32", "10.0.0.0/8"};
  auto g = Guard::FromTexts(list, {});
  ASSERT_TRUE(g.ok());
  EXPECT_FALSE(g->CheckIP("127.0.0.1"));
  EXPECT_EQ(g->CheckIP("127.0.0.2").Message(), "netguard: 127.0.0.2 blocked: address in 127.0.0.2/32");
  EXPECT_FALSE(g->CheckPort(25));
  // The first entry is valid, so one bad entry is enough to fail the whole list, and the error
  // names that entry.
  const std::string_view bad[] = {"10.0.0.0/8", "10.0.0.0/99"};
  EXPECT_EQ(Guard::FromTexts(bad, {}).error().Message(), "netguard: invalid prefix \"10.0.0.0/99\"");
}

TEST(DialError, LookupErrorsKeepTheNameAndTheResolverText) {
  Error nx = LookupError("nowhere.example", asio::error::host_not_found);
  auto* d = As<DNSError>(nx);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(nx.Message(), "lookup nowhere.example: no such host");
  EXPECT_EQ(d->Name(), "nowhere.example");
  EXPECT_EQ(d->Err(), "no such host");
  EXPECT_TRUE(d->IsNotFound());
  // A name that exists but has no address counts as not found, like an unknown name, while a
  // resolver asking to try again is temporary and must not be taken for a missing name.
  Error no_data = LookupError("x", asio::error::no_data);
  EXPECT_TRUE(As<DNSError>(no_data)->IsNotFound());
  Error try_again = LookupError("x", asio::error::host_not_found_try_again);
  auto* again = As<DNSError>(try_again);
  EXPECT_TRUE(again->IsTemporary());
  EXPECT_FALSE(again->IsNotFound());
  // A zero error code means success and gives an empty Error, so a caller may pass the code on
  // without testing it first.
  EXPECT_FALSE(LookupError("x", {}));
  DNSError::Fields f;
  f.Name = "a.example";
  // A known server adds "on <server>" to the message; the lookup errors above carry none and leave
  // that part out.
  f.Server = "192.0.2.53:53";
  f.Err = "server misbehaving";
  EXPECT_EQ(Error::Make<DNSError>(f).Message(), "lookup a.example on 192.0.2.53:53: server misbehaving");
}

// The classifiers look beneath the "dial tcp" wrap, and a timeout may come from the system's
// connect or from the context's deadline. Cancellation is neither, and an empty Error is accepted
// as input.
TEST(DialError, TimeoutAndRefusalAreFoundThroughWraps) {
  Error refused = Wrap(FromErrorCode(asio::error::connection_refused), "dial tcp 127.0.0.1:1");
  Error timed_out = Wrap(FromErrorCode(asio::error::timed_out), "dial tcp 127.0.0.1:1");
  Error deadline = Wrap(kDeadlineExceeded, "dial tcp 127.0.0.1:1");
  EXPECT_TRUE(IsRefused(refused));
  EXPECT_FALSE(IsTimeout(refused));
  EXPECT_TRUE(IsTimeout(timed_out));
  EXPECT_TRUE(IsTimeout(deadline));
  EXPECT_FALSE(IsRefused(deadline));
  EXPECT_FALSE(IsTimeout(Wrap(kCanceled, "dial tcp")));
  EXPECT_FALSE(IsRefused(Error()));
}

TEST(Guard, AttemptTimeoutSharesTheTimeLeftWithAFloorOfTwoSeconds) {
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::nanoseconds left;
    size_t remaining;
    std::chrono::nanoseconds want;
  };
  // The share is left / remaining, raised to 2s but never above the time left. 10s over 10
  // addresses gives 1s, raised to 2s; 1500ms over 3 gives 500ms, raised to 2s and then capped at
  // 1500ms. Time already overrun gives 0s, not a negative duration.
  const Case cases[] = {
      {10s, 1, 10s}, {10s, 2, 5s}, {10s, 10, 2s}, {1500ms, 3, 1500ms}, {3s, 2, 2s}, {0s, 1, 0s}, {-1s, 2, 0s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AttemptTimeout(c.left, c.remaining), c.want) << c.left.count() << " " << c.remaining;
  }
}

}  // namespace
}  // namespace corvane::netguard
