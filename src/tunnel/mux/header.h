// The multiplexer's wire format (yamux protocol version 0): every frame starts
// with a 12-byte big-endian header; only data frames carry a payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvane::tunnel::mux {

inline constexpr uint8_t kProtoVersion = 0;

// Frame types.
inline constexpr uint8_t kTypeData = 0;          // length = payload bytes that follow
inline constexpr uint8_t kTypeWindowUpdate = 1;  // length = window increment
inline constexpr uint8_t kTypePing = 2;          // length = opaque value echoed back
inline constexpr uint8_t kTypeGoAway = 3;        // length = reason code

// Flags.
inline constexpr uint16_t kFlagSYN = 1;  // opens a stream; on a ping: a request
inline constexpr uint16_t kFlagACK = 2;  // acknowledges an open; on a ping: the answer
inline constexpr uint16_t kFlagFIN = 4;  // half-closes a stream
inline constexpr uint16_t kFlagRST = 8;  // resets a stream

// Go-away reason codes.
inline constexpr uint32_t kGoAwayNormal = 0;
inline constexpr uint32_t kGoAwayProtoErr = 1;
inline constexpr uint32_t kGoAwayInternalErr = 2;

// Every stream starts with this receive window on both sides.
inline constexpr uint32_t kInitialStreamWindow = 256 * 1024;

inline constexpr size_t kHeaderSize = 12;

struct Header {
  uint8_t version = kProtoVersion;
  uint8_t type = 0;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;
};

inline void EncodeHeader(const Header& h, uint8_t* out) {
  out[0] = h.version;
  out[1] = h.type;
  out[2] = static_cast<uint8_t>(h.flags >> 8);
  out[3] = static_cast<uint8_t>(h.flags);
  for (int i = 0; i < 4; i++) out[4 + i] = static_cast<uint8_t>(h.stream_id >> (24 - 8 * i));
  for (int i = 0; i < 4; i++) out[8 + i] = static_cast<uint8_t>(h.length >> (24 - 8 * i));
}

inline Header DecodeHeader(const uint8_t* in) {
  Header h;
  h.version = in[0];
  h.type = in[1];
  h.flags = static_cast<uint16_t>((in[2] << 8) | in[3]);
  h.stream_id = (uint32_t{in[4]} << 24) | (uint32_t{in[5]} << 16) | (uint32_t{in[6]} << 8) | in[7];
  h.length = (uint32_t{in[8]} << 24) | (uint32_t{in[9]} << 16) | (uint32_t{in[10]} << 8) | in[11];
  return h;
}

// "Vsn:0 Type:1 Flags:4 StreamID:3 Length:0", for log lines.
std::string HeaderString(const Header& h);

}  // namespace corvane::tunnel::mux
