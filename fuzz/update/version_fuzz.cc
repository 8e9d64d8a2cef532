// Any bytes as two versions: parsing never fails open, and the order is
// consistent (antisymmetric, and equal versions are the same version).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/version.h"

using namespace corvane::update;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t cut = in.find('\n');
  std::string_view a = in.substr(0, cut), b = cut == std::string_view::npos ? in : in.substr(cut + 1);
  auto va = ParseVersion(a), vb = ParseVersion(b);
  if (IsRelease(a) && !va.ok()) abort();
  if (!va.ok() || !vb.ok()) {
    if (Newer(a, b) || SameVersion(a, b)) abort();
    return 0;
  }
  int ab = va->Compare(*vb), ba = vb->Compare(*va);
  if (ab != -ba || ab < -1 || ab > 1) abort();
  if ((ab == 0) != SameVersion(a, b) || (ab > 0) != Newer(a, b)) abort();
  if (va->Compare(*va) != 0) abort();
  return 0;
}
