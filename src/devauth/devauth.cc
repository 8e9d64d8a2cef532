/*
 * Creates, stores and reads Ed25519 keys and signs and verifies with them through OpenSSL. Private
 * keys travel as raw strings, the seed followed by the public key: KeyFromSeed turns one into a
 * library key for a single call, and RawPrivateKey goes the other way. Sign and Verify put a fixed
 * context before the nonce and hand over to SignMessage and VerifyMessage. OpenSSL keeps its
 * errors in a per-thread queue, so failing paths empty it before they return. The base64 functions
 * at the end use no library.
 */
#include "devauth/devauth.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "core/file.h"

namespace corvane::devauth {

const Error kInvalidPrivateKey = Error::New("devauth: invalid private key");
const Error kNonceTooShort = Error::New("devauth: challenge nonce too short");
const Error kInvalidPublicKey = Error::New("devauth: public key must be standard base64 of 32 bytes");
const Error kNoPEMKey = Error::New("devauth: no PEM private key found");
const Error kNotEd25519 = Error::New("devauth: private key is not Ed25519");

namespace {

constexpr size_t kSeedSize = 32;
constexpr size_t kMaxKeyFileSize = 65536;

// One deleter for all the library types held here, with the overload chosen by pointer type. A
// further type needs its own overload before Ptr can own it. unique_ptr does not call the deleter
// for null.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
template <typename T>
using Ptr = std::unique_ptr<T, Free>;

// Only the pointer is passed on, and the text need not end in a zero byte, so the size has to go
// to the library separately.
const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The reason of the library's latest error, and an empty queue afterwards so
// it cannot surface in an unrelated call on this thread (a TLS read, say).
std::string TakeLibraryError(std::string_view fallback) {
  // The reason text lives in the library's string tables, not in the queue, so it can still be
  // read after the queue is cleared.
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

// Reads kSeedSize bytes without checking the length, so callers test the size first. Only the seed
// is used; the library derives the public key from it. Null on failure, with the error queue
// emptied.
Ptr<EVP_PKEY> KeyFromSeed(std::string_view private_key) {
  Ptr<EVP_PKEY> key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(private_key), kSeedSize));
  if (!key) ERR_clear_error();
  return key;
}

// seed || public key, as the rest of the system holds private keys.
Result<std::string> RawPrivateKey(EVP_PKEY* key) {
  std::string out(kPrivateKeySize, '\0');
  // Both lengths work in two directions: the room available going in, the bytes written coming
  // out. That is why they are compared again after the calls.
  size_t seed_len = kSeedSize, pub_len = kPublicKeySize;
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_PKEY_get_raw_private_key(key, p, &seed_len) != 1 || seed_len != kSeedSize ||
      EVP_PKEY_get_raw_public_key(key, p + kSeedSize, &pub_len) != 1 || pub_len != kPublicKeySize) {
    return Error::New("devauth: " + TakeLibraryError("cannot read the key"));
  }
  return out;
}

}  // namespace

Result<KeyPair> GenerateKey() {
  Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return Errorf("devauth: generate key: {}", TakeLibraryError("failed"));
  }
  // With raw null on entry, the key generation allocates the key itself, and this wrapper takes
  // over its ownership.
  Ptr<EVP_PKEY> key(raw);
  auto priv = RawPrivateKey(key.get());
  if (!priv.ok()) return priv.error();
  return KeyPair{PublicKeyOf(*priv), *priv};
}

// Copies the second half and computes nothing. A key of the wrong size gives an empty string, not
// an error.
std::string PublicKeyOf(std::string_view private_key) {
  if (private_key.size() != kPrivateKeySize) return {};
  return std::string(private_key.substr(kSeedSize));
}

