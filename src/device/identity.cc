/*
 * Loads and saves a paired device's identity, which spans two files that cannot be replaced in one
 * step. The public key in device.json is the reference: a private key counts only if its public
 * half equals it. Loading tries device.key, then the pending key, and may rename the latter, so it
 * can change the directory. Saving writes device.json before moving the key, the order that
 * loading can complete.
 */
#include "device/identity.h"

#include "core/file.h"
#include "devauth/devauth.h"
#include "platform/dirs.h"

namespace corvane::device {

const Error kNotPaired = Error::New("agent: this device is not paired yet (run: agent pair)");
const Error kAlreadyPaired =
    Error::New("this device is already paired; pass -force to pair it again as a new device");
const Error kKeyMismatch = Error::New("key file does not match the paired device");

Result<std::string> Signer::Sign(std::string_view nonce) const { return devauth::Sign(priv, nonce); }

Result<device::Signer> Identity::Signer() const {
  // An Identity straight from ParseIdentity has an empty Key and fails here, before any challenge
  // is signed.
  if (Key.size() != devauth::kPrivateKeySize) return devauth::kInvalidPrivateKey;
  return device::Signer(Key);
}

bool ValidDeviceID(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Dashes follow groups of 8, 4, 4 and 4 digits: 8, then 8+1+4 = 13, 18 and 23.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

Result<std::string> DefaultStateDir() { return platform::DefaultStateDir(); }

// Looks at device.json alone, so LoadIdentity may still fail on the key; any Stat error counts as
// not paired.
bool IsPaired(const std::string& dir) { return Stat(JoinPath(dir, kIdentityFile)).ok(); }

std::string EncodeJSON(const Identity& id) { return EncodeRecord(id); }

Result<Identity> ParseIdentity(std::string_view data) {
  Identity id;
  if (Error err = DecodeRecord(data, id)) return Errorf("agent: parse {}: {}", kIdentityFile, err);
  if (!ValidDeviceID(id.DeviceID)) return Errorf("agent: {} has an invalid device_id", kIdentityFile);
  if (auto pub = devauth::ParsePublicKey(id.PublicKey); !pub.ok()) {
    return Errorf("agent: {}: {}", kIdentityFile, pub.error());
  }
  return id;
}

Result<Identity> LoadIdentity(const std::string& dir) {
  auto data = readControlFile(dir, kIdentityFile);
  if (!data.ok()) {
    if (IsNotExist(data.error())) return Errorf("{}: no {} in {}", kNotPaired, kIdentityFile, dir);
    return data.error();
  }
  auto id = ParseIdentity(*data);
  if (!id.ok()) return id;
  // Dereferenced unchecked because ParseIdentity has already parsed this same text.
  const std::string pub = *devauth::ParsePublicKey(id->PublicKey);

  const std::string key_path = JoinPath(dir, kKeyFile);
  Error key_err;
  if (auto key = devauth::LoadPrivateKeyFile(key_path); !key.ok()) {
    // Kept rather than returned, since the pending key may still match.
    key_err = key.error();
  } else if (devauth::PublicKeyOf(*key) != pub) {
    key_err = kKeyMismatch;
  } else {
    id->Key = *key;
    return id;
  }

  // device.json is written before the pending key is renamed; finish that.
  const std::string pending_path = JoinPath(dir, kPendingKeyFile);
  // A pending key that device.json does not name is left untouched.
  if (auto pending = devauth::LoadPrivateKeyFile(pending_path); pending.ok() && devauth::PublicKeyOf(*pending) == pub) {
    if (Error err = RenameFile(pending_path, key_path)) return err;
    id->Key = *pending;
    return id;
  }

  // The error reported is the one from device.key, whatever was wrong with the pending key.
  if (IsNotExist(key_err)) return Errorf("{}: {} is missing in {}", kNotPaired, kKeyFile, dir);
  return Errorf("agent: {}: {}", kKeyFile, key_err);
}

Error SaveIdentity(const std::string& dir, const Identity& id, const StepHook& hook) {
  StepHook json_hook;
  // Wrapped only when set, so an empty hook stays empty.
  if (hook) json_hook = [&hook](std::string_view step) { hook("device.json " + std::string(step)); };
  if (Error err = writeFileAtomic(dir, kIdentityFile, EncodeJSON(id), 0600, true, json_hook)) return err;

  Error err = RenameFile(JoinPath(dir, kPendingKeyFile), JoinPath(dir, kKeyFile));
  if (err && IsNotExist(err)) {
    // Already moved (by a LoadIdentity in between, or an earlier attempt):
    // fine only when device.key holds exactly this key.
    auto key = devauth::LoadPrivateKeyFile(JoinPath(dir, kKeyFile));
    if (key.ok() && *key == id.Key) err = Error();
  }
  if (err) return err;
  if (hook) hook("device.key renamed");
  return {};
}

}  // namespace corvane::device
