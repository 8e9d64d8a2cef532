// A connected pair of stream sockets over loopback TCP: what a socketpair
// gives, on every system (Windows has no socketpair).
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace corvane::test_support {

using StreamSocket = boost::asio::ip::tcp::socket;

inline void ConnectPair(StreamSocket& a, StreamSocket& b) {
  namespace asio = boost::asio;
  asio::ip::tcp::acceptor acc(a.get_executor(), {asio::ip::address_v4::loopback(), 0});
  a.connect(acc.local_endpoint());
  acc.accept(b);
  // Small frames go out at once, as they would over a socketpair.
  a.set_option(asio::ip::tcp::no_delay(true));
  b.set_option(asio::ip::tcp::no_delay(true));
}

}  // namespace corvane::test_support
