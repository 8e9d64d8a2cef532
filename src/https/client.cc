#include "https/client.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdlib>
#include <memory>
#include <tuple>
#include <vector>

#include "core/io_error.h"
#include "core/quote.h"
#include "https/url.h"
#include "platform/trust_roots.h"

namespace corvane::https {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// The size of one body piece handed to a sink.
constexpr size_t kPieceSize = 16 * 1024;

// Ends a buffered body read once the caller's limit is passed; never leaves
// this file.
const Error kEnough = Error::New("https: body limit reached");

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// "Get", "Post": how failures name the request's method.
std::string MethodWord(std::string_view method) {
  std::string w;
  for (char c : method) w += w.empty() ? Upper(c) : Lower(c);
  return w;
}

int PercentValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && PercentValue(s[i + 1]) >= 0 && PercentValue(s[i + 2]) >= 0) {
      out += static_cast<char>(PercentValue(s[i + 1]) * 16 + PercentValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The Authorization value for a URL's user information, as user:password
// in a URL has always meant for HTTP.
std::string BasicAuth(std::string_view userinfo) {
  const size_t colon = userinfo.find(':');
  const std::string plain = PercentDecode(userinfo.substr(0, colon)) + ":" +
                            (colon == std::string_view::npos ? "" : PercentDecode(userinfo.substr(colon + 1)));
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return "Basic " + out;
}

// Adds every certificate of pem to store; the number added.
int AddCertificates(std::string_view pem, X509_STORE* store) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return 0;
  int n = 0;
  // PEM_read_bio_X509 skips blocks of other types on its way to the next
  // certificate, and fails at the end of the text.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (store == nullptr || X509_STORE_add_cert(store, cert) == 1) ++n;
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the text is reported as an error
  return n;
}

Result<std::unique_ptr<ssl::context>> NewTLSContext(const Options& o) {
  auto c = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX* h = c->native_handle();
  if (SSL_CTX_set_min_proto_version(h, TLS1_2_VERSION) != 1) return Error::New("tls: cannot require TLS 1.2");
  if (o.caPEM.empty()) {
    if (Error err = platform::LoadSystemRoots(h)) return err;
  } else if (AddCertificates(o.caPEM, SSL_CTX_get_cert_store(h)) == 0) {
    return Error::New("tls: no certificate in the trusted PEM text");
  }
  SSL_CTX_set_verify(h, SSL_VERIFY_PEER, nullptr);
  return c;
}

// The server name in SNI (for a host name) and the name or address the
// certificate must carry.
Error SetPeerName(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  if (!ec) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return Error::New("tls: cannot set the address to verify");
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return Error::New("tls: cannot set the server name");
  if (SSL_set1_host(ssl, host.c_str()) != 1) return Error::New("tls: cannot set the name to verify");
  return {};
}

std::string LowerString(std::string_view s) {
  std::string out;
  for (char c : s) out += Lower(c);
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<asio::ip::address> AddressOf(const std::string& host) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return a;
}

// localhost, 127.0.0.0/8 and ::1, the IPv4 ones also in their IPv6 form.
bool IsLoopbackHost(const std::string& host) {
  std::string h = LowerString(host);
  if (h.ends_with('.')) h.pop_back();
  if (h == "localhost") return true;
  const auto a = AddressOf(h);
  if (!a) return false;
  if (a->is_v6() && a->to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a->to_v6()).is_loopback();
  }
  return a->is_loopback();
}

