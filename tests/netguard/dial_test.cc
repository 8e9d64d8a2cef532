// DialContext on loopback: what is checked before the lookup, what is checked
// before each attempt, and what the errors keep for the caller.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <thread>

#include "netguard/dial_error.h"
#include "netguard/guard.h"
#include "netguard/loopback_guard.h"

namespace corvane::netguard {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using Addrs = std::vector<asio::ip::address>;

// Dial drives io_ on the test's own thread, so handlers and timers on it make progress only while
// a Dial call, or an explicit poll, is running. GoogleTest builds a new fixture for each test, so
// lookups_ starts at zero every time.
class DialTest : public ::testing::Test {
 protected:
  // Runs one dial to completion.
  corvane::Result<tcp::socket> Dial(const Guard& g, const std::string& host, uint16_t port,
                                    Context ctx = Context::Background()) {
    // The optional doubles as the completion flag: the loop below runs handlers until the
    // coroutine has stored a result, whether that is a socket or an error.
    std::optional<corvane::Result<tcp::socket>> out;
    // The coroutine reads its captures through this closure, so the lambda needs a name and must
    // outlive the coroutine. Spawning a temporary lambda would leave the references dangling after
    // the first suspension.
    auto run = [&]() -> asio::awaitable<void> { out.emplace(co_await g.DialContext(ctx, host, port)); };
    asio::co_spawn(io_, run(), [](std::exception_ptr e) { EXPECT_FALSE(e); });
    // An io_context that has run out of work stays stopped, and run_one then returns 0 at once.
    // Without the restart, a second Dial in the same test would spin without ever running its
    // coroutine.
    io_.restart();
    while (!out) io_.run_one();
    return std::move(*out);
  }

  // A resolver that answers from a script and counts its calls.
  Resolver Scripted(std::vector<corvane::Result<Addrs>> answers) {
    // The closure holds a pointer to the fixture, so a guard carrying this resolver must not be
    // used after the test object is gone.
    return [this, answers = std::move(answers)](const std::string&) -> asio::awaitable<corvane::Result<Addrs>> {
      // The last answer repeats once the script is used up: with two answers, lookups 0, 1 and 2
      // get entries 0, 1 and 1. The script needs at least one entry, because size() - 1 would wrap
      // on an empty one.
      size_t i = std::min(lookups_, answers.size() - 1);
      lookups_++;
      co_return answers[i];
    };
  }

  // A listener on addr; how many connections reached it is checked by
  // accepting without blocking.
  tcp::acceptor Listen(const char* addr, uint16_t port = 0) {
    // Port 0 lets the system choose a free port, which callers read back through local_endpoint().
    // This constructor also binds and listens, so a connect can complete before anything calls
    // accept.
    tcp::acceptor a(io_, tcp::endpoint(asio::ip::make_address(addr), port));
    a.non_blocking(true);
    return a;
  }
  // Counting drains the queue: each accepted socket closes at the end of its iteration, and a
  // later call counts only connections that arrived since.
  static int Accepted(tcp::acceptor& a) {
    int n = 0;
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s(a.get_executor());
      a.accept(s, ec);
      // On a non-blocking acceptor an empty queue shows up as an error, which is the normal end of
      // the loop.
      if (ec) return n;
      n++;
    }
  }

  // Loopback is open except 127.0.0.2, which stands in for a private address.
  Guard GuardRefusing127002(Resolver resolve) {
    std::vector<Prefix> prefixes = testing::LoopbackGuard().Prefixes();
    prefixes.push_back(*Prefix::Parse("127.0.0.2/32"));
    return Guard(prefixes, BuiltinBlockedPorts()).WithResolver(std::move(resolve));
  }

  // Listeners on 127.0.0.1 and 127.0.0.2 with the same port.
  struct TwoListeners {
    // Both listeners use one port number because a dial takes a single port for all the addresses
    // of a name. Which listener sees a connection then depends on the address alone.
    tcp::acceptor good, refused;
    uint16_t port;
  };
  TwoListeners ListenOnBoth() {
    auto good = Listen("127.0.0.1");
    // The port is read before the acceptor is moved into the result. The second listener can bind
    // the same number because its address differs.
    const uint16_t port = good.local_endpoint().port();
    return {std::move(good), Listen("127.0.0.2", port), port};
  }

