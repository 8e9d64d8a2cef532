#include "cmd/agent/credentials.h"

#include <cstdlib>

#include "cmd/agent/pairing_service.h"
#include "core/file.h"
#include "device/identity.h"

namespace corvane::agentcmd {

namespace {
// A token is a short line; a larger file is refused.
constexpr size_t kMaxTokenFileSize = 1 << 20;
}  // namespace

Result<std::string> readToken(const std::string& path) {
  std::string text;
  if (!path.empty()) {
    // A read error must not pass as an empty token.
    auto data = ReadRegularFile(path, kMaxTokenFileSize);
    if (!data.ok()) return Wrap(data.error(), "read token");
    text = std::move(*data);
  } else if (const char* env = std::getenv("CORVANE_AGENT_TOKEN")) {
    text = env;
  }
  size_t b = text.find_first_not_of(" \t\r\n"), e = text.find_last_not_of(" \t\r\n");
  text = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
  if (text.empty() && path.empty()) return Error::New("no token: use -token-file or set CORVANE_AGENT_TOKEN");
  return text;
}

Result<Credentials> credentials(const Context& ctx, const std::string& revoked, bool wait, const obs::Logger& log,
                                const RunConfig& cfg) {
  bool announced = false;
  for (;;) {
    // A paired device signs with its key, unless that key is the one the
    // edge revoked.
    auto id = device::LoadIdentity(cfg.StateDir);
    if (id.ok() && id->DeviceID != revoked) {
      auto signer = id->Signer();
      if (!signer.ok()) return signer.error();
      if (!cfg.TokenFile.empty()) {
        log.Warn("device is paired: ignoring the PoC token file", {{"token_file", cfg.TokenFile}});
      }
      Credentials c;
      c.kind = "device-key";
      c.deviceID = id->DeviceID;
      c.sign = [s = *signer](const std::string& nonce) { return s.Sign(nonce); };
      return c;
    }
    if (!id.ok() && !Is(id.error(), device::kNotPaired)) return id.error();
    // An unpaired device may use the static token.
    if (revoked.empty()) {
      auto token = readToken(cfg.TokenFile);
      if (token.ok()) {
        log.Warn("device is not paired: using the static PoC token");
        Credentials c;
        c.kind = "token";
        c.deviceID = cfg.DeviceID;
        c.token = *token;
        return c;
      }
      if (!cfg.TokenFile.empty()) return token.error();
      if (!wait) return Errorf("{}; the PoC token can be given with -token-file or {}", id.error(), "CORVANE_AGENT_TOKEN");
    }
    // The service waits to be paired (or paired again, after a revocation).
    if (!announced) {
      log.Warn("waiting for this device to be paired (run: agent pair)", {{"state_dir", cfg.StateDir}});
      announced = true;
    }
    if (!waitForIdentity(ctx, revoked, log, cfg)) return Credentials{};
  }
}

}  // namespace corvane::agentcmd