// Whether one of the no_proxy list's entries names the target.
bool NoProxyMatches(std::string_view list, const URL& target) {
  std::string host = LowerString(target.host);
  if (host.ends_with('.')) host.pop_back();
  const std::string port = target.EffectivePort();
  const auto address = AddressOf(host);
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view entry = TrimBlanks(list.substr(0, comma));
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    if (entry == "*") return true;
    // "name", "name:port", "[v6]", "[v6]:port", or a bare IPv6 address.
    std::string_view name = entry;
    std::string_view entryPort;
    if (entry.starts_with('[')) {
      const size_t close = entry.find(']');
      if (close == std::string_view::npos) continue;
      name = entry.substr(1, close - 1);
      if (entry.size() > close + 1) {
        if (entry[close + 1] != ':') continue;
        entryPort = entry.substr(close + 2);
      }
    } else if (const size_t colon = entry.find(':');
               colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
      name = entry.substr(0, colon);
      entryPort = entry.substr(colon + 1);
    }
    if (!entryPort.empty() && entryPort != port) continue;
    std::string n = LowerString(name);
    while (n.starts_with('.')) n.erase(0, 1);
    if (n.ends_with('.')) n.pop_back();
    if (n.empty()) continue;
    if (address) {
      if (const auto a = AddressOf(n); a && *a == *address) return true;
      continue;
    }
    if (host == n || (host.size() > n.size() && host.ends_with(n) && host[host.size() - n.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

// host:port as a CONNECT request names its target, the port always given.
std::string Authority(const URL& u) {
  const std::string h = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  return h + ":" + u.EffectivePort();
}

Response HeadOf(const http::response<http::buffer_body>& m, std::optional<uint64_t> length) {
  Response r;
  r.status = static_cast<int>(m.result_int());
  r.reason = std::string(m.reason());
  for (const auto& f : m) r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  r.contentLength = length;
  return r;
}

// Why a call was cut short from outside its own I/O.
enum class Abort { kNone, kTimeout, kCancel };

// One call's I/O, on a private io_context run by the calling thread.
struct Call {
  Call(const Context& c, const Options& o, const BodySink& s) : ctx(c), opts(o), sink(s) {}

  const Context& ctx;
  const Options& opts;
  const BodySink& sink;
  asio::io_context io{1};
  tcp::resolver resolver{io};
  tcp::socket socket{io};
  asio::steady_timer deadline{io};
  std::unique_ptr<ssl::context> tls;
  Abort abort = Abort::kNone;
  // The request under way, for failure texts.
  std::string method;
  std::string url;

  // On the io_context's thread only.
  void Stop(Abort why) {
    if (abort != Abort::kNone) return;
    abort = why;
    resolver.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  // A failure below HTTP, as the caller sees it: `Get "url": cause`, where an
  // abort from outside names itself instead of the I/O error it caused.
  Error Transport(Error cause) const {
    if (abort == Abort::kTimeout) cause = Errorf("timed out after {}", FormatDuration(opts.timeout));
    if (abort == Abort::kCancel) cause = ctx.Cause();
    return Errorf("{} {}: {}", MethodWord(method), Quote(RedactURL(url)), cause);
  }
};

// What one request of a call ended with.
struct HopResult {
  HopResult(Error e = {}, std::optional<URL> n = std::nullopt, int s = 0)
      : err(std::move(e)), next(std::move(n)), status(s) {}
  Error err;
  std::optional<URL> next;  // a redirect to follow
  int status = 0;           // the redirect's
};

// Sends the request on an open stream and reads the answer: a redirect the
// hook follows comes back as the next URL; the final answer goes to the sink.
template <typename Stream>
asio::awaitable<HopResult> Exchange(Call& call, Stream& stream, const URL& u, const Request& req, int requests,
                                    const URL* plainProxy) {
  http::request<http::string_body> rq;
  rq.method_string(req.method);
  // A proxy forwarding plain http needs the whole URL (never its user
  // information, which goes in Authorization).
  rq.target(plainProxy != nullptr ? u.scheme + "://" + u.HostHeader() + u.Target() : u.Target());
  rq.version(11);
  rq.set(http::field::host, u.HostHeader());
  if (plainProxy != nullptr && plainProxy->hasUserinfo) {
    rq.set(http::field::proxy_authorization, BasicAuth(plainProxy->userinfo));
  }
  if (!call.opts.userAgent.empty()) rq.set(http::field::user_agent, call.opts.userAgent);
  if (u.hasUserinfo) rq.set(http::field::authorization, BasicAuth(u.userinfo));
  for (const auto& h : req.headers) rq.set(h.name, h.value);
  if (req.method != "GET" && req.method != "HEAD") {
    rq.body() = req.body;
    rq.prepare_payload();
  }
  if (auto [ec, n] = co_await http::async_write(stream, rq, kUseTuple); ec || call.abort != Abort::kNone) {
    co_return HopResult{call.Transport(FromErrorCode(ec, "write request"))};
  }

  boost::beast::flat_buffer buf;
  http::response_parser<http::buffer_body> p;
  p.body_limit(boost::none);  // the sink bounds the body
  if (auto [ec, n] = co_await http::async_read_header(stream, buf, p, kUseTuple); ec || call.abort != Abort::kNone) {
    co_return HopResult{call.Transport(FromErrorCode(ec, "read answer"))};
  }
  const auto length = p.content_length();
  const Response head = HeadOf(p.get(), length ? std::optional<uint64_t>(*length) : std::nullopt);

  if (IsRedirect(head.status) && call.opts.redirect) {
    const std::string location = head.HeaderValue("Location");
    if (!location.empty()) {
      auto target = ResolveReference(u, location);
      if (!target.ok()) {
        co_return HopResult{call.Transport(Errorf("failed to parse Location header {}: {}", Quote(location),
                                                  target.error()))};
      }
      const std::string to = target->String();
      auto follow = call.opts.redirect(Redirect{head, to, requests});
      if (!follow.ok()) co_return HopResult{follow.error()};
      if (*follow) co_return HopResult{{}, std::move(*target), head.status};
    }
  }

  if (Error err = call.sink.head(head)) co_return HopResult{err};
  std::vector<char> piece(kPieceSize);
  while (!p.is_done()) {
    p.get().body().data = piece.data();
    p.get().body().size = piece.size();
    auto [ec, n] = co_await http::async_read(stream, buf, p, kUseTuple);
    if (ec == http::error::need_buffer) ec = {};
    // A body that runs to the end of the connection may end without TLS's
    // closing message; its end is then the end of the connection.
    if (ec == ssl::error::stream_truncated && p.need_eof()) p.put_eof(ec);
    const size_t got = piece.size() - p.get().body().size;
    if (got > 0 && call.abort == Abort::kNone) {
      if (Error err = call.sink.piece(std::string_view(piece.data(), got))) co_return HopResult{err};
    }
    if (ec || call.abort != Abort::kNone) co_return HopResult{call.Transport(FromErrorCode(ec))};
  }
  co_return HopResult{};
}

// Asks the proxy the socket is connected to for a tunnel to target; once it
// agrees, the socket carries target's bytes as they are.
asio::awaitable<Error> Tunnel(Call& call, const URL& proxy, const URL& target) {
  const std::string authority = Authority(target);
  http::request<http::empty_body> rq{http::verb::connect, authority, 11};
  rq.set(http::field::host, authority);
  if (!call.opts.userAgent.empty()) rq.set(http::field::user_agent, call.opts.userAgent);
  if (proxy.hasUserinfo) rq.set(http::field::proxy_authorization, BasicAuth(proxy.userinfo));
  if (auto [ec, n] = co_await http::async_write(call.socket, rq, kUseTuple); ec || call.abort != Abort::kNone) {
    co_return FromErrorCode(ec, "proxyconnect tcp: write CONNECT");
  }
  boost::beast::flat_buffer buf;
  http::response_parser<http::empty_body> p;
  // Only the head is read: an answer other than 2xx ends the call anyway,
  // and a 2xx answer to CONNECT has no body whatever its head says.
  if (auto [ec, n] = co_await http::async_read_header(call.socket, buf, p, kUseTuple);
      ec || call.abort != Abort::kNone) {
    co_return FromErrorCode(ec, "proxyconnect tcp: read the proxy's answer");
  }
  const int status = static_cast<int>(p.get().result_int());
  if (status < 200 || status > 299) {
    Response r;
    r.status = status;
    r.reason = std::string(p.get().reason());
    co_return Errorf("proxy answered {}", Quote(r.StatusText()));
  }
  // The host speaks only after the TLS hello: anything here came from the
  // proxy and would corrupt the handshake.
  if (buf.size() != 0) co_return Error::New("proxyconnect tcp: the proxy sent data after its answer");
  co_return Error{};
}

// The proxy a request to u goes through: the options' own, else the
// environment's.
Result<std::optional<URL>> ProxyOf(const Options& o, const URL& u) {
  if (!o.proxy) return ProxyFor(u, ProcessEnvironment());
  if (o.proxy->empty()) return std::optional<URL>();
  auto p = ParseProxy(*o.proxy, "the proxy option");
  if (!p.ok()) return p.error();
  return std::optional<URL>(std::move(*p));
}

asio::awaitable<Error> Run(Call& call, Request req, URL u) {
  for (int requests = 0;;) {
    call.method = req.method;
    call.url = u.String();
    if (u.scheme != "https" && u.scheme != "http") {
      co_return call.Transport(Errorf("unsupported protocol scheme {}", Quote(u.scheme)));
    }
    if (u.host.empty()) co_return call.Transport(Error::New("no host in request URL"));

    auto proxy = ProxyOf(call.opts, u);
    if (!proxy.ok()) co_return call.Transport(proxy.error());
    // The connection goes to the proxy when there is one.
    const URL& dial = *proxy ? **proxy : u;
    const std::string via = *proxy ? "proxyconnect tcp: " : "";

    auto [rec, endpoints] = co_await call.resolver.async_resolve(dial.host, dial.EffectivePort(), kUseTuple);
    if (rec || call.abort != Abort::kNone) {
      co_return call.Transport(FromErrorCode(rec, via + "dial tcp: lookup " + dial.host));
    }
    // Each address in turn, by hand: a range connect would go on to the next
    // address after Stop closed the socket.
    boost::system::error_code cec = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
      boost::system::error_code ignored;
      call.socket.close(ignored);
      std::tie(cec) = co_await call.socket.async_connect(entry.endpoint(), kUseTuple);
      if (!cec || call.abort != Abort::kNone) break;
    }
    if (cec || call.abort != Abort::kNone) {
      co_return call.Transport(FromErrorCode(cec, via + "dial tcp " + dial.HostHeader()));
    }
    ++requests;
    if (*proxy && u.scheme == "https") {
      if (Error err = co_await Tunnel(call, **proxy, u)) co_return call.Transport(err);
    }

    HopResult hop;
    if (u.scheme == "https") {
      if (!call.tls) {
        auto tls = NewTLSContext(call.opts);
        if (!tls.ok()) co_return call.Transport(tls.error());
        call.tls = std::move(*tls);
      }
      ssl::stream<tcp::socket&> stream(call.socket, *call.tls);
      if (Error err = SetPeerName(stream.native_handle(), u.host)) co_return call.Transport(err);
      auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, kUseTuple);
      if (hec || call.abort != Abort::kNone) {
        const long verify = SSL_get_verify_result(stream.native_handle());
        Error cause = verify != X509_V_OK
                          ? Errorf("tls handshake (OpenSSL): certificate verify failed: {}: {}",
                                   X509_verify_cert_error_string(verify), FromErrorCode(hec))
                          : Errorf("tls handshake (OpenSSL): {}", FromErrorCode(hec));
        co_return call.Transport(cause);
      }
      hop = co_await Exchange(call, stream, u, req, requests, nullptr);
    } else {
      hop = co_await Exchange(call, call.socket, u, req, requests, *proxy ? &**proxy : nullptr);
    }
    // One connection per request: nothing is kept open between calls.
    boost::system::error_code ignored;
    call.socket.close(ignored);
    if (hop.err || !hop.next) co_return hop.err;
    // A redirect that is not a 307 or 308 turns a request with a body into
    // a GET without one.
    u = std::move(*hop.next);
    if (hop.status != 307 && hop.status != 308 && req.method != "GET" && req.method != "HEAD") {
      req.method = "GET";
      req.body.clear();
    }
  }
}

}  // namespace

bool IsRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

std::string Response::HeaderValue(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return {};
}

std::string Response::StatusText() const {
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + reason;
}

int CountCertificates(std::string_view pem) { return AddCertificates(pem, nullptr); }

Getenv ProcessEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

Result<URL> ParseProxy(std::string_view value, std::string_view from) {
  auto u = ParseURL(value);
  // Only a URL can be shown with its password masked; other text may hold
  // one anywhere, so it is not shown at all.
  const std::string shown = u.ok() ? " " + Quote(RedactURL(value)) : "";
  const Error bad = Errorf("invalid proxy URL{} in {} (want http://host[:port])", shown, from);
  if (!u.ok() || u->scheme != "http" || u->host.empty() || u->hasQuery || (!u->path.empty() && u->path != "/")) {
    return bad;
  }
  return std::move(*u);
}

Result<std::optional<URL>> ProxyFor(const URL& target, const Getenv& env) {
  if (IsLoopbackHost(target.host)) return std::optional<URL>();
  auto get = [&env](std::string_view name) {
    auto v = env(name);
    return v && !v->empty() ? v : std::nullopt;
  };
  std::string_view from;
  std::optional<std::string> value;
  if (target.scheme == "https") {
    from = "https_proxy";
    value = get(from);
    if (!value) {
      from = "HTTPS_PROXY";
      value = get(from);
    }
  } else if (target.scheme == "http") {
    from = "http_proxy";
    value = get(from);
  }
  if (!value) return std::optional<URL>();
  auto except = get("no_proxy");
  if (!except) except = get("NO_PROXY");
  if (except && NoProxyMatches(*except, target)) return std::optional<URL>();
  auto p = ParseProxy(*value, from);
  if (!p.ok()) return p.error();
  return std::optional<URL>(std::move(*p));
}

Error Client::Stream(const Context& ctx, const Request& req, const BodySink& sink) const {
  auto fail = [&req](const Error& cause) {
    return Errorf("{} {}: {}", MethodWord(req.method), Quote(RedactURL(req.url)), cause);
  };
  auto u = ParseURL(req.url);
  if (!u.ok()) return fail(u.error());
  if (ctx.Done()) return fail(ctx.Cause());

  auto call = std::make_shared<Call>(ctx, opts_, sink);
  // The context may end on any thread; the call's objects are touched only
  // on its own, and only while the call lives.
  auto reg = ctx.OnCancel([weak = std::weak_ptr<Call>(call)] {
    if (auto c = weak.lock()) {
      asio::post(c->io, [weak] {
        if (auto c = weak.lock()) c->Stop(Abort::kCancel);
      });
    }
  });
  call->deadline.expires_after(opts_.timeout);
  call->deadline.async_wait([c = call.get()](boost::system::error_code ec) {
    if (!ec) c->Stop(Abort::kTimeout);
  });
  std::optional<Error> result;
  asio::co_spawn(call->io, Run(*call, req, std::move(*u)), [&](std::exception_ptr e, Error err) {
    result = e ? fail(Error::New("internal failure")) : std::move(err);
    call->deadline.cancel();
  });
  call->io.run();
  reg.Reset();
  return result.value_or(fail(Error::New("internal failure")));
}

Result<Response> Client::Do(const Context& ctx, const Request& req, size_t maxBody) const {
  Response out;
  BodySink sink{
      [&out](const Response& head) {
        out = head;
        return Error{};
      },
      [&out, maxBody](std::string_view piece) {
        const size_t room = maxBody - out.body.size();
        if (piece.size() > room) {
          // Keep what fits and stop reading: the rest is never wanted, and a
          // peer sending without end must not keep us busy.
          out.body.append(piece.substr(0, room));
          out.truncated = true;
          return kEnough;
        }
        out.body.append(piece);
        return Error{};
      },
  };
  if (Error err = Stream(ctx, req, sink); err && !(out.truncated && err == kEnough)) return err;
  return out;
}

}  // namespace corvane::https
