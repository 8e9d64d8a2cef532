/*
 * Decodes, authenticates and checks release manifests, and writes envelopes. The order in
 * openNoExpiry matters: only the envelope is parsed before a signature has verified, and the
 * manifest inside it is read and validated afterwards. The payload stays the exact decoded bytes
 * throughout, because a signature covers those bytes and not their JSON meaning. Open adds the
 * expiry test on top.
 */
#include "update/manifest.h"

#include <absl/time/time.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/quote.h"
#include "devauth/devauth.h"
#include "https/url.h"
#include "platform/build.h"
#include "update/version.h"

namespace corvane::update {

const Error kManifestExpired = Error::New("update: manifest has expired");
const Error kOtherChannel = Error::New("update: manifest is for another channel");
const Error kBadSignature = Error::New("update: manifest signature is not valid for any trusted key");
const Error kNoKey = Error::New("update: no update signing key is built into this agent");

namespace {

Result<std::string> decodeBytes(std::string_view name, const std::string& text) {
  auto raw = devauth::DecodeBase64Strict(text);
  if (!raw) return Errorf("{}: not standard base64", Quote(name));
  return std::move(*raw);
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The offset from UTC that an RFC 3339 text names ("Z" or "+hh:mm").
int offsetOf(std::string_view text) {
  // The length test keeps size() - 6 from wrapping below zero; six characters are just what
  // "+hh:mm" takes.
  if (text.size() < 6 || text.back() == 'Z' || text.back() == 'z') return 0;
  std::string_view off = text.substr(text.size() - 6);
  if ((off[0] != '+' && off[0] != '-') || off[3] != ':') return 0;
  int h = (off[1] - '0') * 10 + (off[2] - '0'), m = (off[4] - '0') * 10 + (off[5] - '0');
  // The sign covers hours and minutes alike: "-05:30" gives -(5 * 3600 + 30 * 60) = -19800.
  return (off[0] == '-' ? -1 : 1) * (h * 3600 + m * 60);
}

}  // namespace

// Tries each signature against each key of the right length until one pair verifies, so one good
// signature is enough, and an empty list on either side gives false.
bool Envelope::verify(const PublicKeys& keys) const {
  std::string message;
  message.reserve(kSigningLabel.size() + Payload.size());
  message.append(kSigningLabel).append(Payload);
  for (const Signature& s : Signatures) {
    for (const std::string& key : keys) {
      if (key.size() != devauth::kPublicKeySize) continue;
      if (devauth::VerifyMessage(key, message, s.Sig)) return true;
    }
  }
  return false;
}

Result<Envelope> ParseEnvelope(std::string_view data) {
  std::string payload;
  // The texts are gathered first and decoded after the JSON, as the field callbacks return no
  // error through which bad base64 could be reported.
  std::vector<std::pair<std::string, std::string>> sigs;  // key id, base64
  Error err = JsonFields::Decode(data, [&](JsonFields& f) {
    f.Read("payload", payload);
    f.List("signatures", [&](JsonFields& s) {
      auto& [id, sig] = sigs.emplace_back();
      s.Read("key_id", id);
      s.Read("sig", sig);
    });
  });
  if (err) return err;
  Envelope e;
  auto p = decodeBytes("payload", payload);
  if (!p.ok()) return p.error();
  e.Payload = std::move(*p);
  for (size_t i = 0; i < sigs.size(); ++i) {
    // One signature that is not base64 refuses the whole envelope, even if another would verify.
    // The index counts from 0, so the second is named "signatures[1].sig".
    auto sig = decodeBytes("signatures[" + std::to_string(i) + "].sig", sigs[i].second);
    if (!sig.ok()) return sig.error();
    e.Signatures.push_back({sigs[i].first, std::move(*sig)});
  }
  return e;
}

// Writes the same keys that ParseEnvelope reads; base64 carries the payload bytes through JSON
// unchanged.
std::string EncodeEnvelope(const Envelope& e) {
  JsonWriter w;
  w.BeginObject();
  w.Field("payload", devauth::EncodeBase64(e.Payload));
  w.Key("signatures");
  w.BeginArray();
  for (const Signature& s : e.Signatures) {
    w.BeginObject();
    w.Field("key_id", s.KeyID);
    w.Field("sig", devauth::EncodeBase64(s.Sig));
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Finish();
}

Result<Manifest> ParseManifest(std::string_view data) {
  Manifest m;
  std::string expiresText;
  Error err = JsonFields::Decode(data, [&](JsonFields& f) {
    f.Read("schema", m.Schema);
    f.Read("channel", m.Channel);
    f.Read("version", m.Version);
    f.Read("published", m.Published);
    f.Read("expires", m.Expires);
    // The same key is read a second time as text, to recover the zone it was written in for
    // ExpiresOffset.
    f.Read("expires", expiresText);
    f.Members("platforms", [&](const std::string& name, JsonFields& a) {
      // The entry exists as soon as its name is seen, so a platform with no fields keeps an empty
      // URL and size 0, which Validate refuses.
      Artifact& art = m.Platforms[name];
      a.Read("url", art.URL);
      a.Read("size", art.Size);
      a.Read("sha256", art.SHA256);
    });
  });
  if (err) return err;
  m.ExpiresOffset = offsetOf(expiresText);
  return m;
}

Error checkHTTPS(std::string_view url) {
  auto u = https::ParseURL(url);
  if (!u.ok()) return Errorf("invalid URL {}", Quote(url));
  if (u->scheme != "https" || u->host.empty()) return Errorf("URL {} is not https", Quote(url));
  return {};
}

// Errors carry no "update:" prefix; Manifest::Validate and Client::Download add it with their own
// context.
Error Artifact::validate() const {
  if (Error err = checkHTTPS(URL)) return err;
  // Client::Download relies on this range when it converts the size to unsigned and adds 1 for its
  // byte limit.
  if (Size < 1 || Size > kMaxArtifactSize) return Errorf("size {} out of range", Size);
  // Upper case is refused because computed digests are lower case and are compared with this text
  // as plain strings.
  if (SHA256.size() != 64 || !std::all_of(SHA256.begin(), SHA256.end(), isLowerHex)) {
    return Error::New("sha256 must be 64 lowercase hex digits");
  }
  return {};
}

// The schema is tested first, so a manifest of another schema is reported as such and not by some
// field that differs.
Error Manifest::Validate() const {
  if (Schema != kManifestSchema) return Errorf("update: manifest schema {}, this agent reads {}", Schema, kManifestSchema);
  if (Channel.empty() || Channel.find_first_of(" /\\") != std::string::npos) {
    return Errorf("update: invalid channel {}", Quote(Channel));
  }
  if (!IsRelease(Version)) return Errorf("update: {} is not a release version", Quote(Version));
  if (Expires.IsZero()) return Error::New("update: manifest has no expiry");
  if (Platforms.empty()) return Error::New("update: manifest lists no platform");
  // Every platform is checked, not just this build's, so one bad entry refuses the manifest
  // everywhere.
  for (const auto& [key, art] : Platforms) {
    if (Error err = art.validate()) return Errorf("update: {}: {}", key, err);
  }
  return {};
}

Result<Manifest> openNoExpiry(std::string_view data, const PublicKeys& keys) {
  // Without this test an agent with no keys would report a bad signature, as verify is false for
  // an empty key list.
  if (keys.empty()) return kNoKey;
  auto env = ParseEnvelope(data);
  if (!env.ok()) return Errorf("update: parse envelope: {}", env.error());
  if (!env->verify(keys)) return kBadSignature;
  auto m = ParseManifest(env->Payload);
  if (!m.ok()) return Errorf("update: parse manifest: {}", m.error());
  if (Error err = m->Validate()) return err;
  return m;
}

Result<Manifest> Open(std::string_view data, const PublicKeys& keys, Time now) {
  auto m = openNoExpiry(data, keys);
  if (!m.ok()) return m;
  if (!(now < m->Expires)) {
    // The time is shown as the manifest wrote it: 12:00 at +02:00 has offset 7200 and prints as
    // 12:00:00, not 10:00:00.
    return Errorf("{} (expired {})", kManifestExpired, formatClock(m->Expires, absl::FixedTimeZone(m->ExpiresOffset)));
  }
  return m;
}

// Slot::Verify looks this text up unchanged in Manifest::Platforms, so a key spelled differently
// counts as a release with no executable for this system.
std::string Platform() {
  std::string arch = platform::kBuildArch;
#if defined(__arm__) && defined(__ARM_ARCH)
  // 32-bit ARM executables differ by architecture version: "armv6", "armv7".
  arch += "v" + std::to_string(__ARM_ARCH);
#endif
  return std::string(platform::kBuildOS) + "/" + arch;
}

std::string formatClock(Time t, const absl::TimeZone& zone) {
  return absl::FormatTime("%Y-%m-%d %H:%M:%S", t.ToAbsl(), zone);
}

}  // namespace corvane::update
