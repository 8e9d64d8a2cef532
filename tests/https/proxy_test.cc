#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>

#include "https/client.h"
#include "pairing/api_server.h"

namespace corvane::https {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using corvane::testing::APIServer;
using corvane::testing::ReadFileText;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

Getenv EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Which proxy each target takes under each environment: "" for none,
// host:port for a proxy, "error: text" for a failure containing text.
TEST(ProxyFor, ChoosesAsTheEnvironmentSays) {
  const std::string p = "http://proxy.lan:3128";
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {{}, "https://example.com/", ""},
      {{{"https_proxy", p}}, "https://example.com/", "proxy.lan:3128"},
      {{{"HTTPS_PROXY", p}}, "https://example.com/", "proxy.lan:3128"},
      {{{"https_proxy", ""}, {"HTTPS_PROXY", p}}, "https://example.com/", "proxy.lan:3128"},
      {{{"https_proxy", p}, {"HTTPS_PROXY", "http://other:1"}}, "https://example.com/", "proxy.lan:3128"},
      {{{"https_proxy", "http://proxy.lan"}}, "https://example.com/", "proxy.lan:80"},
      {{{"https_proxy", "http://proxy.lan/"}}, "https://example.com/", "proxy.lan:80"},
      // Each scheme has its own variable; the upper-case http one is not read.
      {{{"https_proxy", p}}, "http://example.com/", ""},
      {{{"http_proxy", p}}, "http://example.com/", "proxy.lan:3128"},
      {{{"HTTP_PROXY", p}}, "http://example.com/", ""},
      {{{"http_proxy", p}}, "https://example.com/", ""},
      // Loopback always goes direct; look-alikes do not.
      {{{"https_proxy", p}, {"http_proxy", p}}, "https://localhost:8443/", ""},
      {{{"https_proxy", p}, {"http_proxy", p}}, "http://LocalHost/", ""},
      {{{"https_proxy", p}}, "https://127.0.0.1/", ""},
      {{{"https_proxy", p}}, "https://127.200.3.4/", ""},
      {{{"https_proxy", p}}, "https://[::1]:443/", ""},
      {{{"https_proxy", p}}, "https://[::ffff:127.0.0.1]/", ""},
      {{{"https_proxy", p}}, "https://128.0.0.1/", "proxy.lan:3128"},
      {{{"https_proxy", p}}, "https://localhost.example.com/", "proxy.lan:3128"},
      // no_proxy: names with their subdomains, with or without a dot.
      {{{"https_proxy", p}, {"no_proxy", "*"}}, "https://example.com/", ""},
      {{{"https_proxy", p}, {"no_proxy", "example.com"}}, "https://example.com/", ""},
      {{{"https_proxy", p}, {"no_proxy", "example.com"}}, "https://api.example.com/", ""},
      {{{"https_proxy", p}, {"no_proxy", ".example.com"}}, "https://example.com/", ""},
      {{{"https_proxy", p}, {"no_proxy", ".example.com"}}, "https://a.b.example.com/", ""},
      {{{"https_proxy", p}, {"no_proxy", "example.com"}}, "https://badexample.com/", "proxy.lan:3128"},
      {{{"https_proxy", p}, {"no_proxy", "api.example.com"}}, "https://example.com/", "proxy.lan:3128"},
      {{{"https_proxy", p}, {"no_proxy", " other.org , EXAMPLE.com "}}, "https://Api.Example.Com/", ""},
      {{{"https_proxy", p}, {"no_proxy", "*.example.com"}}, "https://api.example.com/", "proxy.lan:3128"},
      {{{"https_proxy", p}, {"no_proxy", ",,"}}, "https://example.com/", "proxy.lan:3128"},
      // ... with a port that must match the target's, given or implied.
      {{{"https_proxy", p}, {"no_proxy", "example.com:443"}}, "https://example.com/", ""},
      {{{"https_proxy", p}, {"no_proxy", "example.com:8443"}}, "https://example.com/", "proxy.lan:3128"},
      {{{"https_proxy", p}, {"no_proxy", "example.com:8443"}}, "https://example.com:8443/", ""},
      // ... and addresses, compared as addresses, not as suffixes.
      {{{"https_proxy", p}, {"no_proxy", "10.0.0.1"}}, "https://10.0.0.1/", ""},
      {{{"https_proxy", p}, {"no_proxy", "10.0.0.1"}}, "https://10.0.0.10/", "proxy.lan:3128"},
      {{{"https_proxy", p}, {"no_proxy", "0.0.1"}}, "https://10.0.0.1/", "proxy.lan:3128"},
      {{{"https_proxy", p}, {"no_proxy", "2001:db8::1"}}, "https://[2001:db8:0::1]/", ""},
      {{{"https_proxy", p}, {"no_proxy", "[2001:db8::1]:443"}}, "https://[2001:db8::1]/", ""},
      {{{"https_proxy", p}, {"no_proxy", "[2001:db8::1]:80"}}, "https://[2001:db8::1]/", "proxy.lan:3128"},
      // The lower-case list wins; the upper-case one counts when it is absent.
      {{{"https_proxy", p}, {"NO_PROXY", "example.com"}}, "https://example.com/", ""},
      {{{"https_proxy", p}, {"no_proxy", "other.org"}, {"NO_PROXY", "example.com"}}, "https://example.com/",
       "proxy.lan:3128"},
      // Settings that are not an http:// proxy, never shown with a password.
      {{{"https_proxy", "socks5://proxy.lan:1080"}}, "https://example.com/",
       "error: invalid proxy URL \"socks5://proxy.lan:1080\" in https_proxy"},
      {{{"HTTPS_PROXY", "https://u:secret@proxy.lan"}}, "https://example.com/",
       "error: \"https://u:xxxxx@proxy.lan\" in HTTPS_PROXY"},
      {{{"https_proxy", "u:secret@proxy.lan:3128"}}, "https://example.com/", "error: invalid proxy URL in https_proxy"},
      {{{"http_proxy", "http://"}}, "http://example.com/", "error: in http_proxy"},
      {{{"https_proxy", "http://proxy.lan/path"}}, "https://example.com/", "error: in https_proxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + ::testing::PrintToString(c.env));
    auto target = ParseURL(c.url);
    ASSERT_TRUE(target.ok());
    auto got = ProxyFor(*target, EnvOf(c.env));
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(got.ok());
      EXPECT_THAT(got.error().Message(), HasSubstr(c.want.substr(7)));
      EXPECT_THAT(got.error().Message(), Not(HasSubstr("secret")));
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got ? (*got)->host + ":" + (*got)->EffectivePort() : "", c.want);
  }
}