Result<std::string> SignMessage(std::string_view private_key, std::string_view message) {
  if (private_key.size() != kPrivateKeySize) return kInvalidPrivateKey;
  Ptr<EVP_PKEY> key = KeyFromSeed(private_key);
  if (!key) return kInvalidPrivateKey;
  Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  std::string sig(kSignatureSize, '\0');
  size_t sig_len = sig.size();
  // No digest is named because Ed25519 does its own hashing. It also needs the whole message at
  // once, hence the single EVP_DigestSign call in place of repeated updates.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &sig_len, Bytes(message),
                     message.size()) != 1 ||
      sig_len != kSignatureSize) {
    return Errorf("devauth: sign: {}", TakeLibraryError("failed"));
  }
  return sig;
}

// Wrong sizes, library failures and a signature that does not match all give the same false.
bool VerifyMessage(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
  Ptr<EVP_PKEY> key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(public_key), public_key.size()));
  Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  // Compared with 1 because the library can also return negative values on errors, which would
  // count as true in a plain test.
  bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), Bytes(signature), signature.size(), Bytes(message), message.size()) == 1;
  // Cleared on every outcome, as a mismatch can also leave an entry in the queue.
  ERR_clear_error();
  return ok;
}

Result<std::string> Sign(std::string_view private_key, std::string_view nonce) {
  if (private_key.size() != kPrivateKeySize) return kInvalidPrivateKey;
  // Checked before the context is added, so the prefix does not count towards the minimum length.
  if (nonce.size() < kMinNonceSize) return kNonceTooShort;
  std::string msg;
  msg.reserve(kAuthContext.size() + nonce.size());
  // The context ties the signature to this use: a signature made over the bare nonce with
  // SignMessage does not pass Verify.
  msg.append(kAuthContext).append(nonce);
  return SignMessage(private_key, msg);
}

// Has to build exactly the bytes that Sign builds, context first, or no signature would match.
bool Verify(std::string_view public_key, std::string_view nonce, std::string_view signature) {
  std::string msg;
  msg.append(kAuthContext).append(nonce);
  return VerifyMessage(public_key, msg, signature);
}

// 32 bytes make exactly 44 characters, the last one "=". Nothing is trimmed, so a trailing newline
// makes 45 characters and is refused.
Result<std::string> ParsePublicKey(std::string_view text) {
  auto raw = DecodeBase64Strict(text);
  if (!raw || raw->size() != kPublicKeySize) return kInvalidPublicKey;
  return *raw;
}

Result<std::string> MarshalPrivateKey(std::string_view private_key) {
  if (private_key.size() != kPrivateKeySize) return kInvalidPrivateKey;
  Ptr<EVP_PKEY> key = KeyFromSeed(private_key);
  if (!key) return kInvalidPrivateKey;
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  // Without a cipher the PEM text is unencrypted and labelled "PRIVATE KEY", the one label that
  // ParsePrivateKey accepts.
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Errorf("devauth: encode private key: {}", TakeLibraryError("failed"));
  }
  char* data = nullptr;
  // The pointer leads into the buffer owned by bio. The copy must therefore come before the wipe,
  // and both before bio is released. The returned string still holds the key.
  long n = BIO_get_mem_data(bio.get(), &data);
  std::string pem(data, static_cast<size_t>(n));
  OPENSSL_cleanse(data, static_cast<size_t>(n));
  return pem;
}

