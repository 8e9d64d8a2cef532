#include "update/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "update/keys.h"
#include "update_test_util.h"

namespace corvane::update {
namespace {

using ::testing::HasSubstr;
using namespace testing;

std::string Hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

Time At(const char* rfc3339) { return *ParseRFC3339(rfc3339); }

// The vector in docs/protocol.md ("Release manifests"): RFC 8032's first
// test key signs the label and a manifest.
TEST(SigningLabel, MatchesTheDocumentedVector) {
  EXPECT_EQ(kSigningLabel, "corvane-release-sig-v1");
  EXPECT_EQ(Hex("636f7276616e652d72656c656173652d7369672d7631"), kSigningLabel);
  const std::string seed = Hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const std::string pub = Hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string payload =
      R"({"schema":1,"channel":"stable","version":"1.2.0","published":"2027-01-04T10:00:00Z",)"
      R"("expires":"2027-02-03T10:00:00Z","platforms":{"linux/amd64":{"url":"https://updates.example.com/1.2.0/)"
      R"(agent-linux-amd64","size":1048576,"sha256":"5647f05ec18958947d32874eeb788fa396a05d0bab7c1b71f112ceb7e9b31eee"}}})";
  const std::string sig = Hex(
      "5ed1b1e4d50e4488518489fd52fe53972259eb5665284cc2bcabf7019cd6d532"
      "f5343566fdb20744fe06b72a27c5f78d25d61bc67bfa97a1afc6c1eedc2ff90f");
  const std::string envelope = R"({
  "payload": ")" + devauth::EncodeBase64(payload) + R"(",
  "signatures": [
    {
      "key_id": "test-1",
      "sig": "XtGx5NUORIhRhIn9Uv5TlyJZ61ZlKEzCvKv3AZzW1TL1NDVm/bIHRP4GtyonxfeNJdYbxnv6l6GvxsHu3C/5Dw=="
    }
  ]
}
)";
  // Ed25519 is deterministic: the release tool's signature is the vector's.
  EXPECT_EQ(devrelease::SignPayload(payload, seed + pub, "test-1").value(), envelope);
  auto m = Open(envelope, {pub}, At("2027-01-10T00:00:00Z"));
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->Version, "1.2.0");
  EXPECT_EQ(m->Platforms.at("linux/amd64").Size, 1048576);
  EXPECT_EQ(devauth::EncodeBase64(sig), "XtGx5NUORIhRhIn9Uv5TlyJZ61ZlKEzCvKv3AZzW1TL1NDVm/bIHRP4GtyonxfeNJdYbxnv6l6GvxsHu3C/5Dw==");
}

std::string ManifestJSON(const std::string& version = "1.2.0", const std::string& expires = "2027-02-03T10:00:00Z") {
  return R"({"schema":1,"channel":"stable","version":")" + version +
         R"(","published":"2027-01-04T10:00:00Z","expires":")" + expires +
         R"(","platforms":{"linux/amd64":{"url":"https://u.example/a","size":10,"sha256":")" + std::string(64, 'a') +
         R"("}}})";
}

TEST(Envelope, OneTrustedSignatureSuffices) {
  Key trusted = Key::New(), stranger = Key::New();
  const std::string payload = ManifestJSON();
  auto sign = [&](const Key& k, std::string_view message) { return devauth::SignMessage(k.priv, message).value(); };
  const std::string labelled = std::string(kSigningLabel) + payload;
  struct Case {
    const char* name;
    std::vector<Signature> sigs;
    std::string payload;
    bool valid;
  };
  std::string changed = payload;
  changed[changed.find("1.2.0")] = '9';
  const std::vector<Case> cases = {
      {"trusted", {{"t", sign(trusted, labelled)}}, payload, true},
      {"unknown key first, trusted second", {{"s", sign(stranger, labelled)}, {"t", sign(trusted, labelled)}}, payload,
       true},
      {"only an unknown key", {{"s", sign(stranger, labelled)}}, payload, false},
      {"payload changed after signing", {{"t", sign(trusted, labelled)}}, changed, false},
      {"signed without the label", {{"t", sign(trusted, payload)}}, payload, false},
      {"no signature", {}, payload, false},
      {"forged bytes", {{"t", std::string(64, '\x5a')}}, payload, false},
      {"short signature", {{"t", sign(trusted, labelled).substr(0, 63)}}, payload, false},
  };
  for (const auto& c : cases) {
    Envelope e{c.payload, c.sigs};
    // A key of the wrong length in the list is skipped, not fatal.
    EXPECT_EQ(e.verify({trusted.pub.substr(0, 31), trusted.pub}), c.valid) << c.name;
    auto m = openNoExpiry(EncodeEnvelope(e), {trusted.pub});
    if (c.valid) {
      EXPECT_TRUE(m.ok()) << c.name;
    } else {
      EXPECT_EQ(m.error(), kBadSignature) << c.name;
    }
  }
}

