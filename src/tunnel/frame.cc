/*
 * Turns protobuf messages into length-prefixed frames and frame bodies back into messages; the
 * stream templates in the header do the I/O around it.
 */
#include "tunnel/frame.h"

namespace corvane::tunnel {

Result<std::string> EncodeFrame(const google::protobuf::MessageLite& msg) {
  size_t size = msg.ByteSizeLong();
  // A body of exactly 65536 bytes still passes.
  if (size > kMaxFrameSize) return kFrameTooLarge;
  std::string out(4 + size, '\0');
  // High byte first: a 300-byte body is 0x12C, so the prefix reads 00 00 01 2C.
  out[0] = static_cast<char>(size >> 24);
  out[1] = static_cast<char>(size >> 16);
  out[2] = static_cast<char>(size >> 8);
  out[3] = static_cast<char>(size);
  if (!msg.SerializeToArray(out.data() + 4, static_cast<int>(size))) {
    return Errorf("tunnel: marshal frame: {}", Error::New("proto: cannot serialize " + msg.GetTypeName()));
  }
  return out;
}

Error DecodeFrameBody(const uint8_t* body, size_t n, google::protobuf::MessageLite& msg) {
  msg.Clear();
  if (!msg.ParseFromArray(body, static_cast<int>(n))) {
    return Errorf("tunnel: unmarshal frame: {}", Error::New("proto: cannot parse invalid wire-format data"));
  }
  return {};
}

}  // namespace corvane::tunnel
