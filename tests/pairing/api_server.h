// A pairing API on loopback for tests: the development HTTPS server with a
// handler of the test's choosing (or the development pairing API itself),
// its own development CA, and an io_context on a thread of its own so that
// the blocking client can be called from the test's thread.
#pragma once

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "devedge/devcert.h"
#include "devedge/https.h"
#include "pairing/client.h"
#include "test_support.h"

namespace corvane::testing {

// A directory of its own, removed afterwards.
class ScratchDir : public test_support::TempDir {
 public:
  ScratchDir() : TempDir("corvane-pairing") {}
};

inline std::string ReadFileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class APIServer {
 public:
  explicit APIServer(devedge::HTTPSServer::Handler handler, std::string listen = "127.0.0.1:0") {
    certs_ = *devedge::EnsureDevCerts(dir_ / "certs", {});
    devedge::HTTPSOptions o;
    o.listen = std::move(listen);
    o.cert_file = certs_.server_cert;
    o.key_file = certs_.server_key;
    server_ = std::make_unique<devedge::HTTPSServer>(io_, o, [this, h = std::move(handler)](const devedge::HTTPRequest& r) {
      {
        std::lock_guard l(mu_);
        requests_.push_back(r);
      }
      return h(r);
    });
    if (Error err = server_->Listen()) std::abort();
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    boost::asio::co_spawn(io_, server_->Run(ctx), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~APIServer() {
    cancel_();
    io_.stop();
    thread_.join();
  }

  uint16_t port() const { return server_->port(); }
  std::string Base() const { return fmt::format("https://localhost:{}", port()); }
  std::string Endpoint() const { return Base() + "/v1/agent/pair"; }
  // A client that trusts this server's development CA only.
  pairing::APIClient Client() const { return pairing::APIClient({ReadFileText(certs_.ca_cert)}); }
  const devedge::CertFiles& certs() const { return certs_; }
  std::vector<devedge::HTTPRequest> Requests() const {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  ScratchDir dir_;
  devedge::CertFiles certs_;
  boost::asio::io_context io_;
  std::unique_ptr<devedge::HTTPSServer> server_;
  Canceler cancel_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<devedge::HTTPRequest> requests_;
};

// A loopback port that takes connections into its backlog and never answers:
// a client waits there until its time limit or its cancellation.
class SilentPort {
 public:
  SilentPort() : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) { acceptor_.listen(16); }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace corvane::testing