TEST(Open, RefusesInOrder) {
  Key key = Key::New();
  const Time now = At("2027-01-10T00:00:00Z");
  EXPECT_EQ(Open(Signed(ManifestJSON(), key), {}, now).error(), kNoKey);
  EXPECT_THAT(Open("{", {key.pub}, now).error().Message(), HasSubstr("update: parse envelope: invalid JSON"));
  EXPECT_EQ(Open(R"({"payload": 7})", {key.pub}, now).error().Message(),
            "update: parse envelope: \"payload\": want a string, got number");
  EXPECT_EQ(Open(R"({"payload": "!!"})", {key.pub}, now).error().Message(),
            "update: parse envelope: \"payload\": not standard base64");
  EXPECT_THAT(Open(Signed("not json", key), {key.pub}, now).error().Message(),
              HasSubstr("update: parse manifest: invalid JSON"));
  EXPECT_EQ(Open(Signed(R"({"schema": "1"})", key), {key.pub}, now).error().Message(),
            "update: parse manifest: \"schema\": want an integer, got string");
  EXPECT_EQ(Open(Signed(R"({"platforms": {"linux/amd64": {"size": 1.5}}})", key), {key.pub}, now).error().Message(),
            "update: parse manifest: \"platforms.linux/amd64.size\": want an integer, got number");
}

TEST(Open, ExpiresAtTheInstantNamedInItsZone) {
  Key key = Key::New();
  const std::string env = Signed(ManifestJSON("1.2.0", "2027-02-03T11:30:00+01:00"), key);
  EXPECT_TRUE(Open(env, {key.pub}, At("2027-02-03T10:29:59Z")).ok());
  auto at = Open(env, {key.pub}, At("2027-02-03T10:30:00Z"));
  EXPECT_TRUE(Is(at.error(), kManifestExpired));
  EXPECT_EQ(at.error().Message(), "update: manifest has expired (expired 2027-02-03 11:30:00)");
  EXPECT_TRUE(Is(Open(env, {key.pub}, At("2030-01-01T00:00:00Z")).error(), kManifestExpired));
  // A stored release is re-checked long after its manifest expired.
  EXPECT_TRUE(openNoExpiry(env, {key.pub}).ok());
}

