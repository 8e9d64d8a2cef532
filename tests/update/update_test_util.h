// What the update tests share: signing keys, manifests signed the way the
// release tool signs them, temporary directories and fake agent executables.
#pragma once

#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "devauth/devauth.h"
#include "devrelease/release.h"
#include "update/manifest.h"

namespace corvane::update::testing {

namespace fs = std::filesystem;

inline std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteAll(const fs::path& p, const std::string& data, fs::perms perms = fs::perms::owner_read |
                                                                                    fs::perms::owner_write) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  fs::permissions(p, perms);
}

// A shell script that answers "version" as an agent of that version does,
// and exits with status 3 for anything else.
inline std::string FakeAgent(const std::string& version) {
  return "#!/bin/sh\nif [ \"$1\" = version ]; then echo \"agent " + version +
         " (test)\"; exit 0; fi\nexit 3\n";
}

inline void WriteExecutable(const fs::path& p, const std::string& data) {
  WriteAll(p, data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "corvane-update.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

struct Key {
  std::string pub, priv;
  static Key New() {
    auto k = devauth::GenerateKey();
    return {k->public_key, k->private_key};
  }
};

inline std::string Signed(const std::string& payload, const Key& key) {
  auto env = devrelease::SignPayload(payload, key.priv, devrelease::KeyID(key.pub));
  return env.ok() ? *env : std::string();
}

// A valid manifest for this platform, expiring a month after now.
inline Manifest MakeManifest(const std::string& version, const std::string& url, const std::string& data, Time now,
                             const std::string& channel = "stable") {
  unsigned char md[32];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : md) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  Manifest m;
  m.Schema = 1;
  m.Channel = channel;
  m.Version = version;
  m.Published = now;
  m.Expires = now + std::chrono::hours(24 * 30);
  m.Platforms[Platform()] = {url, static_cast<int64_t>(data.size()), hex};
  return m;
}

}  // namespace corvane::update::testing
