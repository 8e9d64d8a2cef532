// Bytes as lower-case hexadecimal: digests, random names and ids.
#pragma once

#include <cstddef>
#include <string>

namespace corvane {

inline std::string HexLower(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

}  // namespace corvane
