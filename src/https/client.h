// The HTTPS client that pairing and updates share: HTTP/1.1 on Boost.Beast
// over Asio and OpenSSL. One exchange at a time per call, a fresh connection
// each, so nothing stays open or resident between calls.
//
// TLS is 1.2 or later, the peer's certificate and host name are always
// checked (the name also goes in SNI), against the system's roots or only
// the certificates of a given PEM text. The whole exchange, redirects
// included, has one time limit; cancelling the caller's context ends it at
// once.
//
// A proxy is used as the environment names it (https_proxy or HTTPS_PROXY
// for https, http_proxy for http, no_proxy or NO_PROXY for the exceptions),
// unless the options name one instead; loopback hosts always go direct under
// the environment's settings. An https request reaches its host through a
// CONNECT tunnel, and TLS then runs end to end with the host, checked against
// the host's name, never the proxy's. A plain http request is sent to the
// proxy with the whole URL as its target.
//
// Calls block the calling thread (each runs a private io_context), so they
// belong on a thread that may wait, never on an event loop's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/result.h"
#include "https/url.h"

namespace corvane::https {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;  // sent with a Content-Length when the method is not GET
};

// An answer's head, and its body when the call buffers it.
struct Response {
  int status = 0;
  std::string reason;  // as the server sent it; may be empty
  std::vector<Header> headers;
  std::optional<uint64_t> contentLength;  // none: not declared
  std::string body;
  bool truncated = false;  // the body went on past the caller's limit and was cut

  // The first value of the named header (any letter case); empty when absent.
  std::string HeaderValue(std::string_view name) const;
  // "404 Not Found"; the code alone when the server gave no reason.
  std::string StatusText() const;
};

// Only these answers send the client elsewhere; a 300 or a 304 with a
// Location header is an answer like any other.
bool IsRedirect(int status);

// What a redirect hook sees: the answer, where it points (resolved against
// the URL that gave it) and how many requests this call has made so far.
struct Redirect {
  const Response& answer;
  const std::string& target;
  int requests;
};

// Sees every redirect before anything more is sent: true follows it, false
// returns the redirect as the answer, an error ends the call with that error
// as it is.
using RedirectHook = std::function<Result<bool>(const Redirect&)>;

// Receives the final answer of a streamed call: the head once, then the
// body in pieces as they arrive. An error from either ends the call and is
// returned as it is.
struct BodySink {
  std::function<Error(const Response& head)> head;
  std::function<Error(std::string_view piece)> piece;
};

struct Options {
  std::string caPEM;  // empty: the system's roots
  Duration timeout = std::chrono::minutes(1);
  std::string userAgent;  // empty: no User-Agent header unless the request has one
  RedirectHook redirect;  // none: redirects are never followed
  // The proxy for every request, "http://[user:password@]host[:port]", even
  // for loopback hosts; empty: none at all. Unset: the environment's.
  std::optional<std::string> proxy;
};

// Reads one environment variable; none when it is unset.
using Getenv = std::function<std::optional<std::string>(std::string_view name)>;
// The process's own environment.
Getenv ProcessEnvironment();

// The proxy a request to target goes through under env's settings; none:
// straight to the host. An https target takes https_proxy, else HTTPS_PROXY;
// an http target takes http_proxy only (the upper-case name can be set from
// outside by a request header where a program runs as a CGI script). An
// empty variable counts as unset. no_proxy (else NO_PROXY) lists the hosts
// that go direct, separated by commas: "*" for every host, a name for itself
// and its subdomains (a leading dot changes nothing), an IP address for that
// address only, each with an optional ":port" that must then match too.
// Loopback hosts (localhost, 127.0.0.0/8, ::1) always go direct. A proxy
// that is not an http:// URL with a host is an error naming its variable.
Result<std::optional<URL>> ProxyFor(const URL& target, const Getenv& env);

// A proxy setting as a URL: "http://[user:password@]host[:port]", the port
// 80 when absent; from names where the setting came from, for the error.
Result<URL> ParseProxy(std::string_view value, std::string_view from);

// The number of PEM certificates in text; blocks of other types are skipped.
int CountCertificates(std::string_view pem);

class Client {
 public:
  explicit Client(Options o) : opts_(std::move(o)) {}

  // One exchange, with the body read into the response (at most maxBody
  // bytes; a longer body is cut and marked truncated, which is not a
  // failure).
  Result<Response> Do(const Context& ctx, const Request& req, size_t maxBody) const;
  // One exchange whose final answer goes to sink as it arrives.
  Error Stream(const Context& ctx, const Request& req, const BodySink& sink) const;

  const Options& options() const { return opts_; }

  // Transport failures read as a Go client's do: `Get "url": cause` with the
  // method's capitalised name and the URL (its password masked); the time
  // limit as "timed out after 30s", a cancellation as the context's cause.
 private:
  Options opts_;
};

}  // namespace corvane::https
