#include "cmd/agent/credentials.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "agent/identity.h"

namespace corvane::agentcmd {

Result<std::string> readToken(const std::string& path) {
  std::string text;
  if (!path.empty()) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return Errorf("read token: {}", Error::New("open " + path + ": " + std::strerror(errno)));
    std::stringstream ss;
    ss << f.rdbuf();
    text = ss.str();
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
  auto id = agent::LoadIdentity(cfg.StateDir);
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
  if (!id.ok() && !Is(id.error(), agent::kNotPaired)) return id.error();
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
                    id.ok() ? agent::kNotPaired : id.error(), "CORVANE_AGENT_TOKEN");
    }
  }
  // 5. Waiting for a pairing belongs to the background service, which this
  // build does not have yet: say so rather than wait forever.
  return Errorf("{}; waiting for pairing needs the background service", id.ok() ? agent::kNotPaired : id.error());
}

}  // namespace corvane::agentcmd
