#include "core/io_error.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace corvane {

Error FromErrorCode(const boost::system::error_code& ec, std::string op) {
  if (!ec) return {};
  // A clean close reads as end of stream, and so does a TLS peer that closed
  // without close_notify once the stream is done.
  if (ec == boost::asio::error::eof) return kEOF;
  return Error::Make<SystemError>(ec, std::move(op));
}

boost::system::error_code ErrorCodeOf(const Error& err) {
  if (auto* s = As<SystemError>(err)) return s->code();
  return {};
}

}  // namespace corvane
