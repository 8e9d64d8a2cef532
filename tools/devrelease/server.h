// A small HTTPS server on loopback for development and tests: TLS 1.2 or
// later with the development certificates, HTTP/1.1, one request per
// connection, each connection on a thread of its own. Tests give it handlers
// that misbehave on purpose (redirects to plain http, lengths that lie,
// bodies that never end) to prove the update client refuses them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/result.h"
#include "devedge/devcert.h"

namespace corvane::devrelease {

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
};

struct Response {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A Content-Length other than the body's length; none: the true one.
  std::optional<int64_t> declaredLength;
  // No Content-Length at all: the body ends with the connection.
  bool omitLength = false;
  // More body after `body`, chunk by chunk, until it returns false (a body
  // that never ends stops when the client hangs up).
  std::function<bool(std::string& chunk)> more;
};

// A plain-text answer.
Response TextResponse(int status, std::string reason, std::string body);

using Handler = std::function<Response(const Request&)>;

class HttpsServer {
 public:
  // Listens on host:port (port 0: any free port) with the certificate and
  // key of certs. The process ignores SIGPIPE from then on.
  static Result<std::unique_ptr<HttpsServer>> Start(const std::string& host, uint16_t port,
                                                    const devedge::CertFiles& certs, Handler handler);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  uint16_t port() const { return port_; }
  // "https://host:port"
  std::string BaseURL() const;
  // How many requests have been answered (or refused).
  int requests() const { return requests_; }
  void Stop();

 private:
  HttpsServer() = default;
  void acceptLoop();
  void serve(int fd);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string host_;
  uint16_t port_ = 0;
  int listenFd_ = -1;
  Handler handler_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::set<int> open_;
};

// Serves the regular files under dir for GET: 200 with the file, 404 for
// anything else (paths that leave dir, directories, links out of it).
Handler ServeDir(const std::string& dir, std::function<void(const Request&, int status)> logRequest = {});

}  // namespace corvane::devrelease
