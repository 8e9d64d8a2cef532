/*
 * Builds signed release manifests and lays an executable out for download. Publish copies the
 * binary, hashes the copy, fills a manifest and passes its JSON text through SignPayload. The
 * envelope is written last, so a new manifest appears only after the executable that it points to
 * is in place.
 */
#include "devrelease/release.h"

#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>

#include "core/file.h"
#include "core/json_writer.h"
#include "devauth/devauth.h"
#include "update/client.h"

namespace corvane::devrelease {

namespace fs = std::filesystem;

std::string KeyID(std::string_view publicKey) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    // High half first: the byte 0xa7 becomes "a7".
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// Publish signs this text as returned, so a change to keys, order or nesting changes the signed
// bytes.
std::string EncodeManifest(const update::Manifest& m) {
  JsonWriter w;
  w.BeginObject();
  w.Field("schema", m.Schema);
  w.Field("channel", m.Channel);
  w.Field("version", m.Version);
  w.Field("published", m.Published);
  w.Field("expires", m.Expires);
  w.Key("platforms");
  w.BeginObject();
  for (const auto& [key, a] : m.Platforms) {
    w.Key(key);
    w.BeginObject();
    w.Field("url", a.URL);
    w.Field("size", a.Size);
    w.Field("sha256", a.SHA256);
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  return w.Finish();
}

Result<std::string> SignPayload(std::string_view payload, std::string_view privateKey, const std::string& keyID) {
  // The label is signed but left out of e.Payload, so a verifier must put it in front of the
  // payload again.
  std::string message(update::kSigningLabel);
  message.append(payload);
  auto sig = devauth::SignMessage(privateKey, message);
  if (!sig.ok()) return sig.error();
  update::Envelope e;
  e.Payload = std::string(payload);
  e.Signatures.push_back({keyID, *sig});
  return update::EncodeEnvelope(e);
}

Result<std::string> Publish(const PublishOptions& o, std::string_view privateKey) {
  // The channel becomes both a directory name and a part of the URL, hence no spaces or
  // separators.
  if (o.channel.empty() || o.channel.find_first_of(" /\\") != std::string::npos) {
    return Errorf("devrelease: invalid channel {}", o.channel);
  }
  std::string platform = o.platform.empty() ? update::Platform() : o.platform;
  std::string fileName = "agent-" + platform;
  // A key such as "linux/amd64" would otherwise add a directory level; it gives
  // "agent-linux-amd64", while the manifest keeps the key with its slash.
  std::replace(fileName.begin(), fileName.end(), '/', '-');
  const std::string relDir = "releases/" + o.version;
  std::error_code ec;
  fs::create_directories(fs::path(o.dir) / relDir, ec);
  fs::create_directories(fs::path(o.dir) / o.channel, ec);
  if (ec) return Errorf("devrelease: create {}: {}", o.dir, ec.message());
  const fs::path target = fs::path(o.dir) / relDir / fileName;
  fs::copy_file(o.binary, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return Errorf("devrelease: copy {}: {}", o.binary, ec.message());
  // Hashes the copy and not o.binary, so that size and digest describe the file to be served even
  // if the source changes meanwhile.
  auto sum = update::FileSHA256(target.string());
  if (!sum.ok()) return sum.error();

  update::Manifest m;
  m.Schema = update::kManifestSchema;
  m.Channel = o.channel;
  m.Version = o.version;
  m.Published = o.now.IsZero() ? Now() : o.now;
  m.Expires = m.Published + o.validFor;
  m.Platforms[platform] = {o.baseURL + "/" + relDir + "/" + fileName, sum->second, sum->first};
  // Checked before signing: if it fails, the channel's present manifest.json stays as it was,
  // though the executable has been copied.
  if (Error err = m.Validate()) return err;
  auto env = SignPayload(EncodeManifest(m), privateKey, KeyID(devauth::PublicKeyOf(privateKey)));
  if (!env.ok()) return env.error();
  if (Error err = writeFileAtomic((fs::path(o.dir) / o.channel).string(), "manifest.json", *env, 0644, true)) {
    return err;
  }
  return o.baseURL + "/" + o.channel + "/manifest.json";
}

}  // namespace corvane::devrelease
