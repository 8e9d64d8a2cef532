/*
 * Turns a listening address into an endpoint without a DNS lookup, splitting at the last colon so
 * that "[::1]:8443" gives host "::1" and port 8443.
 */
#include "devedge/listen.h"

#include <cstdlib>

namespace corvane::devedge {

namespace asio = boost::asio;
using asio::ip::tcp;

Result<tcp::endpoint> ParseHostPort(const std::string& s) {
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) return Errorf("devedge: address {} is not host:port", s);
  std::string host = s.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return Errorf("devedge: address {}: host must be an IP address", s);
  int port = std::atoi(s.c_str() + colon + 1);
  if (port < 0 || port > 65535) return Errorf("devedge: address {}: bad port", s);
  return tcp::endpoint(addr, static_cast<uint16_t>(port));
}

}  // namespace corvane::devedge