  asio::io_context io_;
  size_t lookups_ = 0;
};

// The resolver would supply an address if asked, so the zero lookup count at the end shows that
// the port check alone ended these dials.
TEST_F(DialTest, BlockedPortIsRefusedBeforeAnyLookup) {
  Guard g = Guard::Default().WithResolver(Scripted({Addrs{asio::ip::make_address("127.0.0.1")}}));
  for (uint16_t port : {25, 465, 587, 0}) {
    auto r = Dial(g, "mail.example", port);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), kBlocked));
    EXPECT_EQ(r.error().Message(), port == 0 ? "netguard: port 0 blocked: invalid port"
                                             : fmt::format("netguard: port {} blocked: port not allowed", port));
  }
  EXPECT_EQ(lookups_, 0u);
}

TEST_F(DialTest, PrivateLiteralsAreRefusedWithoutLookupOrPacket) {
  Guard g = Guard::Default().WithResolver(Scripted({Addrs{}}));
  auto listener = Listen("127.0.0.1");
  const uint16_t port = listener.local_endpoint().port();
  struct Case {
    std::string host;
    std::string want;
  };
  const Case cases[] = {
      {"10.0.0.1", "dial tcp 10.0.0.1:{}: netguard: 10.0.0.1 blocked: address in 10.0.0.0/8"},
      {"127.0.0.1", "dial tcp 127.0.0.1:{}: netguard: 127.0.0.1 blocked: address in 127.0.0.0/8"},
      {"::1", "dial tcp [::1]:{}: netguard: ::1 blocked: address in ::1/128"},
      {"::ffff:127.0.0.1", "dial tcp [::ffff:127.0.0.1]:{}: netguard: 127.0.0.1 blocked: address in 127.0.0.0/8"},
      {"fe80::1%1", "dial tcp [fe80::1%1]:{}: netguard: fe80::1 blocked: address in fe80::/10"},
  };
  for (const auto& c : cases) {
    auto r = Dial(g, c.host, port);
    ASSERT_FALSE(r.ok()) << c.host;
    EXPECT_TRUE(Is(r.error(), kBlocked));
    EXPECT_EQ(r.error().Message(), fmt::format(fmt::runtime(c.want), port));
  }
  EXPECT_EQ(lookups_, 0u);
  EXPECT_EQ(Accepted(listener), 0);
}

// The name itself passes, so one lookup happens; the refusal comes afterwards and names the
// resolved address instead of the host name.
TEST_F(DialTest, NameResolvingToLoopbackIsRefusedAtConnectTime) {
  auto listener = Listen("127.0.0.1");
  const uint16_t port = listener.local_endpoint().port();
  Guard g = Guard::Default().WithResolver(Scripted({Addrs{asio::ip::make_address("127.0.0.1")}}));
  auto r = Dial(g, "sneaky.example", port);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            fmt::format("dial tcp 127.0.0.1:{}: netguard: 127.0.0.1 blocked: address in 127.0.0.0/8", port));
  EXPECT_EQ(lookups_, 1u);
  EXPECT_EQ(Accepted(listener), 0);
}

TEST_F(DialTest, SystemResolverAnswersForLoopbackAreRefused) {
  // Forms of 127.0.0.1 that are not address literals to the dial, so they go
  // to the system resolver, which turns them into 127.0.0.1 on its own: no
  // hosts file and no name server is involved.
  auto listener = Listen("127.0.0.1");
  const uint16_t port = listener.local_endpoint().port();
  // Each spelling is the same 32-bit number: 127.1 puts 1 in the low 24 bits, 2130706433 equals
  // 0x7f000001, and octal 0177 is 127.
  for (const char* host : {"127.1", "2130706433", "0x7f000001", "0177.0.0.1"}) {
    SCOPED_TRACE(host);
    auto r = Dial(Guard::Default(), host, port);
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(Is(r.error(), kBlocked)) << r.error().Message();
    EXPECT_EQ(r.error().Message(),
              fmt::format("dial tcp 127.0.0.1:{}: netguard: 127.0.0.1 blocked: address in 127.0.0.0/8", port));
  }
  EXPECT_EQ(Accepted(listener), 0);
}

