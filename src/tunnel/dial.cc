#include "tunnel/dial.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>

#include "core/io_error.h"
#include "platform/tcp_keepalive.h"
#include "tunnel/gather_socket.h"

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace corvane::tunnel {

namespace {

// TCP keep-alive: first probe and interval every 30 s.
constexpr Duration kKeepAlive = std::chrono::seconds(30);

Error TlsSetupError(std::string_view what) { return Errorf("tls: {}", what); }

Result<std::shared_ptr<ssl::context>> NewContext(const DialConfig& cfg) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* h = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(h, TLS1_3_VERSION) != 1) return TlsSetupError("cannot require TLS 1.3");
  if (cfg.InsecureSkipVerify) {
    ctx->set_verify_mode(ssl::verify_none);
    return ctx;
  }
  // Only the pinned certificates: the system's are not consulted. Any pinned
  // certificate ends the chain, so pinning an intermediate CA is enough; the
  // store holds nothing else that could stand in as an anchor.
  X509_STORE* store = SSL_CTX_get_cert_store(h);
  if (cfg.RootCAs) {
    for (const auto& c : cfg.RootCAs->certs()) X509_STORE_add_cert(store, c.get());
  }
  if (X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN) != 1) {
    return TlsSetupError("cannot trust a pinned intermediate");
  }
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

Error ConfigureSSL(SSL* ssl, const std::string& name, bool insecure) {
  static const unsigned char kProtos[] = {6, 'p', 't', 'u', 'n', '/', '1'};
  static_assert(sizeof kProtos == 1 + kALPNProtocol.size());
  if (SSL_set_alpn_protos(ssl, kProtos, sizeof kProtos) != 0) return TlsSetupError("cannot offer ALPN");
  boost::system::error_code ec;
  asio::ip::make_address(name, ec);
  bool is_ip = !ec;
  // The name goes in the server-name extension only when it is a host name.
  if (!is_ip && !name.empty() && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    return TlsSetupError("cannot set the server name");
  }
  if (insecure) return {};
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) return TlsSetupError("cannot set the IP to verify");
  } else if (SSL_set1_host(ssl, name.c_str()) != 1) {
    return TlsSetupError("cannot set the name to verify");
  }
  return {};
}

// Runs resolve as a task of its own whose state outlives this wait, so a
// cancelled caller returns at once while a lookup that cannot be interrupted
// (the system resolver's) finishes in the background and its answer is
// dropped.
asio::awaitable<Result<std::vector<tcp::endpoint>>> Lookup(EdgeResolver resolve, std::string host, std::string port) {
  auto ex = co_await asio::this_coro::executor;
  struct State {
    explicit State(const asio::any_io_executor& ex) : done(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer done;
    std::optional<Result<std::vector<tcp::endpoint>>> answer;
  };
  auto st = std::make_shared<State>(ex);
  asio::co_spawn(
      ex,
      [st, resolve = std::move(resolve), host, port]() -> asio::awaitable<void> {
        auto r = co_await resolve(host, port);
        st->answer.emplace(std::move(r));
        st->done.cancel();
      },
      asio::detached);
  if (!st->answer) {
    boost::system::error_code ignored;
    co_await st->done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (!st->answer) co_return FromErrorCode(asio::error::operation_aborted);
  co_return std::move(*st->answer);
}

asio::awaitable<Result<std::unique_ptr<mux::Conn>>> Dial(DialConfig cfg) {
  // 1. Host and port.
  auto hp = SplitHostPort(cfg.Server);
  if (!hp.ok()) co_return hp.error();
  auto [host, port] = *hp;

  // 2. TCP with keep-alive.
  auto ex = co_await asio::this_coro::executor;
  // Named, not a conditional temporary: g++ 12 copies such a temporary into a
  // coroutine argument bitwise.
  EdgeResolver resolve = cfg.Resolve;
  if (!resolve) resolve = SystemResolveEdge;
  auto endpoints = co_await Lookup(std::move(resolve), host, port);
  if (!endpoints.ok()) co_return Wrap(endpoints.error(), "dial tcp: lookup " + host);
  if (endpoints->empty()) co_return FromErrorCode(asio::error::host_not_found, "dial tcp: lookup " + host);
  tcp::socket sock(ex);
  auto [cec, ep] = co_await asio::async_connect(sock, *endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return FromErrorCode(cec, "dial tcp " + cfg.Server);
  platform::SetKeepAlive(sock, kKeepAlive, kKeepAlive);
  // Small control and stream-header frames go out at once: with Nagle's
  // algorithm a reply written behind an unacknowledged frame waits for the
  // peer's delayed ACK (tens of milliseconds per stream set-up).
  boost::system::error_code nodelay_ec;
  sock.set_option(tcp::no_delay(true), nodelay_ec);

  // Then TLS.
  auto ctx = NewContext(cfg);
  if (!ctx.ok()) co_return ctx.error();
  TlsStream tls(GatherSocket(std::move(sock)), **ctx);
  std::string name = cfg.ServerName.empty() ? host : cfg.ServerName;
  if (Error err = ConfigureSSL(tls.native_handle(), name, cfg.InsecureSkipVerify)) co_return err;
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) {
    long verify = SSL_get_verify_result(tls.native_handle());
    if (verify != X509_V_OK) {
      co_return Errorf("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verify));
    }
    co_return FromErrorCode(hec, "tls handshake");
  }
  co_return std::unique_ptr<mux::Conn>(std::make_unique<TlsConn>(std::move(tls), std::move(*ctx)));
}

}  // namespace

asio::awaitable<Result<std::vector<tcp::endpoint>>> SystemResolveEdge(std::string host, std::string port) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return FromErrorCode(ec);
  std::vector<tcp::endpoint> out;
  for (const auto& entry : results) out.push_back(entry.endpoint());
  co_return out;
}

Error CertPool::AppendPEM(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return Error::New("tls: cannot read PEM");
  size_t before = certs_.size();
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs_.emplace_back(x, X509_free);
  if (certs_.size() == before) return Error::New("tls: no certificate found in PEM data");
  return {};
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [hp](std::string_view why) { return Errorf("address {}: {}", hp, why); };
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    if (end + 1 != colon) return fail(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = hp.substr(1, end - 1);
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' or ']' in address");
  std::string_view port = hp.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' or ']' in address");
  return std::pair{std::string(host), std::string(port)};
}

asio::awaitable<Result<std::unique_ptr<mux::Conn>>> DialTLS(const Context& ctx, const DialConfig& cfg) {
  co_return co_await WithContext(ctx, Dial(cfg));
}

}  // namespace corvane::tunnel
