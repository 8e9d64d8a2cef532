/*
 * Issues short-lived one-use pairing codes and trades them for device ids. A code enters codes_
 * through IssueCode, called directly or by the text command, and leaves it when Pair accepts it or
 * finds it expired. Handle filters path and method before Pair, which checks the caller's block,
 * then the request body, then the code. Codes and per-address failures share one mutex, which Pair
 * releases before it calls the registration callback.
 */
#include "devedge/pair_api.h"

#include <sstream>

#include "core/json_record.h"
#include "devauth/devauth.h"
#include "devedge/random.h"
#include "pairing/pairing.h"

namespace corvane::devedge {

namespace {

constexpr std::string_view kCodeAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

HTTPResponse JSONAnswer(const pairing::PairResponse& r) {
  return {200, {{"Content-Type", "application/json"}}, EncodeRecord(r, JsonWriter::Style::kCompact)};
}

}  // namespace

PairAPI::PairAPI(PairAPIOptions o, Register reg) : opts_(std::move(o)), register_(std::move(reg)) {
  if (!opts_.clock) opts_.clock = Now;
  // Drawn once here, so that devices paired through this object share one partner id.
  if (opts_.partner_id.empty()) opts_.partner_id = NewDeviceID();
}

PairAPI::Code PairAPI::IssueCode(Duration ttl) {
  if (ttl <= Duration::zero()) ttl = opts_.code_ttl;
  std::string code;
  // 36 does not divide 256: bytes from 252 up are drawn again, so that every
  // character is equally likely.
  while (code.size() < 8) {
    for (unsigned char b : RandomBytes(16)) {
      // 252 is 7 * 36, so each character has exactly 7 byte values; byte 251 gives index 35, the
      // '9'. The size test drops what is left of the 16 bytes once 8 characters are there.
      if (b < 252 && code.size() < 8) code += kCodeAlphabet[b % kCodeAlphabet.size()];
    }
  }
  const Time expires = opts_.clock() + ttl;
  std::lock_guard l(mu_);
  codes_[code] = expires;
  return {code, expires};
}

std::optional<std::string> PairAPI::Command(const std::string& line) {
  std::istringstream in(line);
  std::string cmd, ttlText;
  in >> cmd >> ttlText;
  if (cmd != "code") return std::nullopt;
  Duration ttl = Duration::zero();
  if (!ttlText.empty()) {
    auto d = ParseDuration(ttlText);
    if (!d.ok()) return "error: code: " + d.error().Message();
    // IssueCode takes zero or less as a request for the default lifetime, so an explicit zero has
    // to be refused here.
    if (*d <= Duration::zero()) return std::string("error: code: the lifetime must be above 0");
    ttl = *d;
  }
  Code c = IssueCode(ttl);
  return c.code + " expires " + FormatRFC3339Seconds(c.expires);
}

HTTPResponse PairAPI::Handle(const HTTPRequest& req) {
  // Without a '?', find gives npos and substr keeps the whole target.
  const std::string path = req.target.substr(0, req.target.find('?'));
  if (path != pairing::kPairPath) return JSONError(404, "not_found", "no such endpoint");
  if (req.method != "POST") {
    HTTPResponse r = JSONError(405, "method_not_allowed", "use POST");
    r.headers.emplace_back("Allow", "POST");
    return r;
  }
  return Pair(req);
}

HTTPResponse PairAPI::Pair(const HTTPRequest& req) {
  const Time now = opts_.clock();
  // Held from the block check until the code is erased, so that two requests with the same code
  // cannot both succeed.
  std::unique_lock l(mu_);
  // An address that guessed wrong too often waits before any code counts.
  Failures& f = failures_[req.peer];
  if (now < f.blockedUntil) {
    // Rounded up, so that a client that obeys the header does not come back early: 0.2 s left is
    // sent as 1, not 0.
    const auto wait = std::chrono::ceil<std::chrono::seconds>(f.blockedUntil - now);
    HTTPResponse r = JSONError(429, "rate_limited", "too many wrong pairing codes from this address");
    r.headers.emplace_back("Retry-After", std::to_string(wait.count()));
    return r;
  }

  pairing::PairRequest body;
  // The 400 answers come before the lookup, so a malformed request neither uses up a code nor
  // counts as a wrong one.
  if (Error err = DecodeRecord(req.body, body)) return JSONError(400, "bad_request", err.Message());
  auto code = pairing::NormalizePairingCode(body.Code);
  if (!code.ok()) return JSONError(400, "bad_request", "code: " + code.error().Message());
  auto publicKey = devauth::ParsePublicKey(body.PublicKey);
  if (!publicKey.ok()) return JSONError(400, "bad_request", "public_key: " + publicKey.error().Message());
  if (body.ConsentVersion != pairing::kConsentVersion) {
    return JSONError(400, "consent_required", "the owner must accept consent " + std::string(pairing::kConsentVersion));
  }

  auto it = codes_.find(*code);
  const bool good = it != codes_.end() && now < it->second;
  if (it != codes_.end() && !good) codes_.erase(it);  // expired: gone for good
  if (!good) {
    // With max_failures 5 the fifth wrong code starts the block but is itself answered 404; the
    // next request gets 429. The count restarts at 0, so the address has five tries again
    // afterwards.
    if (++f.count >= opts_.max_failures) {
      f.count = 0;
      f.blockedUntil = now + opts_.block;
    }
    return JSONError(404, "code_rejected", "unknown, used or expired pairing code");
  }
  codes_.erase(it);  // one use
  // f refers into this map and must not be used from here on.
  failures_.erase(req.peer);
  l.unlock();

  pairing::PairResponse answer{NewDeviceID(), opts_.partner_id};
  // Called without mu_, so a slow callback does not hold up other requests and may itself call
  // IssueCode.
  register_(answer.DeviceID, *publicKey);
  opts_.log.Info("device paired", {{"device_id", answer.DeviceID},
                                   {"partner_id", answer.PartnerID},
                                   {"peer", req.peer},
                                   {"agent_version", body.AgentVersion},
                                   {"os", body.OS},
                                   {"arch", body.Arch}});
  return JSONAnswer(answer);
}

}  // namespace corvane::devedge
