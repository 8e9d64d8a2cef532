// The multiplexer's error codes. Streams are Asio streams, so their failures
// are error codes of the "yamux" category; FromErrorCode turns them into
// Error values (end of stream stays asio::error::eof, read as kEOF).
#pragma once

#include <boost/system/error_code.hpp>
#include <type_traits>

namespace corvane::tunnel::mux {

enum class Errc {
  kSessionShutdown = 1,      // the session has shut down
  kStreamsExhausted,         // no stream ids left
  kDuplicateStream,          // the peer opened an id that is in use
  kRecvWindowExceeded,       // the peer sent more than the window allows
  kTimeout,                  // a read or write deadline passed
  kStreamClosed,             // write after our own close
  kUnexpectedFlag,           // FIN in a state that cannot take it
  kRemoteGoAway,             // the peer does not accept new streams
  kConnectionReset,          // the stream was reset
  kConnectionWriteTimeout,   // the connection did not take our bytes in time
  kKeepAliveTimeout,         // a keep-alive ping went unanswered
  kInvalidVersion,           // a header with another protocol version
  kInvalidMsgType,           // an unknown frame type
  kRemoteProtocolError,      // the peer went away reporting our protocol error
  kRemoteInternalError,      // the peer went away reporting its internal error
  kUnexpectedGoAway,         // a go-away with an unknown reason code
  kStreamOpenTimeout,        // an opened stream was not acknowledged in time
  kWindowOverflow,           // a window update beyond 2^32-1 bytes
  kInvalidStreamID,          // a stream id that the peer may not open
};

const boost::system::error_category& Category();

inline boost::system::error_code make_error_code(Errc e) {
  return {static_cast<int>(e), Category()};
}

}  // namespace corvane::tunnel::mux

template <>
struct boost::system::is_error_code_enum<corvane::tunnel::mux::Errc> : std::true_type {};
