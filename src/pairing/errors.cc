/*
 * Defines shared pairing errors, words API failures for the owner, maps errors to short codes and
 * cleans foreign text for display. An APIError with status 404 or 429 names a shared error as its
 * Cause, which lets PairingErrorCode recognise it with Is.
 */
#include <fmt/format.h>

#include "core/quote.h"
#include "pairing/pairing.h"

namespace corvane::pairing {

const Error kCodeRejected =
    Error::New("the pairing code is invalid, expired or already used; create a new one on the partner portal");
const Error kRateLimited = Error::New("too many pairing attempts; wait a few minutes and try again");
const Error kAPIUnreachable = Error::New("agent: pairing API unreachable");

std::string APIError::Text() const {
  if (Status == 404) return kCodeRejected.Message();
  if (Status == 429) {
    if (RetryAfter <= Duration::zero()) return kRateLimited.Message();
    // The cast drops fractions of a second, so 90.7 s is shown as 90 s.
    return "too many pairing attempts; try again in " +
           FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(RetryAfter));
  }
  std::string text = fmt::format("pairing API answered {}", Status);
  if (!Code.empty()) text += " " + Code;
  if (!Message.empty()) text += ": " + Message;
  return text;
}

const ErrorNode* APIError::Cause() const {
  if (Status == 404) return kCodeRejected.node();
  if (Status == 429) return kRateLimited.node();
  return nullptr;
}

ErrorCode PairingErrorCode(const Error& err) {
  if (!err) return {};
  if (Is(err, kBadPairingCode)) return {"invalid_code"};
  if (Is(err, kCodeRejected)) return {"code_rejected"};
  if (Is(err, kRateLimited)) {
    const APIError* api = As<APIError>(err);
    // A bare kRateLimited has no APIError behind it, and the wait is then 0.
    return {"rate_limited", api != nullptr ? std::chrono::duration_cast<std::chrono::seconds>(api->RetryAfter).count()
                                           : 0};
  }
  if (Is(err, kAlreadyPaired)) return {"already_paired"};
  if (Is(err, kConsentRequired)) return {"consent_required"};
  if (Is(err, kAPIUnreachable)) return {"network_error"};
  // Comes after the checks above because 404 and 429 are APIErrors too and would otherwise lose
  // their own codes.
  if (As<APIError>(err) != nullptr) return {"api_error"};
  return {"failed"};
}

std::string printable(std::string_view text, size_t n) {
  std::string out;
  out.reserve(text.size());
  size_t count = 0;
  bool cut = false;
  while (!text.empty()) {
    size_t len = 0;
    const char32_t r = DecodeRune(text, len);
    const std::string_view bytes = text.substr(0, len);
    text.remove_prefix(len);
    if (r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F)) continue;
    // Reached just when a printable character follows the first n, so with n = 3 "abc" stays whole
    // and "abcd" becomes "abc…". The limit counts characters, not bytes.
    if (count == n) {
      cut = true;
      break;
    }
    ++count;
    // A byte that is not UTF-8 becomes the replacement character, so what
    // comes out is always valid text.
    out.append(r == 0xFFFD && len == 1 ? std::string_view("\xEF\xBF\xBD") : bytes);
  }
  if (cut) out += "…";
  return out;
}

}  // namespace corvane::pairing
