// The TLS dial to the edge: TCP with keep-alive every 30 s, then TLS 1.3 or
// later against a pinned set of CA certificates, offering exactly the ALPN
// protocol "ptun/1". The result is the connection a tunnel session runs over.
#pragma once

#include <openssl/x509.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "tunnel/mux/conn.h"

namespace corvane::tunnel {

inline constexpr std::string_view kALPNProtocol = "ptun/1";

// The certificates trusted for the edge: each one, a root or an intermediate
// CA, may end the edge's chain.
class CertPool {
 public:
  // Adds every certificate in a PEM text; fails when there is none.
  Error AppendPEM(std::string_view pem);
  bool empty() const { return certs_.empty(); }
  const std::vector<std::shared_ptr<X509>>& certs() const { return certs_; }

 private:
  std::vector<std::shared_ptr<X509>> certs_;
};

// Looks the edge's host and port up. The dial stops waiting when its context
// ends, whether or not the lookup does.
using EdgeResolver = std::function<boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>>(
    std::string host, std::string port)>;

// The operating system's resolver (Asio's resolver thread). Its query cannot
// be interrupted: cancelling the caller does not end it.
boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>> SystemResolveEdge(std::string host,
                                                                                             std::string port);

struct DialConfig {
  std::string Server;      // host:port
  std::string ServerName;  // name to verify; the host part of Server when empty
  std::shared_ptr<const CertPool> RootCAs;
  bool InsecureSkipVerify = false;  // development only: no certificate check
  EdgeResolver Resolve;             // SystemResolveEdge when empty
};

// Splits "host:port", "[v6]:port"; errors read like "address x: missing port
// in address".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// Dials cfg.Server and runs the TLS handshake, all of it bounded by ctx: a
// lookup that hangs is left behind when ctx ends. Runs on the calling
// coroutine's executor, which the connection then belongs to.
boost::asio::awaitable<Result<std::unique_ptr<mux::Conn>>> DialTLS(const Context& ctx, const DialConfig& cfg);

}  // namespace corvane::tunnel
