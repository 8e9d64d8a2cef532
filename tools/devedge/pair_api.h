// The development pairing API: POST /v1/agent/pair over HTTPS, with
// one-use codes that an operator issues on the edge's command socket
// ("code", "code 30s"). A good code registers the device's public key with
// the edge, which then accepts that device's signature; wrong codes from one
// address are answered 429 for a while once there were too many.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/duration.h"
#include "core/instant.h"
#include "devedge/https.h"
#include "obs/logger.h"

namespace corvane::devedge {

struct PairAPIOptions {
  Duration code_ttl = std::chrono::minutes(10);  // how long an issued code stays good
  int max_failures = 5;                          // wrong codes from one address before it must wait
  Duration block = std::chrono::minutes(1);      // how long it waits
  std::string partner_id;                        // the account devices join; empty: a random one
  Clock clock;                                   // empty: the system clock
  obs::Logger log;
};

class PairAPI {
 public:
  // Called for each device paired, with its id and raw 32-byte public key.
  using Register = std::function<void(const std::string& device_id, const std::string& public_key)>;
  PairAPI(PairAPIOptions o, Register reg);

  struct Code {
    std::string code;  // 8 characters A-Z and 0-9
    Time expires;
  };
  // A new one-use code; ttl 0: the configured one.
  Code IssueCode(Duration ttl = Duration::zero());
  const std::string& partner_id() const { return opts_.partner_id; }

  // The HTTPS handler.
  HTTPResponse Handle(const HTTPRequest& req);
  // "code [TTL]" issues a code and answers "CODE expires RFC3339"; none for
  // any other command.
  std::optional<std::string> Command(const std::string& line);

 private:
  HTTPResponse Pair(const HTTPRequest& req);

  struct Failures {
    int count = 0;
    Time blockedUntil;
  };

  PairAPIOptions opts_;
  Register register_;
  std::mutex mu_;
  std::map<std::string, Time> codes_;                // guarded by mu_: code -> expiry
  std::map<std::string, Failures> failures_;         // guarded by mu_: by client address
};

}  // namespace corvane::devedge