// A proxy on loopback: one blocking thread that takes connections one at a
// time, records each request head, and answers as told: a 2xx answer to a
// CONNECT opens a tunnel to the named target and relays both ways until
// either side ends; any other request just gets the answer; with hold,
// nothing is answered until the client leaves.
class ConnectProxy {
 public:
  explicit ConnectProxy(std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n", bool hold = false)
      : answer_(std::move(answer)), hold_(hold) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { Serve(); });
  }
  ~ConnectProxy() {
    stopping_ = true;
    // Wakes the accept.
    boost::system::error_code ignored;
    tcp::socket s(io_);
    s.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> Heads() const {
    std::lock_guard l(mu_);
    return heads_;
  }
  // Waits (without a tight limit) until a head has come in.
  bool WaitForHead() const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::minutes(2), [this] { return !heads_.empty(); });
  }

 private:
  void Serve() {
    for (;;) {
      tcp::socket client(io_);
      boost::system::error_code ec;
      acceptor_.accept(client, ec);
      if (ec || stopping_) return;
      Handle(client);
    }
  }

  void Handle(tcp::socket& client) {
    boost::system::error_code ec;
    asio::streambuf buf;
    const size_t n = asio::read_until(client, buf, "\r\n\r\n", ec);
    if (ec) return;
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    {
      std::lock_guard l(mu_);
      heads_.push_back(head);
    }
    cv_.notify_all();
    if (hold_) {
      char c;
      client.read_some(asio::buffer(&c, 1), ec);  // returns when the client leaves
      return;
    }
    if (!head.starts_with("CONNECT ") || !answer_.starts_with("HTTP/1.1 2")) {
      asio::write(client, asio::buffer(answer_), ec);
      return;
    }
    // "CONNECT host:port HTTP/1.1"
    const std::string target = head.substr(8, head.find(' ', 8) - 8);
    const size_t colon = target.rfind(':');
    std::string host = target.substr(0, colon);
    if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
    tcp::socket upstream(io_);
    tcp::resolver resolver(io_);
    asio::connect(upstream, resolver.resolve(host, target.substr(colon + 1), ec), ec);
    if (ec) return;
    asio::write(client, asio::buffer(answer_), ec);
    auto relay = [](tcp::socket& from, tcp::socket& to) {
      std::array<char, 16384> b;
      boost::system::error_code e;
      for (;;) {
        const size_t got = from.read_some(asio::buffer(b), e);
        if (e || asio::write(to, asio::buffer(b.data(), got), e) != got || e) break;
      }
      to.shutdown(tcp::socket::shutdown_send, e);
    };
    std::thread back([&] { relay(upstream, client); });
    relay(client, upstream);
    back.join();
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  const std::string answer_;
  const bool hold_;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> heads_;
};

