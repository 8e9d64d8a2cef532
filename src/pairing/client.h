// The HTTPS client of the pairing API, on the shared HTTPS client: one POST
// at a time, a time limit for the whole exchange, certificate checks always
// on, TLS 1.2 or later, and redirects handed back as answers instead of
// followed (a pairing code must never be sent on to where a redirect points).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/result.h"
#include "https/client.h"

namespace corvane::pairing {

// The time limit of one exchange: connecting, sending, and reading the answer.
inline constexpr Duration kAPITimeout = std::chrono::seconds(30);

// How the client reaches the API. The default is the system's trusted roots;
// the API is reached through the proxy the environment names, if any, except
// on loopback, which is always reached directly.
struct Transport {
  // PEM certificates trusted instead of the system roots (development); empty:
  // the system roots.
  std::string rootCAs;
};

using https::CountCertificates;

// An answer, whatever its status.
struct HTTPResponse {
  int status = 0;
  std::string body;        // at most the limit the caller gave
  bool truncated = false;  // the body went on past that limit and was cut
  std::string retryAfter;  // the Retry-After header as sent; empty when absent
};

class APIClient {
 public:
  explicit APIClient(Transport transport = {}, Duration timeout = kAPITimeout)
      : transport_(std::move(transport)), timeout_(timeout) {}

  // POSTs body to url with the given header lines ("Name: value"). A failure
  // to connect, send or receive (the time limit and ctx's cancellation
  // included) is an error "Post %q: <cause>"; any HTTP answer, a redirect
  // included, is a response. At most maxBody bytes of the body are read.
  Result<HTTPResponse> Post(const Context& ctx, const std::string& url, const std::vector<std::string>& headers,
                            std::string_view body, size_t maxBody) const;

  const Transport& transport() const { return transport_; }
  Duration timeout() const { return timeout_; }

 private:
  Transport transport_;
  Duration timeout_;
};

// A client over the given transport, or over the platform's default one;
// time limit kAPITimeout.
APIClient NewAPIClient(std::optional<Transport> transport = std::nullopt);

}  // namespace corvane::pairing
