/*
 * Turns lists of keys in text form into raw Ed25519 public keys. The compiled-in file and the
 * build setting both pass through ParseKeys, so one set of line rules covers both. A single bad
 * line fails the whole result; no partial list is returned.
 */
#include "update/keys.h"

#include <algorithm>

#include "core/quote.h"
#include "devauth/devauth.h"

namespace corvane::update {

namespace {

// What a line may hold before it is refused whole.
constexpr size_t kMaxKeyLine = 64 * 1024;

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  // For a blank text substr would throw on npos.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

Result<PublicKeys> ParseKeys(std::string_view text) {
  PublicKeys keys;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    // A last line without a newline empties the text; npos + 1 would wrap to 0 and the loop would
    // never end.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (raw.size() > kMaxKeyLine) return Errorf("line longer than {} bytes", kMaxKeyLine);
    std::string_view line = trimSpace(raw);
    if (line.empty() || line.starts_with('#')) continue;
    auto key = devauth::DecodeBase64Strict(line);
    if (!key || key->size() != devauth::kPublicKeySize) {
      return Errorf("{} is not a base64 Ed25519 public key", Quote(line));
    }
    keys.push_back(std::move(*key));
  }
  return keys;
}

Result<PublicKeys> trustedKeysFrom(std::string_view fileText, std::string_view commaSeparated) {
  auto keys = ParseKeys(fileText);
  if (!keys.ok()) return Wrap(keys.error(), "update: trusted_keys.txt");
  std::string lines(commaSeparated);
  // Empty items become blank lines, which ParseKeys skips: "a,,b" yields two entries and an empty
  // setting none.
  std::replace(lines.begin(), lines.end(), ',', '\n');
  auto extra = ParseKeys(lines);
  if (!extra.ok()) return Wrap(extra.error(), "update: build keys");
  keys->insert(keys->end(), extra->begin(), extra->end());
  return keys;
}

Result<PublicKeys> TrustedKeys() { return trustedKeysFrom(trustedKeysText, buildKeys); }

}  // namespace corvane::update
