// How the pipe closes a connection, whatever its type: customization points
// for Asio stream types.
//
// CloseWrite ends only the write direction: a type with `Error CloseWrite()`
// (the tunnel's stream, which sends its close flag) is asked to; a socket
// shuts down its send side (TCP sends FIN); anything else is closed whole.
// Close ends both directions at once: `Abort()` when the type has it (the
// tunnel's stream, whose own Close only half-closes), else `Close()`, else
// `close(ec)`.
#pragma once

#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>
#include <type_traits>

#include "core/error.h"
#include "core/io_error.h"

namespace corvane::relay {

template <typename S>
void Close(S& s) {
  if constexpr (requires { s.Abort(); }) {
    s.Abort();
  } else if constexpr (requires { s.Close(); }) {
    (void)s.Close();
  } else {
    static_assert(requires(boost::system::error_code& ec) { s.close(ec); },
                  "relay::Close needs an Abort(), Close() or close(error_code&) member");
    boost::system::error_code ignored;
    s.close(ignored);
  }
}

template <typename S>
Error CloseWrite(S& s) {
  if constexpr (requires { s.CloseWrite(); }) {
    if constexpr (std::is_same_v<decltype(s.CloseWrite()), Error>) {
      return s.CloseWrite();
    } else {
      s.CloseWrite();
      return {};
    }
  } else if constexpr (requires(boost::system::error_code& ec) { s.shutdown(boost::asio::socket_base::shutdown_send, ec); }) {
    boost::system::error_code ec;
    s.shutdown(boost::asio::socket_base::shutdown_send, ec);
    return FromErrorCode(ec, "shutdown");
  } else {
    Close(s);
    return {};
  }
}

}  // namespace corvane::relay
