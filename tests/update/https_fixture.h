// A real HTTPS server on loopback with the development CA, whose answers a
// test sets per path, and an update client that trusts only that CA.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>

#include "devedge/devcert.h"
#include "devrelease/server.h"
#include "update/client.h"
#include "update_test_util.h"

namespace corvane::update::testing {

class HttpsFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certDir_ = new TempDir();
    auto certs = devedge::EnsureDevCerts((*certDir_ / "certs").string(), {});
    ASSERT_TRUE(certs.ok()) << certs.error().Message();
    certs_ = *certs;
  }
  static void TearDownTestSuite() {
    delete certDir_;
    certDir_ = nullptr;
  }

  void SetUp() override {
    auto s = devrelease::HttpsServer::Start("127.0.0.1", 0, certs_, [this](const devrelease::Request& r) {
      std::lock_guard lock(mu_);
      std::string path = r.target.substr(0, r.target.find('?'));
      auto it = routes_.find(path);
      if (it == routes_.end()) return devrelease::TextResponse(404, "Not Found", "no route\n");
      return it->second(r);
    });
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
  }
  void TearDown() override { server_->Stop(); }

  void Route(const std::string& path, devrelease::Handler h) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(h);
  }
  // Serves body at path with a 200.
  void Serve(const std::string& path, std::string body) {
    Route(path, [body](const devrelease::Request&) {
      devrelease::Response r;
      r.body = body;
      return r;
    });
  }
  // Redirects path to target (an absolute URL) with a 302.
  void Redirect(const std::string& path, const std::string& target) {
    Route(path, [target](const devrelease::Request&) {
      devrelease::Response r = devrelease::TextResponse(302, "Found", "");
      r.headers.push_back({"Location", target});
      return r;
    });
  }

  std::string URL(const std::string& path) const { return server_->BaseURL() + path; }
  HTTPClient TrustingClient() const {
    return HTTPClient::WithCA(ReadAll(certs_.ca_cert)).value();
  }
  Client MakeClient(const std::string& path, PublicKeys keys) const {
    Client c;
    c.URL = URL(path);
    c.Channel = "stable";
    c.Keys = std::move(keys);
    c.HTTP = TrustingClient();
    return c;
  }

  static inline TempDir* certDir_ = nullptr;
  static inline devedge::CertFiles certs_;
  std::unique_ptr<devrelease::HttpsServer> server_;
  std::mutex mu_;
  std::map<std::string, devrelease::Handler> routes_;
};

}  // namespace corvane::update::testing
