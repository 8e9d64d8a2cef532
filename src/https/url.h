// Absolute http and https URLs as the HTTPS client and its callers need
// them: split into parts, a redirect's Location resolved against the URL that
// answered, and a password masked for messages.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace corvane::https {

struct URL {
  std::string scheme;    // lower case
  std::string userinfo;  // as written, without the "@"; empty when absent
  bool hasUserinfo = false;
  std::string host;  // as written, without the brackets of an IPv6 literal
  std::string port;  // as written; empty when absent
  std::string path;  // as written, may be empty
  std::string query;  // without the "?"; empty when absent
  bool hasQuery = false;

  // The port to connect to: the given one, or the scheme's (443, 80).
  std::string EffectivePort() const;
  // Host and port as the Host header names them: the port only when given.
  std::string HostHeader() const;
  // Path and query as the request line names them; "/" for an empty path.
  std::string Target() const;
  // The URL written back, without a fragment.
  std::string String() const;
};

// Splits an absolute URL ("scheme://authority/path?query#fragment"). The
// fragment is dropped. Fails on blanks and control characters, a missing or
// malformed scheme, a missing "//", a bad port or an unclosed bracket; an
// empty host is not a failure here (callers that need one check it).
Result<URL> ParseURL(std::string_view text);

// The absolute URL a reference (a redirect's Location) points to from base.
Result<URL> ResolveReference(const URL& base, std::string_view ref);

// The URL with any password replaced by "xxxxx", for messages; text that is
// not a URL comes back as it is.
std::string RedactURL(std::string_view url);

}  // namespace corvane::https