TEST(Validate, ChecksEachRuleInOrder) {
  Key key = Key::New();
  auto base = [] {
    Manifest m;
    m.Schema = 1;
    m.Channel = "stable";
    m.Version = "1.2.0";
    m.Expires = Time::FromUnix(2000000000);
    m.Platforms["linux/amd64"] = {"https://u.example/a", 10, std::string(64, 'a')};
    return m;
  };
  struct Case {
    const char* name;
    std::function<void(Manifest&)> change;
    const char* err;
  };
  const std::vector<Case> cases = {
      {"valid", [](Manifest&) {}, ""},
      {"largest size", [](Manifest& m) { m.Platforms.begin()->second.Size = 268435456; }, ""},
      {"schema", [](Manifest& m) { m.Schema = 2; }, "update: manifest schema 2, this agent reads 1"},
      {"no channel", [](Manifest& m) { m.Channel = ""; }, "update: invalid channel \"\""},
      {"blank in channel", [](Manifest& m) { m.Channel = "a b"; }, "update: invalid channel \"a b\""},
      {"slash in channel", [](Manifest& m) { m.Channel = "a/b"; }, "update: invalid channel \"a/b\""},
      {"backslash in channel", [](Manifest& m) { m.Channel = "a\\b"; }, "update: invalid channel \"a\\\\b\""},
      {"development version", [](Manifest& m) { m.Version = "1.2.0-dirty"; },
       "update: \"1.2.0-dirty\" is not a release version"},
      {"no version", [](Manifest& m) { m.Version = "1.2"; }, "update: \"1.2\" is not a release version"},
      {"no expiry", [](Manifest& m) { m.Expires = Time(); }, "update: manifest has no expiry"},
      {"no platform", [](Manifest& m) { m.Platforms.clear(); }, "update: manifest lists no platform"},
      {"http URL", [](Manifest& m) { m.Platforms.begin()->second.URL = "http://u.example/a"; },
       "update: linux/amd64: URL \"http://u.example/a\" is not https"},
      {"size 0", [](Manifest& m) { m.Platforms.begin()->second.Size = 0; },
       "update: linux/amd64: size 0 out of range"},
      {"size above 256 MiB", [](Manifest& m) { m.Platforms.begin()->second.Size = 268435457; },
       "update: linux/amd64: size 268435457 out of range"},
      {"upper-case digest", [](Manifest& m) { m.Platforms.begin()->second.SHA256 = std::string(64, 'A'); },
       "update: linux/amd64: sha256 must be 64 lowercase hex digits"},
      {"short digest", [](Manifest& m) { m.Platforms.begin()->second.SHA256 = std::string(63, 'a'); },
       "update: linux/amd64: sha256 must be 64 lowercase hex digits"},
  };
  for (const auto& c : cases) {
    Manifest m = base();
    c.change(m);
    EXPECT_EQ(m.Validate().Message(), c.err) << c.name;
    // The same checks apply to a signed manifest, expiry test or not.
    auto opened = openNoExpiry(Signed(devrelease::EncodeManifest(m), key), {key.pub});
    EXPECT_EQ(opened.error().Message(), c.err) << c.name;
  }
}

TEST(CheckHTTPS, OnlyHTTPSWithAHost) {
  EXPECT_TRUE(checkHTTPS("https://updates.example/a/manifest.json").ok());
  EXPECT_TRUE(checkHTTPS("HTTPS://updates.example:8443/m").ok());
  EXPECT_EQ(checkHTTPS("http://updates.example/m").Message(), "URL \"http://updates.example/m\" is not https");
  EXPECT_EQ(checkHTTPS("ftp://updates.example/m").Message(), "URL \"ftp://updates.example/m\" is not https");
  EXPECT_EQ(checkHTTPS("https://").Message(), "URL \"https://\" is not https");
  EXPECT_EQ(checkHTTPS("https://exa mple/m").Message(), "invalid URL \"https://exa mple/m\"");
}

TEST(TrustedKeys, FileThenBuildKeys) {
  Key a = Key::New(), b = Key::New();
  const std::string A = devauth::EncodeBase64(a.pub), B = devauth::EncodeBase64(b.pub);
  EXPECT_TRUE(trustedKeysFrom("# only comments\n\n   # indented\n", "")->empty());
  auto keys = trustedKeysFrom("# header\n  " + A + "  \r\n\n", B + "," + A);
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(*keys, (PublicKeys{a.pub, b.pub, a.pub}));

  const std::string short31 = devauth::EncodeBase64(std::string(31, 'k'));
  EXPECT_EQ(trustedKeysFrom(A + "\n" + short31 + "\n", "").error().Message(),
            "update: trusted_keys.txt: \"" + short31 + "\" is not a base64 Ed25519 public key");
  EXPECT_EQ(trustedKeysFrom("", "not-base64").error().Message(),
            "update: build keys: \"not-base64\" is not a base64 Ed25519 public key");
  EXPECT_THAT(ParseKeys(std::string(70000, '#')).error().Message(), HasSubstr("longer than"));

  // This build: the one key of trusted_keys.txt and no build keys.
  auto built = TrustedKeys();
  ASSERT_TRUE(built.ok()) << built.error().Message();
  EXPECT_EQ(built->size(), 1u);
}

TEST(Platform, NamesThisBuild) {
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(Platform(), "linux/amd64");
#else
  EXPECT_NE(Platform().find('/'), std::string::npos);
#endif
}

}  // namespace
}  // namespace corvane::update
