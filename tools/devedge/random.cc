/*
 * Draws bytes from OpenSSL's generator and shapes 16 of them into a UUID string.
 */
#include "devedge/random.h"

#include <openssl/rand.h>

namespace corvane::devedge {

std::string RandomBytes(size_t n) {
  std::string b(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n));
  return b;
}

std::string NewDeviceID() {
  std::string b = RandomBytes(16);
  // Byte 6 gets the high bits 0100, the version digit 4; byte 8 gets 10, so its first digit is 8,
  // 9, a or b.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[(static_cast<unsigned char>(b[i]) >> 4)]);
    out.push_back(hex[static_cast<unsigned char>(b[i]) & 0xf]);
  }
  return out;
}

}  // namespace corvane::devedge
