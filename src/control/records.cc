/*
 * Normalizes pairing codes and turns the control records into JSON text and back. The encoders and
 * parsers share one codec, and Decode adds the file's name to its errors. LocalLimits is only
 * encoded here; ParseLimits reads it, because it must be validated as well.
 */
#include "control/records.h"

namespace corvane::control {

const Error kBadPairingCode = Error::New("the pairing code has 8 letters or digits");
const Error kConsentRequired = Error::New("agent: pairing requires the owner's consent");

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

Result<std::string> NormalizePairingCode(std::string_view code) {
  while (!code.empty() && IsSpace(code.front())) code.remove_prefix(1);
  while (!code.empty() && IsSpace(code.back())) code.remove_suffix(1);
  std::string out;
  // Inside the code only spaces and "-" are dropped: "ab12-cd34" becomes "AB12CD34", while a tab
  // in the middle is kept and refused below.
  for (char c : code) {
    if (c == ' ' || c == '-') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out += c;
  }
  // Counts bytes after the separators are gone; a non-ASCII letter fails the character check even
  // if the length fits.
  if (out.size() != 8) return kBadPairingCode;
  for (char c : out) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return kBadPairingCode;
  }
  return out;
}

std::string EncodeJSON(const PauseState& p) { return EncodeRecord(p); }
std::string EncodeJSON(const LocalLimits& l) { return EncodeRecord(l); }
std::string EncodeJSON(const Status& s) { return EncodeRecord(s); }
std::string EncodeJSON(const PairingRequest& r) { return EncodeRecord(r); }
std::string EncodeJSON(const PairingResult& r) { return EncodeRecord(r); }

namespace {

template <typename T>
Result<T> Decode(std::string_view file, std::string_view data) {
  // Value-initialized, so keys absent from the file read as zero.
  T rec{};
  if (Error err = DecodeRecord(data, rec)) return Errorf("agent: {}: {}", file, err);
  return rec;
}

}  // namespace

Result<PauseState> ParsePause(std::string_view data) { return Decode<PauseState>(kPauseFile, data); }
Result<Status> ParseStatus(std::string_view data) { return Decode<Status>(kStatusFile, data); }
Result<PairingRequest> ParsePairRequest(std::string_view data) {
  return Decode<PairingRequest>(kPairRequestFile, data);
}
Result<PairingResult> ParsePairResult(std::string_view data) { return Decode<PairingResult>(kPairResultFile, data); }

}  // namespace corvane::control
