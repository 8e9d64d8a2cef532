// The device identity: device.json (who the device is) and device.key (its
// Ed25519 private key) in the private state directory, and the Signer that
// answers the edge's challenge with that key.
//
// Pairing writes the new key as device.key.pending before the pairing API
// sees it; SaveIdentity then writes device.json and renames the pending key,
// and LoadIdentity finishes a pairing that stopped between the two, so a key
// the API registered is never lost.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/file.h"
#include "core/instant.h"
#include "core/json_record.h"
#include "core/result.h"

namespace corvane::device {

inline constexpr std::string_view kIdentityFile = "device.json";
inline constexpr std::string_view kKeyFile = "device.key";
inline constexpr std::string_view kPendingKeyFile = "device.key.pending";

// "agent: this device is not paired yet (run: agent pair)"
extern const Error kNotPaired;
// "this device is already paired; pass -force to pair it again as a new device"
extern const Error kAlreadyPaired;
// "key file does not match the paired device"
extern const Error kKeyMismatch;

// Signs the edge's challenges with the device key.
class Signer {
 public:
  explicit Signer(std::string priv) : priv(std::move(priv)) {}
  // The signature of the nonce (devauth::Sign); the engine's Config.Sign.
  Result<std::string> Sign(std::string_view nonce) const;

 private:
  std::string priv;
};

// device.json plus the key.
struct Identity {
  std::string DeviceID;
  std::string PartnerID;
  std::string PublicKey;  // standard base64
  std::string API;        // pairing API base URL, without trailing "/"
  std::string ConsentVersion;
  Time PairedAt;    // whole seconds
  std::string Key;  // 64 bytes from device.key; not in device.json

  // A Signer over Key, which must be 64 bytes.
  Result<device::Signer> Signer() const;
  bool operator==(const Identity&) const = default;

  // device.json's keys; the key itself is never written there.
  template <typename V, typename Self>
  static void Keys(V& v, Self& r) {
    v("device_id", r.DeviceID);
    v("partner_id", r.PartnerID);
    v("public_key", r.PublicKey);
    v("api", r.API);
    v("consent_version", r.ConsentVersion);
    v("paired_at", r.PairedAt);
  }
};

// A canonical UUID: 36 characters, lower-case hexadecimal, 8-4-4-4-12.
bool ValidDeviceID(std::string_view text);

// The default state directory of this system.
Result<std::string> DefaultStateDir();

// device.json exists in dir.
bool IsPaired(const std::string& dir);

// device.json as written: every key, two-space indentation, final newline.
std::string EncodeJSON(const Identity& id);
// Decodes device.json and checks its device id and public key; Key stays
// empty.
Result<Identity> ParseIdentity(std::string_view data);

// Reads device.json and the matching key from dir, completing an
// interrupted pairing from device.key.pending. Without device.json or
// device.key the error wraps kNotPaired.
Result<Identity> LoadIdentity(const std::string& dir);

// The last step of pairing, once device.key.pending holds id.Key and the
// API accepted it: device.json written with sync, then the pending key
// renamed to device.key. Steps for the hook: those of writeFileAtomic
// prefixed with "device.json ", then "device.key renamed".
Error SaveIdentity(const std::string& dir, const Identity& id, const StepHook& hook = {});

}  // namespace corvane::device
