// The HTTPS client that pairing and updates share: HTTP/1.1 on Boost.Beast
// over Asio and OpenSSL. One exchange at a time per call, a fresh connection
// each, so nothing stays open or resident between calls.
//
// TLS is 1.2 or later, the peer's certificate and host name are always
// checked (the name also goes in SNI), against the system's roots or only
// the certificates of a given PEM text. The whole exchange, redirects
// included, has one time limit; cancelling the caller's context ends it at
// once. Environment proxy settings are not used: every request goes straight
// to its host.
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
};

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
