#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cstring>
#include <optional>

#include "core/quote.h"
#include "pairing/pairing.h"

namespace corvane::pairing {

namespace {

const Error kNeedHTTPS = Error::New("agent: API URL must use https (plain http is only for localhost)");

// An IPv6 address as inet_pton reads one: without a zone ("%eth0"), which
// asio would take but a URL's address may not carry.
std::optional<boost::asio::ip::address_v6> ParseIPv6(std::string_view s) {
  if (s.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address_v6(std::string(s), ec);
  if (ec) return std::nullopt;
  return a;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A registered name or an IPv4 literal: unreserved characters, sub-delims
// and percent escapes. Anything else (a blank, a control character, a
// backslash) is not a host.
bool ValidHostName(std::string_view h) {
  return !h.empty() && std::all_of(h.begin(), h.end(), [](char c) {
    return IsAlpha(c) || IsDigit(c) || std::strchr("-._~%!$&'()*+,;=", c) != nullptr;
  });
}

// The parts of an absolute URL that the endpoint is built from.
struct URLParts {
  std::string scheme;  // lower case
  std::string authority;
  std::string host;  // without brackets or port
  std::string path;
};

bool ParseURL(std::string_view s, URLParts& u) {
  // Nothing that would change the request's meaning or reach the wire raw.
  for (char c : s) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '?' || c == '#' || c == '\\') return false;
  }
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(s[0])) return false;
  for (char c : s.substr(0, colon)) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  u.scheme.clear();
  for (char c : s.substr(0, colon)) u.scheme += Lower(c);
  std::string_view rest = s.substr(colon + 1);
  if (!rest.starts_with("//")) return false;  // no host
  rest.remove_prefix(2);
  const size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  if (authority.find('@') != std::string_view::npos) return false;  // user information
  u.authority = std::string(authority);

  std::string_view host = authority, port;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && !port.starts_with(':')) return false;
    if (!ParseIPv6(host)) return false;
  } else {
    const size_t pc = host.find(':');
    if (pc != std::string_view::npos) {
      port = host.substr(pc);
      host = host.substr(0, pc);
    }
    if (!ValidHostName(host)) return false;
  }
  if (!port.empty()) {
    port.remove_prefix(1);  // the ':'
    if (!std::all_of(port.begin(), port.end(), IsDigit)) return false;
  }
  u.host = std::string(host);
  return !u.host.empty();
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto a4 = boost::asio::ip::make_address_v4(std::string(host), ec);
  if (!ec) return (a4.to_uint() >> 24) == 127;
  auto a6 = ParseIPv6(host);
  if (!a6) return false;
  if (a6->is_loopback()) return true;
  // An IPv4 address written in its IPv6 form is that address.
  return a6->is_v4_mapped() && a6->to_bytes()[12] == 127;
}

Result<std::string> PairURL(std::string_view base) {
  std::string_view trimmed = base;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  URLParts u;
  if (!ParseURL(trimmed, u)) return Errorf("agent: invalid API URL {} (want https://host)", Quote(base));
  if (u.scheme == "http") {
    if (!isLoopbackHost(u.host)) return kNeedHTTPS;
  } else if (u.scheme != "https") {
    return Errorf("agent: invalid API URL {} (want https://host)", Quote(base));
  }
  return u.scheme + "://" + u.authority + u.path + std::string(kPairPath);
}

}  // namespace corvane::pairing
