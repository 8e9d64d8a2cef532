// A small HTTPS/1.1 server for development and tests: one request per
// connection, a body given by Content-Length, the answer built by a handler.
// It serves the development pairing API, and tests use it as a pairing API
// that answers whatever they need (redirects, garbage, oversized bodies).
//
// Everything runs on one executor (an io_context run by one thread).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"

namespace corvane::devedge {

struct HTTPRequest {
  std::string method;  // "POST"
  std::string target;  // "/v1/agent/pair"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string peer;  // the client's IP address

  // The first header of that name (case-insensitive), or "".
  std::string Header(std::string_view name) const;
};

struct HTTPResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length and Connection are added
  std::string body;
};

// {"error": code, "message": message} with the status.
HTTPResponse JSONError(int status, std::string_view code, std::string_view message);

struct HTTPSOptions {
  std::string listen = "127.0.0.1:0";
  std::string cert_file, key_file;  // PEM chain and key of the server
  size_t max_body = 65536;          // a larger request is answered 413
  Duration timeout = std::chrono::seconds(15);  // for one whole connection
};

class HTTPSServer {
 public:
  using Handler = std::function<HTTPResponse(const HTTPRequest&)>;
  HTTPSServer(boost::asio::io_context& io, HTTPSOptions o, Handler h);
  ~HTTPSServer();

  // Loads the certificate and binds (port 0 picks a free one).
  Error Listen();
  uint16_t port() const;
  // Serves until ctx ends.
  boost::asio::awaitable<void> Run(Context ctx);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::devedge
