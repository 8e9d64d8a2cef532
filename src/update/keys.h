// The public keys this agent trusts to sign releases: the ones in
// trusted_keys.txt, compiled into the program, followed by the build setting
// buildKeys (a comma-separated list, empty in a normal build). The private
// halves stay offline with the release managers; an agent built with no key
// at all never updates itself.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "update/manifest.h"

namespace corvane::update {

// The text of trusted_keys.txt as compiled in.
extern const std::string_view trustedKeysText;
// The build setting, fixed at link time like the build's version
// (core/build_info.h): defined alone in its own object.
extern const char* const buildKeys;

// The file's keys, then the build keys; duplicates kept. "update:
// trusted_keys.txt: %w" or "update: build keys: %w".
Result<PublicKeys> TrustedKeys();
// The same over given texts.
Result<PublicKeys> trustedKeysFrom(std::string_view fileText, std::string_view commaSeparated);

// One key per line in standard padded base64; blank lines and lines starting
// with "#" skipped; white space around a line ignored. "%q is not a base64
// Ed25519 public key" names the first bad line.
Result<PublicKeys> ParseKeys(std::string_view text);

}  // namespace corvane::update
