/*
 * Checks a device's signature over the edge's challenge, and reads the table of device keys from
 * text with one device to a line.
 */
#include <sstream>

#include "devauth/devauth.h"
#include "devedge/edge.h"

namespace corvane::devedge {

bool VerifyChallenge(const std::string& public_key, const std::string& nonce, const std::string& signature) {
  return devauth::Verify(public_key, nonce, signature);
}

Error LoadDeviceKeys(const std::string& text, std::map<std::string, std::string>& keys) {
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    n++;
    std::istringstream fields(line);
    std::string id, key;
    fields >> id >> key;
    if (id.empty() || id[0] == '#') continue;
    if (key.empty()) return Errorf("line {}: want DEVICE_ID PUBLIC_KEY", n);
    auto raw = devauth::ParsePublicKey(key);
    if (!raw.ok()) return Errorf("line {}: {}", n, raw.error());
    // Keeps the parsed key, not its text; a repeated id ends up with its last key.
    keys[id] = *raw;
  }
  return {};
}

}  // namespace corvane::devedge
