#include "platform/netif.h"

#include <gtest/gtest.h>

#include <algorithm>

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
    EXPECT_EQ(std::count_if(ifs->begin(), ifs->end(), [&](const NetInterface& o) { return o.name == i.name; }), 1)
        << "listed twice: " << i.name;
    for (const auto& a : i.addrs) {
      if (a.is_v6()) {
        EXPECT_EQ(a.to_v6().scope_id(), 0u) << a.to_string();
      }
    }
  }
}

TEST(ListInterfaces, EveryAddressHasAPrefixLengthOfItsFamily) {
  auto ifs = ListInterfaces();
  ASSERT_TRUE(ifs.ok()) << ifs.error().Message();
  for (const auto& i : *ifs) {
    ASSERT_EQ(i.prefixBits.size(), i.addrs.size()) << i.name;
    for (size_t k = 0; k < i.addrs.size(); k++) {
      EXPECT_GE(i.prefixBits[k], 0) << i.addrs[k].to_string();
      EXPECT_LE(i.prefixBits[k], i.addrs[k].is_v4() ? 32 : 128) << i.addrs[k].to_string();
    }
  }
}

}  // namespace
}  // namespace corvane::platform
