// Any bytes as an answer of the pairing API (a status, a Retry-After header
// and a body) and as an API base URL: an answer is a pair of valid ids or an
// error whose API texts are bounded and free of control characters; a URL
// that passes is an http(s) endpoint ending in the pairing path.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/quote.h"
#include "device/identity.h"
#include "pairing/pairing.h"

using namespace corvane;
using namespace corvane::pairing;

namespace {

// Text the owner may see: valid UTF-8, no control characters, at most max
// characters plus the ellipsis.
void CheckShown(std::string_view s, size_t max) {
  size_t chars = 0;
  while (!s.empty()) {
    size_t len = 0;
    char32_t r = DecodeRune(s, len);
    if ((r == 0xFFFD && len == 1) || r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F)) std::abort();
    s.remove_prefix(len);
    ++chars;
  }
  if (chars > max + 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.size() < 2) return 0;
  HTTPResponse resp;
  resp.status = static_cast<uint8_t>(in[0]) < 128 ? 200 : 100 + static_cast<uint8_t>(in[0]) * 2;
  const size_t headerLen = std::min<size_t>(static_cast<uint8_t>(in[1]) % 16, in.size() - 2);
  resp.retryAfter = std::string(in.substr(2, headerLen));
  resp.body = std::string(in.substr(2 + headerLen));

  auto answer = decodeAnswer(resp);
  if (answer.ok()) {
    if (resp.status != 200 || !device::ValidDeviceID(answer->DeviceID)) std::abort();
  } else if (const APIError* api = As<APIError>(answer.error())) {
    if (resp.status == 200 || api->Status != resp.status || api->RetryAfter.count() < 0) std::abort();
    CheckShown(api->Code, 64);
    CheckShown(api->Message, 300);
    (void)PairingErrorCode(answer.error());
  } else if (resp.status != 200) {
    std::abort();
  }

  auto url = PairURL(resp.body);
  if (url.ok()) {
    std::string_view u = *url;
    if (!(u.starts_with("https://") || u.starts_with("http://")) || !u.ends_with(kPairPath)) std::abort();
  }
  CheckShown(printable(resp.body, 20), 20);
  return 0;
}
