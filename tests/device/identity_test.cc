#include "device/identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "control/files.h"
#include "devauth/devauth.h"
#include "state_dir_fixture.h"

namespace corvane::device {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(ValidDeviceID, OnlyTheCanonicalLowerCaseForm) {
  EXPECT_TRUE(ValidDeviceID("0f8fad5b-d9cb-469f-a165-70867728950e"));
  for (const char* bad : {
           "0F8FAD5B-D9CB-469F-A165-70867728950E",
           "0f8fad5bd9cb469fa16570867728950e",
           "{0f8fad5b-d9cb-469f-a165-70867728950e}",
           "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
           "0f8fad5b-d9cb-469f-a165-70867728950",
           "0f8fad5b-d9cb-469f-a165-70867728950g",
           "0f8fad5b-d9cb-469f-a165+70867728950e",
           "",
       }) {
    EXPECT_FALSE(ValidDeviceID(bad)) << bad;
  }
}

using LoadIdentityTest = StateDirTest;

TEST_F(LoadIdentityTest, LoadsAndSigns) {
  Identity id = NewIdentity("0f8fad5b-d9cb-469f-a165-70867728950e");
  WriteJSON(id);
  WriteKey(kKeyFile, id.Key);
  EXPECT_TRUE(IsPaired(dir_));
  auto got = LoadIdentity(dir_);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, id);

  auto signer = got->Signer();
  ASSERT_TRUE(signer.ok());
  const std::string nonce(32, 'c');
  auto sig = signer->Sign(nonce);
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(devauth::Verify(*devauth::ParsePublicKey(id.PublicKey), nonce, *sig));

  Identity keyless = id;
  keyless.Key.resize(32);
  EXPECT_EQ(keyless.Signer().error(), devauth::kInvalidPrivateKey);
}

TEST_F(LoadIdentityTest, DeviceJSONIsWrittenWithEveryKey) {
  Identity id = NewIdentity("0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(EncodeJSON(id), "{\n  \"device_id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
                            "  \"partner_id\": \"partner-7\",\n  \"public_key\": \"" +
                                id.PublicKey +
                                "\",\n  \"api\": \"https://pair.example.test\",\n"
                                "  \"consent_version\": \"agent-v1\",\n  \"paired_at\": \"2026-03-01T10:00:00Z\"\n}\n");
}

TEST_F(LoadIdentityTest, NotPairedWithoutDeviceJSON) {
  EXPECT_FALSE(IsPaired(dir_));
  auto got = LoadIdentity(dir_);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), kNotPaired));
  EXPECT_EQ(got.error().Message(),
            "agent: this device is not paired yet (run: agent pair): no device.json in " + dir_);
}

TEST_F(LoadIdentityTest, PendingKeyCompletesAnInterruptedPairing) {
  Identity id = NewIdentity("0f8fad5b-d9cb-469f-a165-70867728950e");
  WriteJSON(id);
  WriteKey(kPendingKeyFile, id.Key);
  auto got = LoadIdentity(dir_);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Key, id.Key);
  EXPECT_FALSE(Exists(kPendingKeyFile));
  ASSERT_TRUE(Exists(kKeyFile));
  got = LoadIdentity(dir_);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Key, id.Key);
}

TEST_F(LoadIdentityTest, KeyProblems) {
  Identity id = NewIdentity("0f8fad5b-d9cb-469f-a165-70867728950e");
  const std::string other = NewIdentity("x").Key;
  const struct {
    const char* what;
    const char* key;      // contents of device.key: "own", "other", "junk" or nullptr
    const char* pending;  // same for device.key.pending
    const char* want;
    bool not_paired;
  } cases[] = {
      {"another key, no pending", "other", nullptr,
       "agent: device.key: key file does not match the paired device", false},
      {"another key, another pending", "other", "other",
       "agent: device.key: key file does not match the paired device", false},
      {"no key, no pending", nullptr, nullptr,
       "agent: this device is not paired yet (run: agent pair): device.key is missing in ", true},
      {"no key, another pending", nullptr, "other", "device.key is missing in ", true},
      {"junk key", "junk", nullptr, "agent: device.key: devauth: no PEM private key found", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    WriteJSON(id);
    auto put = [&](std::string_view name, const char* which) {
      if (!which) return;
      if (std::string_view(which) == "junk") {
        std::ofstream(Path(name)) << "junk";
      } else {
        WriteKey(name, std::string_view(which) == "own" ? id.Key : other);
      }
    };
    put(kKeyFile, c.key);
    put(kPendingKeyFile, c.pending);
    auto got = LoadIdentity(dir_);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().Message(), HasSubstr(c.want));
    EXPECT_EQ(Is(got.error(), kNotPaired), c.not_paired);
    EXPECT_EQ(Is(got.error(), kKeyMismatch), std::string_view(c.want).find("does not match") != std::string::npos);
  }
}

TEST_F(LoadIdentityTest, BadDeviceJSON) {
  Identity id = NewIdentity("0f8fad5b-d9cb-469f-a165-70867728950e");
  Identity upper = id;
  upper.DeviceID = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  Identity url_key = id;
  url_key.PublicKey = devauth::EncodeBase64(std::string(32, '\xff'));
  std::replace(url_key.PublicKey.begin(), url_key.PublicKey.end(), '/', '_');
  const struct {
    std::string json;
    const char* want;
  } cases[] = {
      {EncodeJSON(upper), "agent: device.json has an invalid device_id"},
      {EncodeJSON(url_key), "agent: device.json: devauth: public key must be standard base64 of 32 bytes"},
      {"{\"device_id\": 1}", "agent: parse device.json: \"device_id\": want a string, got number"},
      {"nonsense", "agent: parse device.json: invalid JSON: "},
  };
  for (const auto& c : cases) {
    std::ofstream(Path(kIdentityFile), std::ios::trunc) << c.json;
    auto got = LoadIdentity(dir_);
    ASSERT_FALSE(got.ok()) << c.json;
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.want));
    EXPECT_FALSE(Is(got.error(), kNotPaired));
  }
}

using SaveIdentityTest = StateDirTest;

TEST_F(SaveIdentityTest, WritesDeviceJSONThenMovesTheKey) {
  Identity id = NewIdentity("0f8fad5b-d9cb-469f-a165-70867728950e");
  WriteKey(kPendingKeyFile, id.Key);
  std::vector<std::string> steps;
  ASSERT_FALSE(SaveIdentity(dir_, id, [&](std::string_view s) { steps.emplace_back(s); }));
  EXPECT_THAT(steps, ::testing::ElementsAre("device.json created", "device.json written", "device.json synced",
                                            "device.json closed", "device.json renamed",
                                            "device.json directory synced", "device.key renamed"));
  EXPECT_FALSE(Exists(kPendingKeyFile));
  if (test_support::kHasPermissionBits) {
    EXPECT_EQ(Stat(Path(kIdentityFile))->Perm(), 0600u);
    EXPECT_EQ(Stat(Path(kKeyFile))->Perm(), 0600u);
  }
  auto got = LoadIdentity(dir_);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, id);

  // Saved again with the key already moved: fine for this key only.
  ASSERT_FALSE(SaveIdentity(dir_, id));
  Identity other = NewIdentity("0f8fad5b-d9cb-469f-a165-70867728950e");
  Error err = SaveIdentity(dir_, other);
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsNotExist(err));
}

}  // namespace
}  // namespace corvane::device
