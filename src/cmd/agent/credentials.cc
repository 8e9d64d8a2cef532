#include "cmd/agent/credentials.h"

#include <cstdlib>

#include "device/identity.h"
#include "core/file.h"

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
  // 1-2. A paired device signs with its key.
  auto id = device::LoadIdentity(cfg.StateDir);
  if (id.ok() && id->DeviceID != revoked) {
    auto signer = id->Signer();
    if (!signer.ok()) return signer.error();
    if (!cfg.TokenFile.empty()) log.Warn("device is paired: ignoring the PoC token file", {{"token_file", cfg.TokenFile}});
    Credentials c;
    c.kind = "device-key";
    c.deviceID = id->DeviceID;
    c.sign = [s = *signer](const std::string& nonce) { return s.Sign(nonce); };
    return c;
  }
  // 3.
  if (!id.ok() && !Is(id.error(), device::kNotPaired)) return id.error();
  // 4. An unpaired device may use the static token.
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
    if (!wait) {
      return Errorf("{}; the PoC token can be given with -token-file or {}",
                    id.ok() ? device::kNotPaired : id.error(), "CORVANE_AGENT_TOKEN");
    }
  }
  // 5. Waiting for a pairing belongs to the background service, which this
  // build does not have yet: say so rather than wait forever.
  return Errorf("{}; waiting for pairing needs the background service", id.ok() ? device::kNotPaired : id.error());
}

}  // namespace corvane::agentcmd
