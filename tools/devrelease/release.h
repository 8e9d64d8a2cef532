// The release side of self-update for development: signing keys, manifests
// and their signed envelopes, and a directory laid out for the update
// server:
//
//   DIR/<channel>/manifest.json             the signed envelope (update_url)
//   DIR/releases/<version>/agent-<os>-<arch> the executables
#pragma once

#include <string>
#include <string_view>

#include "core/instant.h"
#include "core/result.h"
#include "update/manifest.h"

namespace corvane::devrelease {

// The key id printed beside a public key: the first 8 bytes of its SHA-256,
// as 16 hexadecimal digits.
std::string KeyID(std::string_view publicKey);

// The manifest's JSON text, keys in their order.
std::string EncodeManifest(const update::Manifest& m);

// The envelope of payload signed with privateKey (64 bytes) over the
// signing label and the payload, as the agent verifies it.
Result<std::string> SignPayload(std::string_view payload, std::string_view privateKey, const std::string& keyID);

struct PublishOptions {
  std::string dir;         // the release directory the server serves
  std::string baseURL;     // the server's address, "https://127.0.0.1:8443"
  std::string binary;      // the executable to publish
  std::string version;
  std::string channel = "stable";
  std::string platform;    // default: this build's platform key
  Duration validFor = std::chrono::hours(24 * 30);
  Time now;                // default: the system clock
};

// Copies the executable into the directory, writes the manifest for it and
// signs it. Returns the manifest's URL.
Result<std::string> Publish(const PublishOptions& opts, std::string_view privateKey);

}  // namespace corvane::devrelease
