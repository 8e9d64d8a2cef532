/*
 * Hashes data piece by piece through OpenSSL's EVP interface, and feeds that hash from a
 * size-limited writer.
 */
#include "https/download.h"

#include <openssl/evp.h>

#include "core/hex.h"

namespace corvane::https {

struct SHA256::State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

SHA256::SHA256() : s_(std::make_unique<State>()) { EVP_DigestInit_ex(s_->ctx.get(), EVP_sha256(), nullptr); }
SHA256::~SHA256() = default;

void SHA256::Add(std::string_view data) { EVP_DigestUpdate(s_->ctx.get(), data.data(), data.size()); }

std::string SHA256::Hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(s_->ctx.get(), md, &n);
  return HexLower(md, n);
}

Error FileBody::Add(std::string_view piece) {
  // size_ never passes limit_, so the subtraction cannot wrap: a limit of 10 with 8 taken cuts 5
  // bytes to 2.
  piece = piece.substr(0, limit_ - size_);
  if (Error err = write_(piece)) return err;
  // Reached only after a successful write, which keeps digest and count in step.
  hash_.Add(piece);
  size_ += piece.size();
  return {};
}

}  // namespace corvane::https
