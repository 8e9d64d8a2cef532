// Device authentication: the Ed25519 keys a device is known by, the signature
// over the edge's challenge, and the key's file form.
//
// Byte strings are std::string, as the tunnel messages carry them. A private
// key is 64 bytes: the 32-byte seed followed by the 32-byte public key.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace corvane::devauth {

inline constexpr size_t kPrivateKeySize = 64;
inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSignatureSize = 64;
inline constexpr size_t kMinNonceSize = 16;

// Signed before the nonce, so that a signature made for the tunnel's
// authentication step (version 1) cannot be taken for anything else. The
// edge verifies over the same bytes (docs/protocol.md).
inline constexpr std::string_view kAuthContext = "ptun1-auth-v1";
static_assert(kAuthContext.size() == 13);

extern const Error kInvalidPrivateKey;  // "devauth: invalid private key"
extern const Error kNonceTooShort;      // "devauth: challenge nonce too short"
extern const Error kInvalidPublicKey;   // "devauth: public key must be standard base64 of 32 bytes"
extern const Error kNoPEMKey;           // "devauth: no PEM private key found"
extern const Error kNotEd25519;         // "devauth: private key is not Ed25519"

struct KeyPair {
  std::string public_key;   // 32 bytes
  std::string private_key;  // 64 bytes
};

// A new key pair from the system's secure random source.
Result<KeyPair> GenerateKey();

// The public half of a 64-byte private key.
std::string PublicKeyOf(std::string_view private_key);

// The Ed25519 signature (64 bytes) of kAuthContext followed by nonce.
Result<std::string> Sign(std::string_view private_key, std::string_view nonce);

// Whether signature is the device's signature of nonce (the edge's check).
bool Verify(std::string_view public_key, std::string_view nonce, std::string_view signature);

// Plain Ed25519 (no pre-hashing, no context string) over message as given.
// Callers put their own context label in front, as Sign and Verify do, so a
// signature made for one purpose is never valid for another.
Result<std::string> SignMessage(std::string_view private_key, std::string_view message);
bool VerifyMessage(std::string_view public_key, std::string_view message, std::string_view signature);

// Standard base64 with padding, strictly: no other characters, exact
// padding, no stray bits; exactly 32 bytes.
Result<std::string> ParsePublicKey(std::string_view text);

// The PEM block "PRIVATE KEY" holding the key's PKCS #8 encoding.
Result<std::string> MarshalPrivateKey(std::string_view private_key);

// The first PEM block of data, which must be a PKCS #8 Ed25519 private key.
Result<std::string> ParsePrivateKey(std::string_view data);

// ParsePrivateKey of the first 65536 bytes of a file; open errors unchanged.
Result<std::string> LoadPrivateKeyFile(const std::string& path);

// Standard base64 with padding.
std::string EncodeBase64(std::string_view data);
// The strict reverse of EncodeBase64: none for anything EncodeBase64 would
// not have written.
std::optional<std::string> DecodeBase64Strict(std::string_view text);

}  // namespace corvane::devauth
