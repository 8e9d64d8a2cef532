/*
 * Answers one HTTP request per TLS connection. Listen loads the certificate and binds; only then
 * can Run start the accept loop, which goes on until Run closes the acceptor. Each accepted socket
 * gets a coroutine of its own that races the exchange (handshake, head, body, handler, reply)
 * against a timer. Malformed or oversized requests are answered without calling the handler.
 * Connection coroutines share ownership of the server's state, so they may outlive the HTTPSServer
 * object, but not the io_context, which is held by reference.
 */
#include "devedge/https.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cctype>

#include "core/json_writer.h"
#include "devedge/listen.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace corvane::devedge {

namespace {

// Makes each operation yield a tuple that starts with its error code instead of throwing, which
// the structured bindings below rely on.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// The request line and headers of a pairing request are a few hundred bytes.
constexpr size_t kMaxHead = 16 * 1024;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string_view Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// The request line and headers (without the blank line) into req; false for
// anything that is not an HTTP/1.x request.
bool ParseHead(std::string_view head, HTTPRequest& req) {
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // With "GET / HTTP/1.1", sp1 is 3 and sp2 is 5, so the target is the one character between them.
  // A line with a single space gives sp1 == sp2 and is refused.
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1 || !line.substr(sp2 + 1).starts_with("HTTP/1.")) return false;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  // eol marks the end of the line just handled. The last header has no line break after it, so eol
  // becomes npos there, substr takes the rest and the loop ends.
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view h = head.substr(0, eol);
    if (h.empty()) continue;
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) return false;
    req.headers.emplace_back(std::string(Trim(h.substr(0, colon))), std::string(Trim(h.substr(colon + 1))));
  }
  return true;
}

std::string Render(const HTTPResponse& r) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(Reason(r.status)) + "\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
  out += r.body;
  return out;
}

}  // namespace

// A missing header and an empty one look the same to the caller, so Exchange treats an empty
// Content-Length as no body.
std::string HTTPRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

HTTPResponse JSONError(int status, std::string_view code, std::string_view message) {
  JsonWriter w(JsonWriter::Style::kCompact);
  w.BeginObject();
  w.Field("error", code);
  w.Field("message", message);
  w.EndObject();
  return {status, {{"Content-Type", "application/json"}}, w.Finish()};
}

struct HTTPSServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, HTTPSOptions o, Handler h)
      : io(io), opts(std::move(o)), handler(std::move(h)), tls(asio::ssl::context::tls_server), acceptor(io) {}

  asio::io_context& io;
  HTTPSOptions opts;
  Handler handler;
  asio::ssl::context tls;
  tcp::acceptor acceptor;

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kAwait);
      // Run ends this loop by closing the acceptor, which makes the pending accept fail.
      if (ec) co_return;
      asio::co_spawn(io, Serve(shared_from_this(), std::move(sock)), asio::detached);
    }
  }

  static asio::awaitable<void> Serve(std::shared_ptr<Impl> self, tcp::socket sock) {
    asio::steady_timer limit(self->io, self->opts.timeout);
    // Whichever side finishes first cancels the other, so the limit covers the handshake, a slow
    // body and the closing shutdown alike. self sits in the coroutine frame and keeps Impl alive
    // meanwhile.
    co_await (self->Exchange(std::move(sock)) || limit.async_wait(kAwait));
  }

  asio::awaitable<void> Exchange(tcp::socket sock) {
    HTTPRequest req;
    boost::system::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    if (!ec) req.peer = ep.address().to_string();
    asio::ssl::stream<tcp::socket> stream(std::move(sock), tls);
    if (std::get<0>(co_await stream.async_handshake(asio::ssl::stream_base::server, kAwait))) co_return;

    std::string buf;
    auto [rec, n] = co_await asio::async_read_until(stream, asio::dynamic_buffer(buf, kMaxHead), "\r\n\r\n", kAwait);
    HTTPResponse resp;
    // n counts through the blank line, so n - 4 leaves out the final "\r\n\r\n". A failed read,
    // including a head over kMaxHead, gives n = 0; testing rec first keeps the subtraction from
    // wrapping.
    if (rec || !ParseHead(std::string_view(buf).substr(0, n - 4), req)) {
      resp = JSONError(400, "bad_request", "not an HTTP/1.1 request");
    } else if (!req.Header("Transfer-Encoding").empty()) {
      resp = JSONError(400, "bad_request", "send the body with a Content-Length");
    } else {
      const std::string len = req.Header("Content-Length");
      size_t want = 0;
      // At most nine digits keeps the value at 999999999 or below, so stoul cannot overflow, and
      // digits alone rule out a sign.
      bool ok = len.empty() || (len.size() <= 9 && std::all_of(len.begin(), len.end(), ::isdigit));
      if (ok && !len.empty()) want = std::stoul(len);
      if (!ok) {
        resp = JSONError(400, "bad_request", "bad Content-Length");
      } else if (want > opts.max_body) {
        resp = JSONError(413, "too_large", "the request body is too large");
      } else {
        // The head read may have taken in part of the body. With a Content-Length of 50 and 30
        // bytes already in buf, have is 30 and the read below fetches the other 20.
        req.body = buf.substr(n);
        if (req.body.size() < want) {
          size_t have = req.body.size();
          req.body.resize(want);
          auto [bec, bn] =
              co_await asio::async_read(stream, asio::buffer(req.body.data() + have, want - have), kAwait);
          if (bec) co_return;
        }
        // Drops bytes past the stated length; the connection serves no second request that could
        // use them.
        req.body.resize(want);
        resp = handler(req);
      }
    }
    const std::string out = Render(resp);
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(out), kAwait);
    if (!wec) co_await stream.async_shutdown(kAwait);
  }
};

HTTPSServer::HTTPSServer(asio::io_context& io, HTTPSOptions o, Handler h)
    : impl_(std::make_shared<Impl>(io, std::move(o), std::move(h))) {}
HTTPSServer::~HTTPSServer() = default;

Error HTTPSServer::Listen() {
  Impl& m = *impl_;
  SSL_CTX_set_min_proto_version(m.tls.native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  m.tls.use_certificate_chain_file(m.opts.cert_file, ec);
  if (ec) return Errorf("devedge: certificate {}: {}", m.opts.cert_file, ec.message());
  m.tls.use_private_key_file(m.opts.key_file, asio::ssl::context::pem, ec);
  if (ec) return Errorf("devedge: key {}: {}", m.opts.key_file, ec.message());
  auto ep = ParseHostPort(m.opts.listen);
  if (!ep.ok()) return ep.error();
  // Binding comes last, so a bad certificate or key fails before the port is open.
  return Bind(m.acceptor, *ep, m.opts.listen);
}

uint16_t HTTPSServer::port() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

asio::awaitable<void> HTTPSServer::Run(Context ctx) {
  auto self = impl_;
  asio::co_spawn(self->io, self->Accept(), asio::detached);
  co_await ctx.Wait();
  boost::system::error_code ec;
  // Stops new connections only; those already accepted finish or run into their own time limit.
  self->acceptor.close(ec);
}

}  // namespace corvane::devedge
