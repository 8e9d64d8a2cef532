#include "netguard/guard.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>

#include "core/io_error.h"
#include "netguard/dial_error.h"

namespace corvane::netguard {

const Error kBlocked = Error::New("netguard: destination blocked");

namespace {

// 3fff::/20 is the second IPv6 documentation prefix (RFC 9637), beside
// 2001:db8::/32: no public host lives there either.
constexpr std::array<std::string_view, 24> kBuiltinPrefixTexts = {
    "0.0.0.0/8",       "10.0.0.0/8",      "100.64.0.0/10",   "127.0.0.0/8",        "169.254.0.0/16",
    "172.16.0.0/12",   "192.0.0.0/24",    "192.0.2.0/24",    "192.88.99.0/24",     "192.168.0.0/16",
    "198.18.0.0/15",   "198.51.100.0/24", "203.0.113.0/24",  "224.0.0.0/4",        "240.0.0.0/4",
    "255.255.255.255/32", "::/128",       "::1/128",         "100::/64",           "2001:db8::/32",
    "3fff::/20",       "fc00::/7",        "fe80::/10",       "ff00::/8",
};

constexpr std::array<uint16_t, 3> kBuiltinPorts = {25, 465, 587};

// The built-in lists are constants: a malformed entry is a programming error.
Prefix MustParse(std::string_view text) {
  auto r = Prefix::Parse(text);
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    std::abort();
  }
  return *r;
}

// Where an IPv6 address carries an IPv4 address: NAT64, well-known and
// local-use, in its last 32 bits; 6to4 in the 32 bits after the first 16.
const Prefix& Nat64Prefix() {
  static const Prefix p = MustParse("64:ff9b::/96");
  return p;
}
const Prefix& LocalNat64Prefix() {
  static const Prefix p = MustParse("64:ff9b:1::/48");
  return p;
}
const Prefix& SixToFourPrefix() {
  static const Prefix p = MustParse("2002::/16");
  return p;
}

std::optional<asio::ip::address> EmbeddedIPv4(const asio::ip::address& ip) {
  if (!ip.is_v6()) return std::nullopt;
  auto b = ip.to_v6().to_bytes();
  if (Nat64Prefix().Contains(ip) || LocalNat64Prefix().Contains(ip)) {
    return asio::ip::address_v4({b[12], b[13], b[14], b[15]});
  }
  if (SixToFourPrefix().Contains(ip)) return asio::ip::address_v4({b[2], b[3], b[4], b[5]});
  return std::nullopt;
}

std::vector<uint16_t> SortedUnique(std::vector<uint16_t> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

Error Blocked(std::string addr, std::string reason) {
  return Error::Make<BlockedError>(std::move(addr), std::move(reason));
}

// Keep-alive probes after 30 s of silence and every 30 s after that.
void SetKeepAlive(asio::ip::tcp::socket& s) {
  boost::system::error_code ignored;
  s.set_option(asio::socket_base::keep_alive(true), ignored);
#if defined(TCP_KEEPIDLE)
  s.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(30), ignored);
#endif
#if defined(TCP_KEEPINTVL)
  s.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(30), ignored);
#endif
}

// Connects s to ep; when ctx ends first, the connect is cancelled and ctx's
// cause returned. The context's end cancels the connect directly instead of
// racing a wait on the context beside it, which would cost two more
// coroutines and a timer on every dial.
asio::awaitable<Error> Connect(const Context& ctx, asio::ip::tcp::socket& s, const asio::ip::tcp::endpoint& ep) {
  ContextCancellation stop(ctx, s.get_executor());
  auto [ec] =
      co_await s.async_connect(ep, asio::bind_cancellation_slot(stop.slot(), asio::as_tuple(asio::use_awaitable)));
  if (ec && ctx.Done()) co_return ctx.Cause();
  co_return FromErrorCode(ec);
}

