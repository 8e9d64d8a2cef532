/*
 * Checks ListInterfaces against the machine's real interfaces, and a change subscription against a
 * caller that stops waiting. The listing tests rely on a loopback interface that is up and has its
 * usual IPv4 address. The subscription test runs a coroutine on its own io_context and needs no
 * real network change.
 */
#include "platform/netif.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace corvane::platform {
namespace {

TEST(ListInterfaces, ShowsTheLoopbackInterfaceWithItsAddress) {
  auto ifs = ListInterfaces();
  ASSERT_TRUE(ifs.ok()) << ifs.error().Message();
  auto lo = std::find_if(ifs->begin(), ifs->end(), [](const NetInterface& i) { return i.loopback; });
  ASSERT_NE(lo, ifs->end());
  EXPECT_TRUE(lo->up);
  EXPECT_NE(std::find(lo->addrs.begin(), lo->addrs.end(), boost::asio::ip::make_address("127.0.0.1")), lo->addrs.end());
  for (const auto& i : *ifs) {
    // An interface counts itself once; a listing with one entry per address would give 2 for an
    // interface with two addresses.
    EXPECT_EQ(std::count_if(ifs->begin(), ifs->end(), [&](const NetInterface& o) { return o.name == i.name; }), 1)
        << "listed twice: " << i.name;
    for (const auto& a : i.addrs) {
      if (a.is_v6()) {
        // Asio compares the scope id along with the bytes, so a nonzero one would make
        // equal-looking addresses differ.
        EXPECT_EQ(a.to_v6().scope_id(), 0u) << a.to_string();
      }
    }
  }
}

TEST(ListInterfaces, EveryAddressHasAPrefixLengthOfItsFamily) {
  auto ifs = ListInterfaces();
  ASSERT_TRUE(ifs.ok()) << ifs.error().Message();
  for (const auto& i : *ifs) {
    // Fatal, since the loop below uses one index for both lists.
    ASSERT_EQ(i.prefixBits.size(), i.addrs.size()) << i.name;
    for (size_t k = 0; k < i.addrs.size(); k++) {
      EXPECT_GE(i.prefixBits[k], 0) << i.addrs[k].to_string();
      EXPECT_LE(i.prefixBits[k], i.addrs[k].is_v4() ? 32 : 128) << i.addrs[k].to_string();
    }
  }
}

TEST(ListInterfaces, TheLoopbackAddressHasItsOnLinkPrefix) {
  auto ifs = ListInterfaces();
  ASSERT_TRUE(ifs.ok()) << ifs.error().Message();
  const auto want = boost::asio::ip::make_address("127.0.0.1");
  for (const auto& i : *ifs) {
    auto at = std::find(i.addrs.begin(), i.addrs.end(), want);
    if (at == i.addrs.end()) continue;
    ASSERT_LT(static_cast<size_t>(at - i.addrs.begin()), i.prefixBits.size());
    EXPECT_EQ(i.prefixBits[at - i.addrs.begin()], 8) << i.name;
    return;
  }
  FAIL() << "no interface has 127.0.0.1";
}

// A watcher waits for a notice or its timer, whichever comes first: the
// wait it gives up on must end, or the watcher never goes on.
TEST(SubscribeNetifChanges, AWaitEndsWhenItsCallerGivesUp) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::io_context io;
  auto sub = SubscribeNetifChanges(io.get_executor());
  ASSERT_TRUE(sub.ok()) << sub.error().Message();
  bool done = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // The second round shows that the subscription can be waited on again after a wait was
        // given up.
        for (int round = 0; round < 2; round++) {
          boost::asio::steady_timer now(io, std::chrono::seconds(0));
          // The timer is due at once. The || operator cancels the loser and resumes only when both
          // have ended, so a Wait that ignored cancellation would hang here; as_tuple returns the
          // timer's error as a value instead of throwing.
          co_await ((*sub)->Wait() || now.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
          (*sub)->Forget();
        }
        // The detached token drops an exception from the coroutine, so this flag is what shows
        // that both rounds finished.
        done = true;
      },
      boost::asio::detached);
  io.run_for(std::chrono::minutes(1));  // only a bound for a wait that never ends
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace corvane::platform
