/*
 * Builds the tunnel's error values and the words for its enum numbers. Both name forms go through
 * EnumName, which falls back to digits, so a number the schema lacks still gives usable text, also
 * inside a RejectError.
 */
#include "tunnel/errors.h"

#include <absl/strings/ascii.h>
#include <fmt/format.h>

#include <chrono>

namespace corvane::tunnel {

const Error kFrameTooLarge = Error::New("tunnel: frame too large");

std::string RejectError::Text() const { return fmt::format("tunnel: rejected: {}: {}", EnumName(Code), Message); }

// The wire carries whole seconds; an unset field reads as 0 and gives a zero RetryAfter.
Error NewRejectError(const pb::Reject& r) {
  return Error::Make<RejectError>(r.code(), r.message(), std::chrono::seconds(r.retry_after_sec()));
}

Error NewProtocolError(std::string msg) { return Error::Make<ProtocolError>(std::move(msg)); }

namespace {

// Open enums can carry any number; the generated name of an unknown one is
// empty.
std::string NameOf(int v, const std::string& name) { return name.empty() ? std::to_string(v) : name; }

// Digits carry no prefix and return unchanged: an unknown 42 becomes "42" in EnumName and stays
// "42" here. Matching names lose the prefix before lower-casing.
std::string Short(const std::string& name, std::string_view prefix) {
  if (name.rfind(prefix, 0) != 0) return name;
  return absl::AsciiStrToLower(name.substr(prefix.size()));
}

}  // namespace

std::string EnumName(pb::RejectCode v) { return NameOf(v, pb::RejectCode_Name(v)); }
std::string EnumName(pb::StreamStatus v) { return NameOf(v, pb::StreamStatus_Name(v)); }
std::string EnumName(pb::SharingState v) { return NameOf(v, pb::SharingState_Name(v)); }
std::string EnumName(pb::NatKind v) { return NameOf(v, pb::NatKind_Name(v)); }
std::string EnumName(pb::VirtKind v) { return NameOf(v, pb::VirtKind_Name(v)); }

std::string ShortName(pb::SharingState v) { return Short(EnumName(v), "SHARING_STATE_"); }
std::string ShortName(pb::StreamStatus v) { return Short(EnumName(v), "STREAM_STATUS_"); }

}  // namespace corvane::tunnel
