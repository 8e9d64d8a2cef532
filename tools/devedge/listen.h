// Listening addresses of the development servers.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <string>

#include "core/error.h"
#include "core/result.h"

namespace corvane::devedge {

// "host:port" with an IP address (or "localhost", or no host: 127.0.0.1);
// port 0 lets the system pick.
Result<boost::asio::ip::tcp::endpoint> ParseHostPort(const std::string& s);

// Opens, binds and listens: "devedge: listen <what>: <cause>".
template <typename Acceptor, typename Endpoint>
Error Bind(Acceptor& a, const Endpoint& ep, const std::string& what) {
  boost::system::error_code ec;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(typename Acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("devedge: listen {}: {}", what, ec.message());
  return {};
}

}  // namespace corvane::devedge
