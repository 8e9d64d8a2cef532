// The tunnel's error values and the text of its enum values.
#pragma once

#include <string>

#include "core/duration.h"
#include "core/error.h"
#include "tunnel/pb.h"

namespace corvane::tunnel {


// "tunnel: frame too large": a frame body above kMaxFrameSize.
extern const Error kFrameTooLarge;

// The edge refused the handshake or closed a running session.
class RejectError final : public ErrorNode {
 public:
  RejectError(pb::RejectCode code, std::string message, Duration retry_after)
      : Code(code), Message(std::move(message)), RetryAfter(retry_after) {}
  // "tunnel: rejected: <code name>: <message>"
  std::string Text() const override;

  pb::RejectCode Code;
  std::string Message;
  Duration RetryAfter;
};

// The peer broke the conversation's rules.
class ProtocolError final : public ErrorNode {
 public:
  explicit ProtocolError(std::string msg) : Msg(std::move(msg)) {}
  std::string Text() const override { return "tunnel: protocol error: " + Msg; }

  std::string Msg;
};

Error NewRejectError(const pb::Reject& r);
Error NewProtocolError(std::string msg);

// The name of an enum value ("REJECT_CODE_REVOKED"), or its decimal digits
// when the number is not one of the schema's values.
std::string EnumName(pb::RejectCode v);
std::string EnumName(pb::StreamStatus v);
std::string EnumName(pb::SharingState v);
std::string EnumName(pb::NatKind v);
std::string EnumName(pb::VirtKind v);

// The lower-case name without its prefix: SHARING_STATE_OFF_SCHEDULE ->
// "off_schedule", STREAM_STATUS_DNS_FAIL -> "dns_fail" (the status file's
// sharing word and the metric label); digits for unknown numbers.
std::string ShortName(pb::SharingState v);
std::string ShortName(pb::StreamStatus v);

}  // namespace corvane::tunnel
