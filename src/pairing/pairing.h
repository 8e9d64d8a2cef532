// Pairing: a one-time code from the partner portal, the owner's consent, a
// key pair made here, and one HTTPS call to the operator's pairing API that
// registers the public key and answers the device and partner ids.
//
// Used by `agent pair`, by the service when the desktop app asks it to pair,
// and by the desktop app itself when no agent service runs. Nothing here
// logs: every failure is returned, recognisable through any number of wraps
// (the sentinels below by identity, APIError by type).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "control/consent.h"
#include "control/records.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/instant.h"
#include "core/json_record.h"
#include "core/result.h"
#include "device/identity.h"
#include "pairing/client.h"

namespace corvane::pairing {

// The path of the pairing call below the API's base URL.
inline constexpr std::string_view kPairPath = "/v1/agent/pair";

// The consent texts and the code rule live with the control files, which the
// desktop app shares; they are part of pairing's vocabulary.
using control::ConsentText;
using control::kConsentVersion;
using control::NormalizePairingCode;

// "the pairing code has 8 letters or digits"
using control::kBadPairingCode;
// "agent: pairing requires the owner's consent"
using control::kConsentRequired;
// "this device is already paired; pass -force to pair it again as a new device"
using device::kAlreadyPaired;
// "the pairing code is invalid, expired or already used; create a new one on
// the partner portal"
extern const Error kCodeRejected;
// "too many pairing attempts; wait a few minutes and try again"
extern const Error kRateLimited;
// "agent: pairing API unreachable"
extern const Error kAPIUnreachable;

// An answer of the pairing API other than 200. The API's own code and
// message are cleaned of control characters and bounded (printable) before
// they reach anyone.
class APIError final : public ErrorNode {
 public:
  int Status = 0;
  std::string Code;        // the body's "error", at most 64 characters
  std::string Message;     // the body's "message", at most 300 characters
  Duration RetryAfter{0};  // whole seconds from Retry-After; 0 when absent

  // 404: the code-rejected text; 429: the rate-limited text, or "too many
  // pairing attempts; try again in 1m30s" with a wait; otherwise "pairing
  // API answered 500 x: y".
  std::string Text() const override;
  // 404 wraps kCodeRejected, 429 kRateLimited, others nothing.
  const ErrorNode* Cause() const override;
};

// The short code of pair-result.json and the desktop app for an error:
// "" (none), "invalid_code", "code_rejected", "rate_limited" (with the
// retry-after in whole seconds when the API gave one), "already_paired",
// "consent_required", "network_error", "api_error" or "failed".
struct ErrorCode {
  std::string code;
  int64_t retryAfterSec = 0;
};
ErrorCode PairingErrorCode(const Error& err);

// text without characters below U+0020, U+007F and U+0080-U+009F; when more
// than n characters remain, the first n followed by "…".
std::string printable(std::string_view text, size_t n);

// The pairing endpoint of an API base URL: https://host[:port][/path] +
// kPairPath; plain http only for a loopback host. Errors: "agent: invalid API
// URL %q (want https://host)", "agent: API URL must use https (plain http is
// only for localhost)".
Result<std::string> PairURL(std::string_view base);

// "localhost", or an IP literal in 127.0.0.0/8 or ::1.
bool isLoopbackHost(std::string_view host);

// The request body, written compact with every key in this order.
struct PairRequest {
  std::string Code;            // normalised pairing code
  std::string PublicKey;       // the new public key, standard base64
  std::string ConsentVersion;  // the consent accepted
  std::string AgentVersion;    // "dev" when none is set
  std::string OS;              // "windows", "linux", "darwin"
  std::string Arch;            // "amd64", "arm64", ...

  template <typename V, typename Self>
  static void Keys(V& v, Self& r) {
    v("code", r.Code);
    v("public_key", r.PublicKey);
    v("consent_version", r.ConsentVersion);
    v("agent_version", r.AgentVersion);
    v("os", r.OS);
    v("arch", r.Arch);
  }
};

// The answer to a successful request.
struct PairResponse {
  std::string DeviceID;
  std::string PartnerID;

  template <typename V, typename Self>
  static void Keys(V& v, Self& r) {
    v("device_id", r.DeviceID);
    v("partner_id", r.PartnerID);
  }
};

// The body of any other answer, when the API sends one: a short machine
// code and a text for people.
struct APIErrorBody {
  std::string Error;
  std::string Message;

  template <typename V, typename Self>
  static void Keys(V& v, Self& r) {
    v("error", r.Error);
    v("message", r.Message, Omit::kEmpty);
  }
};

// Judges an answer of the API: a 200 whose device id is canonical and whose
// partner id is a UUID, else an error ("agent: unexpected pairing API answer:
// %w", "agent: pairing API returned an invalid device_id" or "... partner_id");
// any other status is an APIError.
Result<PairResponse> decodeAnswer(const HTTPResponse& resp);

// POSTs one pairing request to the endpoint and checks the answer: a device
// id in canonical form and a partner id that is a UUID. A transport failure
// wraps kAPIUnreachable; any status but 200 is an APIError.
Result<PairResponse> requestPairing(const Context& ctx, const APIClient& client, const std::string& endpoint,
                                    std::string_view code, std::string_view publicKey,
                                    std::string_view consentVersion, std::string_view agentVersion,
                                    std::string_view os, std::string_view arch);

// Pairs the device whose state directory is stateDir: a new key written as
// device.key.pending, the API call, then device.json and device.key. A
// refused call removes the pending key; a paired directory is refused unless
// force, and its identity stays in use until the new one is saved. No client:
// NewAPIClient(); no clock: the system clock. The request names this build's
// operating system and architecture. Blocks for at most the client's time
// limit; ctx cancels the call.
Result<device::Identity> Pair(const Context& ctx, std::string_view apiBase, std::string_view code,
                              const std::string& stateDir, std::string_view consentVersion,
                              std::string_view agentVersion, bool force,
                              const std::optional<APIClient>& client = std::nullopt, const Clock& clock = {});

}  // namespace corvane::pairing