Result<std::string> ParsePrivateKey(std::string_view data) {
  // The library takes the length as an int, so it is capped at 2^30 to keep the cast in range. The
  // buffer is read in place and not copied, so data has to outlive bio.
  Ptr<BIO> bio(BIO_new_mem_buf(data.data(), static_cast<int>(std::min(data.size(), size_t{1} << 30))));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long der_len = 0;
  // Text ahead of the first PEM block is skipped, and only that block is read. If it is a
  // certificate, the result is kNoPEMKey even when a key follows.
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &der, &der_len) != 1) {
    ERR_clear_error();
    return kNoPEMKey;
  }
  // The PEM parts belong to the library's allocator; the decoded key bytes
  // are wiped before they are released.
  std::unique_ptr<char, void (*)(char*)> name_owner(name, [](char* p) { OPENSSL_free(p); });
  std::unique_ptr<char, void (*)(char*)> header_owner(header, [](char* p) { OPENSSL_free(p); });
  // Captures der_len by value, so it can only be created after the read has set it.
  auto wipe = [der_len](unsigned char* p) { OPENSSL_clear_free(p, static_cast<size_t>(der_len)); };
  std::unique_ptr<unsigned char, decltype(wipe)> der_owner(der, wipe);
  if (std::strcmp(name, "PRIVATE KEY") != 0) return kNoPEMKey;

  // Decoding moves p past the bytes it used, while der stays put for its owner. If p stops short
  // of the end, bytes were left over.
  const unsigned char* p = der;
  Ptr<PKCS8_PRIV_KEY_INFO> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, der_len));
  if (!info) return Errorf("devauth: parse private key: {}", Error::New(TakeLibraryError("malformed PKCS #8 data")));
  if (p != der + der_len) {
    return Errorf("devauth: parse private key: {}", Error::New("trailing data after the PKCS #8 structure"));
  }
  Ptr<EVP_PKEY> key(EVP_PKCS82PKEY(info.get()));
  if (!key) return Errorf("devauth: parse private key: {}", Error::New(TakeLibraryError("unsupported key")));
  // Must come before RawPrivateKey, which expects a raw seed and public key of 32 bytes each.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) return kNotEd25519;
  return RawPrivateKey(key.get());
}

Result<std::string> LoadPrivateKeyFile(const std::string& path) {
  auto f = OpenFile(path);
  if (!f.ok()) return f.error();
  auto data = f->ReadAtMost(kMaxKeyFileSize);
  if (!data.ok()) return data.error();
  auto key = ParsePrivateKey(*data);
  // Wiped whether or not parsing succeeded; key holds its own copy or an error by now.
  OPENSSL_cleanse(data->data(), data->size());
  return key;
}

// ---------------------------------------------------------------------------
// Base64

namespace {

// The position of a character is its 6-bit value; Sextet is the inverse and has to agree with it.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// "=" gives -1 like any other foreign character, so padding in the wrong place makes the decoder
// fail.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string EncodeBase64(std::string_view data) {
  std::string out;
  // Rounds up to whole groups of three: 32 bytes give 34 / 3 = 11 groups, or 44 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The casts to unsigned char stop bytes from 0x80 up from being sign-extended over their
    // neighbours. "Man" is 0x4D616E, which splits into 19, 22, 5 and 46, or "TWFu".
    uint32_t v = (uint32_t{static_cast<unsigned char>(data[i])} << 16) |
                 (uint32_t{static_cast<unsigned char>(data[i + 1])} << 8) | static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits: "M" becomes "TQ==" and "Ma" becomes "TWE=".
    uint32_t v = uint32_t{static_cast<unsigned char>(data[i])} << 16;
    if (rest == 2) v |= uint32_t{static_cast<unsigned char>(data[i + 1])} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> DecodeBase64Strict(std::string_view text) {
  // Empty text passes and decodes to an empty string, which differs from the nullopt of a failure.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    // Padding is recognised only in the last group and only as one or two characters at its end.
    // In "A===" the second character still goes to Sextet and is refused.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int s = k < 4 - pad ? Sextet(text[i + k]) : 0;
      if (s < 0) return std::nullopt;
      v = (v << 6) | static_cast<uint32_t>(s);
    }
    // "TQ==" gives 0x4D0000, so one byte 0x4D and a zero remainder. "TR==" gives 0x4D1000, whose
    // leftover 0x1000 makes it fail.
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
    // Bits below the last full byte must be zero, so each text has exactly
    // one decoding.
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return std::nullopt;
  }
  return out;
}

}  // namespace corvane::devauth