TEST_F(DialTest, MixedAnswerSkipsRefusedAddressesAndConnectsToAnAllowedOne) {
  auto [good, refused, port] = ListenOnBoth();
  // The allowed address stands last, so the dial has to get past the earlier entries and cannot
  // succeed by luck of the order.
  Guard g = GuardRefusing127002(Scripted({Addrs{asio::ip::make_address("127.0.0.2"),
                                                asio::ip::make_address("10.0.0.1"), asio::ip::make_address("127.0.0.1")}}));
  auto r = Dial(g, "mixed.example", port);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->remote_endpoint().address(), asio::ip::make_address("127.0.0.1"));
  asio::socket_base::keep_alive ka;
  r->get_option(ka);
  EXPECT_TRUE(ka.value());
  EXPECT_EQ(Accepted(good), 1);
  EXPECT_EQ(Accepted(refused), 0);
}

TEST_F(DialTest, WhenEveryAddressIsRefusedTheFirstRefusalIsReturned) {
  auto listener = Listen("127.0.0.1");
  const uint16_t port = listener.local_endpoint().port();
  Guard g = Guard::Default().WithResolver(
      Scripted({Addrs{asio::ip::make_address("192.168.1.1"), asio::ip::make_address("127.0.0.1")}}));
  auto r = Dial(g, "private.example", port);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            fmt::format("dial tcp 192.168.1.1:{}: netguard: 192.168.1.1 blocked: address in 192.168.0.0/16", port));
  EXPECT_EQ(Accepted(listener), 0);
}

TEST_F(DialTest, AnAnswerThatChangesBetweenLookupsIsCheckedEachTime) {
  auto [good, refused, port] = ListenOnBoth();
  // One guard serves both dials, and its script moves the name from an allowed address to a
  // refused one. A verdict remembered by name from the first dial would let the second through.
  Guard g = GuardRefusing127002(
      Scripted({Addrs{asio::ip::make_address("127.0.0.1")}, Addrs{asio::ip::make_address("127.0.0.2")}}));
  EXPECT_TRUE(Dial(g, "rebind.example", port).ok());
  auto second = Dial(g, "rebind.example", port);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(Is(second.error(), kBlocked));
  EXPECT_EQ(Accepted(good), 1);
  EXPECT_EQ(Accepted(refused), 0);
}

TEST_F(DialTest, LookupFailuresKeepTheNameAndTheResolverText) {
  Guard g = Guard::Default().WithResolver(Scripted({LookupError("nowhere.example", asio::error::host_not_found)}));
  auto r = Dial(g, "nowhere.example", 443);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "dial tcp: lookup nowhere.example: no such host");
  // The lookup error sits beneath the "dial tcp" prefix, and As still finds it, so callers can
  // read its fields without parsing the text.
  auto* d = As<DNSError>(r.error());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Name(), "nowhere.example");
  EXPECT_TRUE(d->IsNotFound());

  // An empty answer is "no such host" too.
  Guard empty = Guard::Default().WithResolver(Scripted({Addrs{}}));
  EXPECT_EQ(Dial(empty, "void.example", 443).error().Message(), "dial tcp: lookup void.example: no such host");
}

