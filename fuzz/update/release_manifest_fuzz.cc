// Any bytes as an envelope, and as a manifest signed with a trusted key:
// refused with an "update: " error, or accepted only whole and valid, and an
// envelope written back reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "devauth/devauth.h"
#include "update/manifest.h"

using namespace corvane;
using namespace corvane::update;

namespace {

// RFC 8032's first test key: a fixed key keeps runs reproducible.
const std::string& privateKey() {
  static const std::string key = [] {
    const char* hex =
        "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
        "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
    std::string out;
    for (int i = 0; i < 128; i += 2) out += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
    return out;
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const PublicKeys keys = {devauth::PublicKeyOf(privateKey())};

  if (auto env = ParseEnvelope(in); env.ok()) {
    auto again = ParseEnvelope(EncodeEnvelope(*env));
    if (!again.ok() || again->Payload != env->Payload || again->Signatures.size() != env->Signatures.size()) abort();
  }
  auto opened = Open(in, keys, Time::FromUnix(1800000000));
  if (!opened.ok() && !opened.error().Message().starts_with("update: ")) abort();

  // The same bytes as a payload that carries a valid signature.
  Envelope signedEnv;
  signedEnv.Payload = std::string(in);
  auto sig = devauth::SignMessage(privateKey(), std::string(kSigningLabel) + signedEnv.Payload);
  if (!sig.ok()) abort();
  signedEnv.Signatures.push_back({"fuzz", *sig});
  auto m = openNoExpiry(EncodeEnvelope(signedEnv), keys);
  if (!m.ok()) {
    if (!m.error().Message().starts_with("update: ")) abort();
    return 0;
  }
  if (m->Validate() || m->Platforms.empty() || m->Expires.IsZero()) abort();
  for (const auto& [key, artifact] : m->Platforms) {
    if (artifact.validate()) abort();
  }
  return 0;
}