Options Trusting(const APIServer& api) {
  Options o;
  o.caPEM = ReadFileText(api.certs().ca_cert);
  o.timeout = std::chrono::minutes(1);
  return o;
}

devedge::HTTPResponse OK() {
  devedge::HTTPResponse r;
  r.status = 200;
  r.body = "ok";
  return r;
}

// The request reaches its host through the tunnel, the CONNECT head names
// the host with its port and carries the proxy's credentials (and only the
// proxy sees them).
TEST(Proxy, TunnelsToTheHost) {
  APIServer api([](const devedge::HTTPRequest&) { return OK(); });
  const std::string hostPort = "localhost:" + std::to_string(api.port());
  struct Case {
    std::string userinfo;
    std::string auth;  // the Proxy-Authorization line; empty: none
  };
  const Case cases[] = {
      {"", ""},
      {"us%40er:pa%3Ass@", "Proxy-Authorization: Basic dXNAZXI6cGE6c3M=\r\n"},  // us@er:pa:ss
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.userinfo);
    ConnectProxy proxy;
    Options o = Trusting(api);
    o.proxy = "http://" + c.userinfo + "127.0.0.1:" + std::to_string(proxy.port());
    auto got = Client(o).Do(Context::Background(), {"GET", "https://" + hostPort + "/m", {}, ""}, 16);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->body, "ok");
    auto heads = proxy.Heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_THAT(heads[0], StartsWith("CONNECT " + hostPort + " HTTP/1.1\r\n"));
    EXPECT_THAT(heads[0], HasSubstr("\r\nHost: " + hostPort + "\r\n"));
    if (c.auth.empty()) {
      EXPECT_THAT(heads[0], Not(HasSubstr("Proxy-Authorization")));
    } else {
      EXPECT_THAT(heads[0], HasSubstr("\r\n" + c.auth));
    }
    auto reqs = api.Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().target, "/m");
    EXPECT_EQ(reqs.back().Header("Proxy-Authorization"), "");
  }
}

// A plain http request goes to the proxy whole: the full URL (without its
// user information) as the target, the proxy's credentials beside it.
TEST(Proxy, SendsPlainHTTPWhole) {
  ConnectProxy proxy("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi");
  Options o;
  o.proxy = "http://us%40er:pa%3Ass@127.0.0.1:" + std::to_string(proxy.port());
  auto got = Client(o).Do(Context::Background(), {"GET", "http://a:b@example.invalid:8080/p?q=1", {}, ""}, 16);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->body, "hi");
  auto heads = proxy.Heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_THAT(heads[0], StartsWith("GET http://example.invalid:8080/p?q=1 HTTP/1.1\r\n"));
  EXPECT_THAT(heads[0], HasSubstr("\r\nHost: example.invalid:8080\r\n"));
  EXPECT_THAT(heads[0], HasSubstr("\r\nProxy-Authorization: Basic dXNAZXI6cGE6c3M=\r\n"));
  EXPECT_THAT(heads[0], HasSubstr("\r\nAuthorization: Basic YTpi\r\n"));  // a:b
}