TEST_F(DialTest, ALookupEndedByTheContextIsALookupErrorCarryingTheCause) {
  // A resolver that never answers.
  Guard g = Guard::Default().WithResolver([](const std::string&) -> asio::awaitable<corvane::Result<Addrs>> {
    // This expiry is never reached, so only cancellation can end the wait.
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    // redirect_error turns the cancellation into an error code instead of an exception, so the
    // resolver returns its own error. That text must not reach the caller, as the messages below
    // check.
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return Error::New("cancelled resolver");
  });
  auto [ctx, cancel] = WithTimeout(Context::Background(), io_.get_executor(), 20ms);
  auto r = Dial(g, "slow.example", 443, ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "dial tcp: lookup slow.example: i/o timeout");
  EXPECT_TRUE(As<DNSError>(r.error())->IsTimeout());
  EXPECT_TRUE(Is(r.error(), kDeadlineExceeded));

  const Error shutdown = Error::New("shutting down");
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  // The timer runs on io_, which advances inside Dial, so the cancellation lands while the lookup
  // is pending. The message has a fixed wording, and the cause given to cancel is found through
  // Is.
  asio::steady_timer later(io_, 10ms);
  later.async_wait([&, c = cancel2](auto) { c(shutdown); });
  auto r2 = Dial(g, "slow.example", 443, ctx2);
  EXPECT_EQ(r2.error().Message(), "dial tcp: lookup slow.example: operation was canceled");
  EXPECT_TRUE(Is(r2.error(), shutdown));
}

TEST_F(DialTest, ARefusedConnectionIsReportedAsRefused) {
  uint16_t port;
  {
    // Leaving the inner scope closes the listener, which gives a port number that was just free to
    // bind and now has nobody listening.
    auto closed = Listen("127.0.0.1");
    port = closed.local_endpoint().port();
  }
  auto r = Dial(testing::LoopbackGuard(), "127.0.0.1", port);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsRefused(r.error())) << r.error().Message();
  EXPECT_FALSE(IsTimeout(r.error()));
  EXPECT_TRUE(r.error().Message().starts_with(fmt::format("dial tcp 127.0.0.1:{}: ", port))) << r.error().Message();
}

TEST_F(DialTest, AnUnansweredConnectEndsAtTheDeadline) {
  // A listener whose backlog is full drops further SYNs: the connect hangs.
  tcp::acceptor full(io_);
  full.open(tcp::v4());
  full.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  full.listen(0);
  const auto ep = full.local_endpoint();
  // The vector keeps the filler sockets open until the test ends, so the queue stays full for both
  // dials below.
  std::vector<tcp::socket> fillers;
  for (int i = 0; i < 8; i++) {
    fillers.emplace_back(io_);
    fillers.back().async_connect(ep, [](auto) {});
  }
  // Runs whatever is ready without waiting; connects that got no answer stay pending. Their
  // handlers may also run inside Dial, which is harmless because its loop waits for its own
  // result.
  io_.poll();
  auto [ctx, cancel] = WithTimeout(Context::Background(), io_.get_executor(), 200ms);
  auto r = Dial(testing::LoopbackGuard(), "127.0.0.1", ep.port(), ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsTimeout(r.error())) << r.error().Message();
  // A deadline during the connect reads "context deadline exceeded", whereas one during the lookup
  // reads "i/o timeout".
  EXPECT_EQ(r.error().Message(), fmt::format("dial tcp 127.0.0.1:{}: context deadline exceeded", ep.port()));

  // Cancelled from another thread while it hangs: the cause, not a timeout.
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  // Dial blocks the test's thread, so the cancellation has to come from another one, after a pause
  // that lets the connect get under way.
  std::thread canceller([cancel2 = cancel2] {
    std::this_thread::sleep_for(50ms);
    cancel2(Error::New("owner paused"));
  });
  r = Dial(testing::LoopbackGuard(), "127.0.0.1", ep.port(), ctx2);
  // The join comes before the assertions because a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(IsTimeout(r.error())) << r.error().Message();
  EXPECT_EQ(r.error().Message(), fmt::format("dial tcp 127.0.0.1:{}: owner paused", ep.port()));
}

// With no address chosen yet, the error carries the bare "dial tcp" prefix. Cancelling without a
// cause gives the default text.
TEST_F(DialTest, ADoneContextStopsTheDialBeforeItStarts) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto r = Dial(testing::LoopbackGuard().WithResolver(Scripted({Addrs{}})), "a.example", 80, ctx);
  EXPECT_EQ(r.error().Message(), "dial tcp: context canceled");
  EXPECT_EQ(lookups_, 0u);
}

}  // namespace
}  // namespace corvane::netguard