// A lookup the context ended: reported as the resolver would report a
// timeout or a cancelled query, with the context's cause underneath.
Error LookupEndedBy(const Context& ctx, const std::string& host) {
  DNSError::Fields f;
  f.Name = host;
  f.IsTimeout = Is(ctx.Err(), kDeadlineExceeded);
  f.Err = f.IsTimeout ? "i/o timeout" : "operation was canceled";
  f.cause = ctx.Cause();
  return Error::Make<DNSError>(std::move(f));
}

}  // namespace

std::span<const std::string_view> BuiltinPrefixTexts() { return kBuiltinPrefixTexts; }

const std::vector<Prefix>& BuiltinPrefixes() {
  static const std::vector<Prefix> list = [] {
    std::vector<Prefix> v;
    for (auto text : kBuiltinPrefixTexts) v.push_back(MustParse(text));
    return v;
  }();
  return list;
}

std::span<const uint16_t> BuiltinBlockedPorts() { return kBuiltinPorts; }

asio::awaitable<corvane::Result<std::vector<asio::ip::address>>> SystemResolve(const std::string& host) {
  auto ex = co_await asio::this_coro::executor;
  // The query runs on Asio's resolver thread and cannot be interrupted; its
  // state outlives this coroutine so that a cancelled caller returns at once
  // and the late answer is dropped.
  struct Lookup {
    explicit Lookup(const asio::any_io_executor& ex) : resolver(ex), done(ex, asio::steady_timer::time_point::max()) {}
    asio::ip::tcp::resolver resolver;
    asio::steady_timer done;
    bool finished = false;
    boost::system::error_code ec;
    std::vector<asio::ip::address> addrs;
  };
  auto st = std::make_shared<Lookup>(ex);
  st->resolver.async_resolve(host, "", asio::ip::resolver_base::flags(),
                             [st](const boost::system::error_code& ec, asio::ip::tcp::resolver::results_type results) {
                               st->finished = true;
                               st->ec = ec;
                               for (const auto& entry : results) st->addrs.push_back(entry.endpoint().address());
                               st->done.cancel();
                             });
  if (!st->finished) {
    boost::system::error_code ignored;
    co_await st->done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (!st->finished) {
    st->resolver.cancel();
    co_return LookupError(host, asio::error::operation_aborted);
  }
  if (st->ec) co_return LookupError(host, st->ec);
  co_return std::move(st->addrs);
}

Guard Guard::Default() { return Guard(BuiltinPrefixes(), BuiltinBlockedPorts()); }

Guard::Guard(std::vector<Prefix> prefixes, std::span<const uint16_t> ports)
    : prefixes_(std::move(prefixes)),
      ports_(SortedUnique(std::vector<uint16_t>(ports.begin(), ports.end()))),
      resolve_(SystemResolve) {}

corvane::Result<Guard> Guard::FromTexts(std::span<const std::string_view> prefixes, std::span<const uint16_t> ports) {
  std::vector<Prefix> parsed;
  for (auto text : prefixes) {
    auto p = Prefix::Parse(text);
    if (!p.ok()) return p.error();
    parsed.push_back(*p);
  }
  return Guard(std::move(parsed), ports);
}

Guard Guard::WithBlockedPorts(std::span<const uint16_t> ports) const {
  Guard g = *this;
  g.ports_.insert(g.ports_.end(), ports.begin(), ports.end());
  g.ports_ = SortedUnique(std::move(g.ports_));
  return g;
}

Guard Guard::WithResolver(Resolver resolve) const {
  Guard g = *this;
  g.resolve_ = std::move(resolve);
  return g;
}

Guard Guard::WithLocalNetwork(std::shared_ptr<const LocalNetworkHolder> local) const {
  Guard g = *this;
  g.local_ = std::move(local);
  return g;
}

Error Guard::CheckPort(uint16_t port) const {
  if (port == 0) return Blocked("port 0", "invalid port");
  if (std::binary_search(ports_.begin(), ports_.end(), port)) {
    return Blocked(fmt::format("port {}", port), "port not allowed");
  }
  return {};
}

Error Guard::CheckIP(const asio::ip::address& ip) const {
  const asio::ip::address addr = Normalize(ip);
  std::array<asio::ip::address, 2> candidates{addr};
  size_t n = 1;
  if (auto embedded = EmbeddedIPv4(addr)) candidates[n++] = *embedded;
  for (size_t i = 0; i < n; i++) {
    for (const Prefix& p : prefixes_) {
      if (p.Contains(candidates[i])) return Blocked(FormatIP(addr), "address in " + p.String());
    }
  }
  if (!local_) return {};
  // One snapshot for both candidates.
  const std::shared_ptr<const LocalNetwork> net = local_->Load();
  for (size_t i = 0; i < n; i++) {
    if (std::string why = net->Refusal(candidates[i]); !why.empty()) return Blocked(FormatIP(addr), std::move(why));
  }
  return {};
}

Error Guard::CheckIP(std::string_view ip) const {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(ip), ec);
  if (ec) return Blocked("invalid", "invalid address");
  return CheckIP(addr);
}

