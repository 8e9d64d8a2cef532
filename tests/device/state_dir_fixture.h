// A state directory of the test's own, and identities written into it as
// pairing writes them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/file.h"
#include "devauth/devauth.h"
#include "device/identity.h"
#include "test_support.h"

namespace corvane::device {

class StateDirTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test_support::MakeTempDir("corvane-identity").string(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(std::string_view name) const { return JoinPath(dir_, name); }
  bool Exists(std::string_view name) const { return std::filesystem::exists(Path(name)); }

  // An identity for a fresh key, as pairing builds it.
  static Identity NewIdentity(std::string device_id) {
    auto kp = devauth::GenerateKey();
    EXPECT_TRUE(kp.ok());
    Identity id;
    id.DeviceID = std::move(device_id);
    id.PartnerID = "partner-7";
    id.PublicKey = devauth::EncodeBase64(kp->public_key);
    id.API = "https://pair.example.test";
    id.ConsentVersion = "agent-v1";
    id.PairedAt = *ParseRFC3339("2026-03-01T10:00:00Z");
    id.Key = kp->private_key;
    return id;
  }
  // What pairing writes before it calls the API.
  void WriteKey(std::string_view name, const std::string& key) const {
    ASSERT_FALSE(writeFileAtomic(dir_, name, *devauth::MarshalPrivateKey(key), 0600, true));
  }
  void WriteJSON(const Identity& id) const {
    ASSERT_FALSE(writeFileAtomic(dir_, kIdentityFile, EncodeJSON(id), 0600, true));
  }

  std::string dir_;
};

}  // namespace corvane::device