// Through a tunnel, TLS still checks the name the URL gives, not the
// proxy's: the server's certificate names 127.0.0.1 (the proxy) but not
// 127.0.0.2 (the host).
TEST(Proxy, ChecksTheHostNotTheProxy) {
  APIServer api([](const devedge::HTTPRequest&) { return OK(); }, "127.0.0.2:0");
  ConnectProxy proxy;
  Options o = Trusting(api);
  o.proxy = "http://127.0.0.1:" + std::to_string(proxy.port());
  const std::string url = "https://127.0.0.2:" + std::to_string(api.port()) + "/";
  auto got = Client(o).Do(Context::Background(), {"GET", url, {}, ""}, 16);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(), HasSubstr("Get \"" + url + "\": tls handshake"));
  EXPECT_THAT(got.error().Message(), HasSubstr("IP address mismatch"));
  ASSERT_EQ(proxy.Heads().size(), 1u);
  EXPECT_THAT(proxy.Heads()[0], StartsWith("CONNECT 127.0.0.2:" + std::to_string(api.port()) + " HTTP/1.1\r\n"));
  EXPECT_TRUE(api.Requests().empty());
}

// A proxy that refuses the tunnel ends the call with its answer, never with
// its password; so does a proxy setting the client cannot use.
TEST(Proxy, RefusalEndsTheCall) {
  APIServer api([](const devedge::HTTPRequest&) { return OK(); });
  const std::string url = api.Base() + "/";
  struct Case {
    std::string answer;
    std::string want;
  };
  const Case cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
       "Content-Length: 5\r\n\r\nnope.",
       "Get \"" + url + "\": proxy answered \"407 Proxy Authentication Required\""},
      {"HTTP/1.1 403 Not for you\r\nContent-Length: 0\r\n\r\n", "proxy answered \"403 Not for you\""},
      {"HTTP/1.1 302 Found\r\nLocation: https://elsewhere/\r\n\r\n", "proxy answered \"302 Found\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    ConnectProxy proxy(c.answer);
    Options o = Trusting(api);
    o.proxy = "http://user:secret@127.0.0.1:" + std::to_string(proxy.port());
    auto got = Client(o).Do(Context::Background(), {"GET", url, {}, ""}, 16);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().Message(), HasSubstr(c.want));
    EXPECT_THAT(got.error().Message(), Not(HasSubstr("secret")));
    EXPECT_EQ(proxy.Heads().size(), 1u);
  }

  Options o = Trusting(api);
  o.proxy = "socks5://user:secret@127.0.0.1:1080";
  auto got = Client(o).Do(Context::Background(), {"GET", url, {}, ""}, 16);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(),
              HasSubstr("invalid proxy URL \"socks5://user:xxxxx@127.0.0.1:1080\" in the proxy option"));
  EXPECT_TRUE(api.Requests().empty());
}

// Cancelling while the proxy has not answered ends the call at once.
TEST(Proxy, CancellationCoversTheProxy) {
  APIServer api([](const devedge::HTTPRequest&) { return OK(); });
  ConnectProxy proxy("", /*hold=*/true);
  Options o = Trusting(api);
  o.proxy = "http://127.0.0.1:" + std::to_string(proxy.port());
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto canceller = std::async(std::launch::async, [&proxy, cancel = cancel] {
    proxy.WaitForHead();
    cancel();
  });
  auto got = Client(o).Do(ctx, {"GET", api.Base() + "/", {}, ""}, 16);
  canceller.get();
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(), HasSubstr("context canceled"));
  EXPECT_TRUE(api.Requests().empty());
}

}  // namespace
}  // namespace corvane::https
