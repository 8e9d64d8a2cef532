// Length-prefixed frames: a 4-byte big-endian body length N (at most
// kMaxFrameSize; 0 is a message with every field at its default) followed by
// N bytes of proto3 encoding. Used on the control stream and at the start of
// every data stream.
#pragma once

#include <google/protobuf/message_lite.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <string>

#include "core/io_error.h"
#include "tunnel/errors.h"

namespace corvane::tunnel {

inline constexpr size_t kMaxFrameSize = 65536;

// The encoded frame (prefix + body), or kFrameTooLarge / a marshal error.
Result<std::string> EncodeFrame(const google::protobuf::MessageLite& msg);
// Decodes a body into msg: "tunnel: unmarshal frame: %w" on failure.
Error DecodeFrameBody(const uint8_t* body, size_t n, google::protobuf::MessageLite& msg);

namespace detail {
// Reading exactly n bytes: the stream's own error as it is (end of stream
// included), whether it ends before or inside the data.
template <typename Stream>
boost::asio::awaitable<Error> ReadExactly(Stream& s, void* data, size_t n) {
  auto [ec, got] =
      co_await boost::asio::async_read(s, boost::asio::buffer(data, n), boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return FromErrorCode(ec);
}
}  // namespace detail

// Encodes msg and writes one frame in a single write call; nothing is written
// when encoding fails or the body is too large.
template <typename Stream>
boost::asio::awaitable<Error> WriteFrame(Stream& s, const google::protobuf::MessageLite& msg) {
  auto frame = EncodeFrame(msg);
  if (!frame.ok()) co_return frame.error();
  auto [ec, n] = co_await boost::asio::async_write(s, boost::asio::buffer(*frame),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return FromErrorCode(ec);
}

// Reads one frame into msg. A length above kMaxFrameSize is refused before
// any body byte is read; the stream is unusable afterwards.
template <typename Stream>
boost::asio::awaitable<Error> ReadFrame(Stream& s, google::protobuf::MessageLite& msg) {
  uint8_t prefix[4];
  if (Error err = co_await detail::ReadExactly(s, prefix, sizeof prefix)) co_return err;
  uint32_t n = (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) | (uint32_t{prefix[2]} << 8) | prefix[3];
  if (n > kMaxFrameSize) co_return kFrameTooLarge;
  std::string body(n, '\0');
  if (n > 0) {
    if (Error err = co_await detail::ReadExactly(s, body.data(), n)) co_return err;
  }
  co_return DecodeFrameBody(reinterpret_cast<const uint8_t*>(body.data()), n, msg);
}

}  // namespace corvane::tunnel
