#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "control/files.h"
#include "core/file.h"
#include "core/json_record.h"
#include "devauth/devauth.h"
#include "pairing/pairing.h"
#include "platform/build.h"

namespace corvane::pairing {

namespace {

// The largest answer body read; a longer one is cut and fails to decode.
constexpr size_t kMaxAnswerBytes = 65536;
// What the API's own code and message may bring to the owner's screen.
constexpr size_t kMaxCodeChars = 64;
constexpr size_t kMaxMessageChars = 300;

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A UUID in any of its usual text forms: 8-4-4-4-12 hexadecimal digits in
// either letter case, the same in braces or after "urn:uuid:", or 32 digits
// without hyphens.
bool ValidUUID(std::string_view s) {
  if (s.size() == 32) return std::all_of(s.begin(), s.end(), IsHex);
  if (s.size() == 38) {
    if (s.front() != '{' || s.back() != '}') return false;
    s = s.substr(1, 36);
  } else if (s.size() == 45) {
    std::string prefix(s.substr(0, 9));
    std::transform(prefix.begin(), prefix.end(), prefix.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    if (prefix != "urn:uuid:") return false;
    s.remove_prefix(9);
  }
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !IsHex(s[i])) return false;
  }
  return true;
}

// Retry-After as a whole number of seconds above zero; the date form and
// anything else give zero.
Duration ParseRetryAfter(std::string_view v) {
  if (v.empty() || v.size() > 9 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Duration::zero();
  }
  return std::chrono::seconds(std::stoll(std::string(v)));
}

}  // namespace

Result<PairResponse> decodeAnswer(const HTTPResponse& resp) {
  if (resp.status == 200) {
    PairResponse answer;
    // The decoder's error quotes the body: bounded and cleaned like the
    // API's own message, as it travels to the owner and into pair-result.json.
    if (Error err = DecodeRecord(resp.body, answer)) {
      return Errorf("agent: unexpected pairing API answer: {}", printable(err.Message(), kMaxMessageChars));
    }
    if (!device::ValidDeviceID(answer.DeviceID)) return Error::New("agent: pairing API returned an invalid device_id");
    if (!ValidUUID(answer.PartnerID)) return Error::New("agent: pairing API returned an invalid partner_id");
    return answer;
  }
  APIError api;
  api.Status = resp.status;
  if (APIErrorBody eb; !DecodeRecord(resp.body, eb)) {
    api.Code = printable(eb.Error, kMaxCodeChars);
    api.Message = printable(eb.Message, kMaxMessageChars);
  }
  api.RetryAfter = ParseRetryAfter(resp.retryAfter);
  return Error::Make<APIError>(std::move(api));
}

Result<PairResponse> requestPairing(const Context& ctx, const APIClient& client, const std::string& endpoint,
                                    std::string_view code, std::string_view publicKey,
                                    std::string_view consentVersion, std::string_view agentVersion,
                                    std::string_view os, std::string_view arch) {
  const std::string body = EncodeRecord(PairRequest{std::string(code), std::string(publicKey),
                                                    std::string(consentVersion), std::string(agentVersion),
                                                    std::string(os), std::string(arch)},
                                        JsonWriter::Style::kCompact);
  const std::vector<std::string> headers = {
      "Content-Type: application/json",
      "Accept: application/json",
      fmt::format("User-Agent: corvane/{} ({}/{})", agentVersion, os, arch),
  };
  auto resp = client.Post(ctx, endpoint, headers, body, kMaxAnswerBytes);
  // Both stay findable: a cancellation is still one after the wrapping.
  if (!resp.ok()) return WrapBoth(kAPIUnreachable, resp.error());
  return decodeAnswer(*resp);
}

Result<device::Identity> Pair(const Context& ctx, std::string_view apiBase, std::string_view code,
                              const std::string& stateDir, std::string_view consentVersion,
                              std::string_view agentVersion, bool force, const std::optional<APIClient>& client,
                              const Clock& clock) {
  // Everything that can be checked without touching the disk or the network.
  auto normalized = NormalizePairingCode(code);
  if (!normalized.ok()) return normalized.error();
  auto endpoint = PairURL(apiBase);
  if (!endpoint.ok()) return endpoint.error();
  if (consentVersion.empty()) return kConsentRequired;
  if (device::IsPaired(stateDir) && !force) return kAlreadyPaired;
  const APIClient api = client ? *client : NewAPIClient();
  const Clock now = clock ? clock : Clock(Now);

  if (Error err = control::PrepareStateDir(stateDir)) return err;

  // The key is on disk before the API can register it, so a crash after the
  // registration can still finish the pairing (LoadIdentity takes the
  // pending key); the current identity, if any, is not touched.
  auto key = devauth::GenerateKey();
  if (!key.ok()) return Errorf("agent: save key: {}", key.error());
  auto pem = devauth::MarshalPrivateKey(key->private_key);
  if (!pem.ok()) return Errorf("agent: save key: {}", pem.error());
  if (Error err = writeFileAtomic(stateDir, device::kPendingKeyFile, *pem, 0600, true)) {
    return Errorf("agent: save key: {}", err);
  }

  const std::string publicKey = devauth::EncodeBase64(key->public_key);
  const std::string version = agentVersion.empty() ? "dev" : std::string(agentVersion);
  auto answer = requestPairing(ctx, api, *endpoint, *normalized, publicKey, consentVersion, version,
                               platform::kBuildOS, platform::kBuildArch);
  if (!answer.ok()) {
    // Refused or never answered: this key is registered nowhere.
    (void)RemoveFile(JoinPath(stateDir, device::kPendingKeyFile));
    return answer.error();
  }

  std::string base(apiBase);
  while (base.ends_with('/')) base.pop_back();
  device::Identity id;
  id.DeviceID = answer->DeviceID;
  id.PartnerID = answer->PartnerID;
  id.PublicKey = publicKey;
  id.API = base;
  id.ConsentVersion = std::string(consentVersion);
  id.PairedAt = Time::FromUnix(now().Unix());
  id.Key = key->private_key;
  if (Error err = device::SaveIdentity(stateDir, id)) {
    return Errorf("agent: device {} was registered but saving it failed, pair again with a new code: {}",
                  id.DeviceID, err);
  }
  return id;
}

}  // namespace corvane::pairing
