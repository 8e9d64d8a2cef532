// The update client: fetches the signed manifest from the update server and
// checks it, and downloads a release's executable into a temporary file
// while checking its size and SHA-256. HTTPS only, redirects followed only to
// HTTPS, every body bounded. It keeps no state between calls; a Client is
// used by one thread at a time, and its calls block that thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/context.h"
#include "core/duration.h"
#include "core/instant.h"
#include "core/result.h"
#include "platform/build.h"
#include "update/manifest.h"

namespace corvane::update {

// The largest manifest body read: 1 MiB.
inline constexpr size_t kMaxManifestSize = 1 << 20;
// The overall time limit of one request.
inline constexpr Duration kRequestTimeout = std::chrono::minutes(15);
// The executable's extension on this system.
inline constexpr std::string_view kExeSuffix = platform::kExecutableSuffix;

// How requests are made: the trust roots (the system's, or only the
// certificates of one PEM file) and the time limit of each request. TLS 1.2
// is the least accepted.
struct HTTPClient {
  std::string caPEM;  // empty: the system's roots
  Duration timeout = kRequestTimeout;

  // A client that trusts only the certificates in pem: "no certificate found
  // in update CA file" when there is none.
  static Result<HTTPClient> WithCA(std::string pem);
};

struct CheckResult {
  Manifest manifest;
  std::string raw;  // the envelope bytes it came from
};

struct Client {
  std::string URL;
  std::string Channel;  // empty: any channel
  PublicKeys Keys;
  std::optional<HTTPClient> HTTP;  // none: the system's roots, 15 minutes
  Clock Now;                       // none: the system clock

  // Fetches, verifies and checks the manifest (signature, content, expiry,
  // channel).
  Result<CheckResult> Check(const Context& ctx) const;
  // Downloads url into a new file ".download-<random>" in directory, checking
  // size and SHA-256 as it streams; the file is executable, flushed and
  // closed. On any failure no file is left behind.
  Result<std::string> Download(const Context& ctx, const std::string& url, int64_t size, const std::string& sha256,
                               const std::string& directory) const;

  Time now() const { return Now ? Now() : corvane::Now(); }
};

// The lower-case hexadecimal SHA-256 of a file's content and its length.
Result<std::pair<std::string, int64_t>> FileSHA256(const std::string& path);

// A path in dir for a new temporary file: prefix, 16 random hexadecimal
// digits and the executable extension, so that no two downloads or copies
// collide.
std::string newTempPath(const std::string& dir, std::string_view prefix);

// The URL with any password replaced by "xxxxx", for messages.
std::string redactURL(const std::string& url);

}  // namespace corvane::update
