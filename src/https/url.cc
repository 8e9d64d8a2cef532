/*
 * Splits URL text into parts, writes them back and resolves references, with no percent-decoding
 * anywhere. ParseURL takes off the fragment, the scheme, the path and query, the userinfo and the
 * port in that order, so a later step searches only what the earlier ones left. ResolveReference
 * reuses it for references that name a host and otherwise changes a copy of the base. RedactURL
 * needs it only to find where the password sits in the original text.
 */
#include "https/url.h"

#include <algorithm>

#include "core/quote.h"

namespace corvane::https {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Nothing that could change the request's meaning on the wire: blanks and
// control characters never belong in a URL as written.
bool HasBlankOrControl(std::string_view s) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and count as
  // controls.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; });
}

// The length of a leading "scheme:", or 0 when s does not start with one.
size_t SchemeLength(std::string_view s) {
  if (s.empty() || !IsAlpha(s[0])) return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == ':') return i;
    if (!IsAlpha(s[i]) && !IsDigit(s[i]) && s[i] != '+' && s[i] != '-' && s[i] != '.') return 0;
  }
  return 0;
}

std::string_view WithoutFragment(std::string_view s) { return s.substr(0, s.find('#')); }

// Splits "path?query" into u.
void SplitPathQuery(std::string_view rest, URL& u) {
  const size_t q = rest.find('?');
  u.path = std::string(rest.substr(0, q));
  // Tells a bare question mark from no query at all, so Target and String can write it back.
  u.hasQuery = q != std::string_view::npos;
  u.query = u.hasQuery ? std::string(rest.substr(q + 1)) : "";
}

// The dot segments of a path ("." and "..") taken out, as reference
// resolution does before a request is made.
std::string RemoveDotSegments(std::string_view path) {
  std::string in(path), out;
  auto popLast = [&out] {
    const size_t p = out.rfind('/');
    // With no segment left to drop, the output is simply empty, so /../x becomes /x and never
    // climbs above the root.
    out.erase(p == std::string::npos ? 0 : p);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.erase(0, 3);
    } else if (in.starts_with("./")) {
      in.erase(0, 2);
    } else if (in.starts_with("/./")) {
      in.replace(0, 3, "/");
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.replace(0, 4, "/");
      popLast();
    } else if (in == "/..") {
      in = "/";
      popLast();
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      // Moves one segment with its leading slash, at least one character, so the loop ends. For
      // /a/b/../c the output grows to /a/b, is cut back to /a, and then takes /c to give /a/c.
      const size_t end = in.find('/', in[0] == '/' ? 1 : 0);
      out += in.substr(0, end);
      in.erase(0, end);
    }
  }
  return out;
}

}  // namespace

std::string URL::EffectivePort() const {
  if (!port.empty()) return port;
  return scheme == "http" ? "80" : "443";
}

std::string URL::HostHeader() const {
  // ParseURL strips the brackets; without them here, the last group of an IPv6 address would read
  // as a port.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) h += ":" + port;
  return h;
}

std::string URL::Target() const {
  std::string t = path.empty() ? "/" : path;
  if (hasQuery) t += "?" + query;
  return t;
}

std::string URL::String() const {
  std::string s = scheme + "://";
  if (hasUserinfo) s += userinfo + "@";
  s += HostHeader() + path;
  if (hasQuery) s += "?" + query;
  return s;
}

Result<URL> ParseURL(std::string_view text) {
  const Error invalid = Errorf("invalid URL {}", Quote(text));
  std::string_view s = WithoutFragment(text);
  if (HasBlankOrControl(s)) return invalid;
  const size_t colon = SchemeLength(s);
  if (colon == 0 || s.substr(colon + 1, 2) != "//") return invalid;
  URL u;
  for (char c : s.substr(0, colon)) u.scheme += Lower(c);
  std::string_view rest = s.substr(colon + 3);
  // A question mark ends the authority too: h?x=1 gives host h, an empty path and query x=1.
  const size_t authorityEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authorityEnd);
  SplitPathQuery(authorityEnd == std::string_view::npos ? "" : rest.substr(authorityEnd), u);

  // The last at sign counts, so a password may contain one. This comes before the port search
  // because userinfo can hold colons.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.hasUserinfo = true;
    u.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid;
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return invalid;
    if (!after.empty()) port = after.substr(1);
  } else {
    const size_t c = authority.rfind(':');
    u.host = std::string(authority.substr(0, c));
    if (c != std::string_view::npos) port = authority.substr(c + 1);
  }
  if (u.host.find_first_of("[]") != std::string::npos) return invalid;
  // The length test runs before stoi, which therefore sees at most five digits and cannot throw;
  // 65535 passes and 65536 fails. A colon with nothing after it leaves the port empty.
  if (!std::all_of(port.begin(), port.end(), IsDigit) || port.size() > 5 ||
      (!port.empty() && std::stoi(std::string(port)) > 65535)) {
    return invalid;
  }
  u.port = std::string(port);
  return u;
}

Result<URL> ResolveReference(const URL& base, std::string_view ref) {
  if (HasBlankOrControl(ref)) return Errorf("invalid URL {}", Quote(ref));
  ref = WithoutFragment(ref);
  if (SchemeLength(ref) > 0) {
    auto u = ParseURL(ref);
    if (u.ok()) u->path = RemoveDotSegments(u->path);
    return u;
  }
  if (ref.starts_with("//")) {
    auto u = ParseURL(base.scheme + ":" + std::string(ref));
    if (u.ok()) u->path = RemoveDotSegments(u->path);
    return u;
  }
  URL u = base;
  URL r;
  SplitPathQuery(ref, r);
  // An empty path keeps the base's path, and its query too unless the reference brings one.
  if (r.path.empty()) {
    if (r.hasQuery) {
      u.hasQuery = true;
      u.query = r.query;
    }
    return u;
  }
  if (r.path.starts_with('/')) {
    u.path = RemoveDotSegments(r.path);
  } else {
    const size_t slash = base.path.rfind('/');
    // Keeps the base path up to its last slash: /a/b with c/d gives /a/c/d.
    const std::string dir = slash == std::string::npos ? "/" : base.path.substr(0, slash + 1);
    u.path = RemoveDotSegments(dir + r.path);
  }
  u.hasQuery = r.hasQuery;
  u.query = r.query;
  return u;
}

std::string RedactURL(std::string_view url) {
  auto u = ParseURL(url);
  if (!u.ok() || !u->hasUserinfo) return std::string(url);
  const size_t colon = u->userinfo.find(':');
  if (colon == std::string::npos) return std::string(url);
  // Only the password changes: the rest stays exactly as it was written.
  const size_t start = url.find("//") + 2;
  // userinfo is stored as written, so its size is a valid offset into url. With start 7 and
  // userinfo bob:pw, colon is 3 and at is 13, so positions 11 and 12 are replaced.
  const size_t at = start + u->userinfo.size();
  return std::string(url.substr(0, start + colon + 1)) + "xxxxx" + std::string(url.substr(at));
}

}  // namespace corvane::https
