// Signed release manifests. A release is described by a manifest (channel,
// version, expiry and, per platform, the URL, size and SHA-256 of the
// executable); the release tool signs the manifest's JSON text with Ed25519
// and publishes it wrapped in an envelope. The agent accepts an envelope only
// when a signature by one of its trusted keys verifies over the signing label
// followed by the payload bytes, and only then reads and checks the manifest.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/instant.h"

#include <absl/time/time.h>
#include "core/result.h"

namespace corvane::update {

// Signed in front of the payload, so that a signature made for a manifest is
// valid for nothing else the key might sign, and a signature over the bare
// payload is refused. The release tool prepends the same bytes
// (docs/protocol.md, "Release manifests").
inline constexpr std::string_view kSigningLabel = "corvane-release-sig-v1";
static_assert(kSigningLabel.size() == 22);

// The manifest schema this agent reads.
inline constexpr int64_t kManifestSchema = 1;
// The largest artifact a manifest may declare: 256 MiB.
inline constexpr int64_t kMaxArtifactSize = int64_t{256} << 20;

extern const Error kManifestExpired;  // "update: manifest has expired"
extern const Error kOtherChannel;     // "update: manifest is for another channel"
extern const Error kBadSignature;     // "update: manifest signature is not valid for any trusted key"
extern const Error kNoKey;            // "update: no update signing key is built into this agent"

// Ed25519 public keys, 32 bytes each.
using PublicKeys = std::vector<std::string>;

struct Signature {
  std::string KeyID;  // names the key for people; never consulted
  std::string Sig;    // 64 bytes
};

// The bytes the update server serves and the slot keeps as
// agent-release.json.
struct Envelope {
  std::string Payload;  // the manifest's JSON text, exactly as signed
  std::vector<Signature> Signatures;

  // True when some signature verifies with some trusted key (keys that are
  // not 32 bytes long are skipped).
  bool verify(const PublicKeys& keys) const;
};

struct Artifact {
  std::string URL;  // https, with a host
  int64_t Size = 0;
  std::string SHA256;  // 64 lower-case hexadecimal digits

  Error validate() const;
};

struct Manifest {
  int64_t Schema = 0;
  std::string Channel;
  std::string Version;
  Time Published;
  Time Expires;
  // Seconds east of UTC of the zone the manifest wrote `expires` in; the
  // expiry message names the time in that zone.
  int ExpiresOffset = 0;
  std::map<std::string, Artifact> Platforms;

  Error Validate() const;
};

// The JSON forms (unknown keys ignored). Errors name the key at fault.
Result<Envelope> ParseEnvelope(std::string_view data);
Result<Manifest> ParseManifest(std::string_view data);
// The envelope as the release tool writes it.
std::string EncodeEnvelope(const Envelope& e);

// Signature, parse and content checks, without the expiry test (a stored
// release is re-checked with this long after its manifest expired).
Result<Manifest> openNoExpiry(std::string_view envelope, const PublicKeys& keys);
// openNoExpiry, then refused at or after `expires`.
Result<Manifest> Open(std::string_view envelope, const PublicKeys& keys, Time now);

// "invalid URL %q" or "URL %q is not https".
Error checkHTTPS(std::string_view url);

// This build's platform key: operating system and architecture, "linux/amd64".
std::string Platform();

// A time as "YYYY-MM-DD hh:mm:ss" at the given offset from UTC.
std::string formatClock(Time t, const absl::TimeZone& zone);

}  // namespace corvane::update
