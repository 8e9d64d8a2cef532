#include "devauth/devauth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/file.h"
#include "test_support.h"

namespace corvane::devauth {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// RFC 8032, test 1: seed and public key.
const std::string kSeed = Unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const std::string kPublic = Unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const std::string kPrivate = kSeed + kPublic;
constexpr char kPEM[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
    "-----END PRIVATE KEY-----\n";

constexpr char kRSAPEM[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIICeAIBADANBgkqhkiG9w0BAQEFAASCAmIwggJeAgEAAoGBAMBw8WLP3GC184/X\n"
    "L2uohyfGZVPC6SIIQvT3kIBCES6G0mzyzg3OF1tXPQSdX8rm3U9udVTCySAeWNSH\n"
    "v6GvUeHKb5ZdkOKwLH48ECFXavCxO4C+4hxAfflOp5KoJ01HNZbRxPur56AJgMcY\n"
    "lkBKTF8Y5jse63FXJtLLIqmMEEMXAgMBAAECgYEAhuQkL3EoNpoTufXKBZrB8j18\n"
    "9TOgmvxTgsatgVnOFWDnyvp/OOoHMT17RerSJLWi13TDxcArntnmxkLJLppnt7dx\n"
    "E37HFt1/B+T1El3GJYlUoBfnwgUu6J5q/cDTE2Bxhs/+PoZ7cufqpAcBhkzfqx0s\n"
    "MkFLTviWE1QnPKYzXWECQQDuINxMCKm7UySStekObUU9Ywlrcb1Oz+VfB/HG8wZZ\n"
    "URzR/cHS9uDWM5StAyvrbVeYaYg/uroVesAhrDVWeJXpAkEAzuJMcU1A/TKSsWIG\n"
    "hBTM5yfTMeoL1po9dORW12nz1Nf24CFg8Q8wQ3FUschCJ2aDd9eSIRthyFkYbxzz\n"
    "klVw/wJAEDDbya+tGreEfRUxS3HSi2H4ef25yWoJRnTb05Mik2AYfY6rZxSyJN5M\n"
    "9ZaJnfBJTGugf/TKQjueZKu41LBOQQJBAMDUgwW0SRf3NG2rfYFM1fO61goXKXOc\n"
    "jh3O2varpf7EUTJ1SiNF0el6z8NpcefBkFZ6kpTTLeAM0051wL2rb8cCQQCRfw8T\n"
    "6/9X1CdicsPnIujg0KsoLk0gNkSdHLBc0p2rfK/FrfwQu305FfRmULGInvZ9fR9r\n"
    "gBsxf/DDb5tqmyDr\n"
    "-----END PRIVATE KEY-----\n";
constexpr char kX25519PEM[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VuBCIEIIBEYh8HrKTsSttQolP54FuLClH8DV/ySbLu3D86mhZV\n"
    "-----END PRIVATE KEY-----\n";

TEST(Sign, NonceOfAtLeast16BytesIsSignedOverTheLabel) {
  EXPECT_EQ(kAuthContext.size(), 13u);
  auto short_sig = Sign(kPrivate, std::string(15, 'n'));
  ASSERT_FALSE(short_sig.ok());
  EXPECT_EQ(short_sig.error(), kNonceTooShort);
  EXPECT_EQ(short_sig.error().Message(), "devauth: challenge nonce too short");

  const std::string nonce(16, '\x5a');
  auto sig = Sign(kPrivate, nonce);
  ASSERT_TRUE(sig.ok()) << sig.error().Message();
  EXPECT_EQ(sig->size(), 64u);
  EXPECT_TRUE(Verify(kPublic, nonce, *sig));
  // The signature covers the label: it is not a signature of the bare nonce,
  // nor of another nonce.
  EXPECT_FALSE(Verify(kPublic, std::string(16, '\x5b'), *sig));
  std::string tampered = *sig;
  tampered[0] ^= 1;
  EXPECT_FALSE(Verify(kPublic, nonce, tampered));
  // Ed25519 is deterministic: the same message gives the same signature.
  EXPECT_EQ(*Sign(kPrivate, nonce), *sig);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// The vector of docs/protocol.md: an edge checks against the same bytes.
TEST(Sign, DocumentedTestVector) {
  EXPECT_EQ(kAuthContext, "ptun1-auth-v1");
  auto sig = Sign(kPrivate, std::string(16, 'Z'));
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(*sig, Unhex("84f9877c0f295c8265787dc97391764a897bd1f41c4e200fc8974da9d645f303"
                        "8d7dd3b9235124e3f3270fa5458c3c4f099fe717aad93b5aa0ce323aa4bd3b09"));
}

TEST(Sign, OnlyA64ByteKey) {
  for (const std::string& key : {kSeed, kPrivate + "x", std::string()}) {
    EXPECT_EQ(Sign(key, std::string(32, 'n')).error(), kInvalidPrivateKey);
    EXPECT_EQ(MarshalPrivateKey(key).error(), kInvalidPrivateKey);
  }
}

TEST(GenerateKey, GivesAWorkingPair) {
  auto a = GenerateKey();
  auto b = GenerateKey();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->private_key, b->private_key);
  EXPECT_EQ(a->public_key, PublicKeyOf(a->private_key));
  auto sig = Sign(a->private_key, std::string(32, 'x'));
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(Verify(a->public_key, std::string(32, 'x'), *sig));
  EXPECT_FALSE(Verify(b->public_key, std::string(32, 'x'), *sig));
}

TEST(ParsePublicKey, StrictStandardBase64Of32Bytes) {
  const std::string good = EncodeBase64(kPublic);
  ASSERT_EQ(good, "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
  auto pub = ParsePublicKey(good);
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(*pub, kPublic);

  std::string url_safe = good;
  url_safe[21] = '_';  // the "/" of the standard alphabet
  for (const std::string& bad : {
           url_safe,
           good.substr(0, 43),                                // padding missing
           EncodeBase64(kPublic.substr(0, 31)),               // 31 bytes
           EncodeBase64(kPublic + "x"),                       // 33 bytes
           good.substr(0, 42) + "p=",                         // stray bits before the padding
           " " + good,                                        // stray character
           good.substr(0, 20) + "\n" + good.substr(20, 23),  // line break
           std::string(),
       }) {
    auto r = ParsePublicKey(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), "devauth: public key must be standard base64 of 32 bytes");
  }
}

TEST(Base64, RoundTripsAndRefusesOtherTexts) {
  for (std::string_view s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto back = DecodeBase64Strict(EncodeBase64(s));
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(EncodeBase64("foobar"), "Zm9vYmFy");
  EXPECT_EQ(EncodeBase64("fo"), "Zm8=");
  for (std::string_view bad : {"Zm8", "Zm9=", "Zg==Zg==", "Z===", "Zm8=\n", "Zh=="}) {
    EXPECT_FALSE(DecodeBase64Strict(bad)) << bad;
  }
}

TEST(PrivateKeyFile, MarshalIsPKCS8PEMAndParsesBack) {
  auto pem = MarshalPrivateKey(kPrivate);
  ASSERT_TRUE(pem.ok());
  EXPECT_EQ(*pem, kPEM);
  auto key = ParsePrivateKey(kPEM);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  EXPECT_EQ(*key, kPrivate);
  // Text before the block is skipped, as PEM readers do.
  key = ParsePrivateKey(std::string("comment line\n") + kPEM);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*key, kPrivate);
}

TEST(PrivateKeyFile, RefusesWhatIsNotAnEd25519PKCS8Block) {
  const std::string body = "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n";
  const struct {
    const char* what;
    std::string data;
    const char* want;
  } cases[] = {
      {"RSA key", kRSAPEM, "devauth: private key is not Ed25519"},
      {"other block type", "-----BEGIN EC PRIVATE KEY-----\n" + body + "-----END EC PRIVATE KEY-----\n",
       "devauth: no PEM private key found"},
      {"no block", "just text", "devauth: no PEM private key found"},
      {"empty", "", "devauth: no PEM private key found"},
      {"not PKCS #8 inside", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "devauth: parse private key: "},
      {"X25519 key", kX25519PEM, "devauth: private key is not Ed25519"},
  };
  for (const auto& c : cases) {
    auto r = ParsePrivateKey(c.data);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_THAT(r.error().Message(), StartsWith(c.want)) << c.what;
    EXPECT_EQ(ERR_peek_error(), 0u) << c.what;  // nothing left for the next library user
  }
}

TEST(PrivateKeyFile, LoadReadsTheFileAndKeepsOpenErrors) {
  const test_support::TempDir dir("corvane-devauth");
  const std::string path = dir / "device.key";
  std::ofstream(path) << kPEM;
  auto key = LoadPrivateKeyFile(path);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*key, kPrivate);
  auto missing = LoadPrivateKeyFile(dir / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
}

}  // namespace
}  // namespace corvane::devauth
