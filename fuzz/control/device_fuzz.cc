// Any bytes as device.json: an identity with a valid device id and public
// key, or an error naming the file; an identity written back reads back the
// same. The key file reader gets the same bytes: a 64-byte key whose PEM form
// reads back to it, or one of its errors.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "device/identity.h"
#include "devauth/devauth.h"
#include "roundtrip.h"

using namespace corvane::device;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  corvane::fuzz::CheckRoundTrip<Identity>(
      in, "agent: ", [](std::string_view d) { return ParseIdentity(d); }, [](const Identity& i) { return EncodeJSON(i); },
      [](const Identity& a, const Identity& b) { return a == b; });
  if (auto id = ParseIdentity(in); id.ok()) {
    if (!ValidDeviceID(id->DeviceID) || !corvane::devauth::ParsePublicKey(id->PublicKey).ok()) abort();
  }

  auto key = corvane::devauth::ParsePrivateKey(in);
  if (!key.ok()) {
    if (!key.error().Message().starts_with("devauth: ")) abort();
    return 0;
  }
  if (key->size() != corvane::devauth::kPrivateKeySize) abort();
  auto pem = corvane::devauth::MarshalPrivateKey(*key);
  if (!pem.ok()) abort();
  auto again = corvane::devauth::ParsePrivateKey(*pem);
  if (!again.ok() || *again != *key) abort();
  return 0;
}