Error Guard::Check(const asio::ip::address& ip, uint16_t port) const {
  if (Error err = CheckPort(port)) return err;
  return CheckIP(ip);
}

std::chrono::nanoseconds AttemptTimeout(std::chrono::nanoseconds left, size_t remaining) {
  using namespace std::chrono_literals;
  if (left <= 0ns) return 0ns;
  auto share = left / static_cast<int64_t>(std::max<size_t>(remaining, 1));
  constexpr std::chrono::nanoseconds kSaneMinimum = 2s;
  if (share < kSaneMinimum) share = std::min(left, kSaneMinimum);
  return share;
}

asio::awaitable<corvane::Result<asio::ip::tcp::socket>> Guard::DialContext(const Context& ctx, std::string host,
                                                                           uint16_t port) const {
  using namespace std::chrono_literals;
  // The port first: a refused port costs no lookup.
  if (Error err = CheckPort(port)) co_return err;
  auto ex = co_await asio::this_coro::executor;
  if (ctx.Done()) co_return Wrap(ctx.Cause(), "dial tcp");

  std::vector<asio::ip::address> addrs;
  boost::system::error_code parse_ec;
  auto literal = asio::ip::make_address(host, parse_ec);
  if (!parse_ec) {
    addrs.push_back(literal);
  } else {
    auto r = co_await WithContext(ctx, resolve_(host));
    if (!r.ok()) {
      Error err = r.error();
      if (!As<DNSError>(err) && ctx.Done()) err = LookupEndedBy(ctx, host);
      co_return Wrap(err, "dial tcp");
    }
    addrs = std::move(*r);
    if (addrs.empty()) co_return Wrap(LookupError(host, asio::error::host_not_found), "dial tcp");
  }

  Error first;
  for (size_t i = 0; i < addrs.size(); i++) {
    const asio::ip::tcp::endpoint ep(addrs[i], port);
    const std::string where = "dial tcp " + FormatAddrPort(ep);
    if (ctx.Done()) co_return Wrap(ctx.Cause(), where);
    // The check sits right before the attempt and covers exactly the
    // address the socket will connect to.
    Error err = Check(ep.address(), port);
    if (!err) {
      Context attempt = ctx;
      Canceler end_attempt;
      if (auto deadline = ctx.GetDeadline()) {
        auto left = *deadline - std::chrono::steady_clock::now();
        auto share = AttemptTimeout(left, addrs.size() - i);
        if (share <= 0ns) {
          if (!first) first = Wrap(kDeadlineExceeded, where);
          break;
        }
        if (share < left) std::tie(attempt, end_attempt) = WithTimeout(ctx, ex, share);
      }
      asio::ip::tcp::socket sock(ex);
      boost::system::error_code open_ec;
      sock.open(ep.protocol(), open_ec);
      err = FromErrorCode(open_ec);
      if (!err) err = co_await Connect(attempt, sock, ep);
      end_attempt();
      if (!err) {
        SetKeepAlive(sock);
        // Relayed bytes go out as they come, as from any client socket.
        boost::system::error_code ignored;
        sock.set_option(asio::ip::tcp::no_delay(true), ignored);
        co_return std::move(sock);
      }
    }
    if (!first) first = Wrap(err, where);
  }
  co_return first;
}

}  // namespace corvane::netguard
