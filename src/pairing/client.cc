#include "pairing/client.h"

#include "core/quote.h"
#include "pairing/pairing.h"

namespace corvane::pairing {

namespace {

constexpr size_t kMaxTransportErrorChars = 300;

}  // namespace

APIClient NewAPIClient(std::optional<Transport> transport) {
  return APIClient(transport ? std::move(*transport) : Transport{}, kAPITimeout);
}

Result<HTTPResponse> APIClient::Post(const Context& ctx, const std::string& url,
                                     const std::vector<std::string>& headers, std::string_view body,
                                     size_t maxBody) const {
  https::Options o;
  o.caPEM = transport_.rootCAs;
  o.timeout = timeout_;
  // No redirect hook: a redirect is returned as the answer, never followed.
  https::Request req;
  req.method = "POST";
  req.url = url;
  for (const auto& line : headers) {
    const size_t colon = line.find(':');
    std::string_view value = colon == std::string::npos ? "" : std::string_view(line).substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    req.headers.push_back({line.substr(0, colon), std::string(value)});
  }
  req.body = std::string(body);
  auto resp = https::Client(std::move(o)).Do(ctx, req, maxBody);
  if (!resp.ok()) {
    const Error& err = resp.error();
    // A cancellation keeps its identity; any other transport text may quote
    // what the server sent: cleaned and bounded like the API's own message.
    if (Is(err, kCanceled) || Is(err, kDeadlineExceeded)) return err;
    const std::string prefix = "Post " + Quote(url) + ": ";
    std::string text = err.Message();
    if (text.starts_with(prefix)) text = text.substr(prefix.size());
    return Error::New(prefix + printable(text, kMaxTransportErrorChars));
  }
  return HTTPResponse{resp->status, std::move(resp->body), resp->truncated, resp->HeaderValue("Retry-After")};
}

}  // namespace corvane::pairing
