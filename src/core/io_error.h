// Error values for Asio and system error codes.
#pragma once

#include <boost/system/error_code.hpp>

#include "core/error.h"

namespace corvane {

// A system or library error code (connection refused, reset, timed out, ...).
class SystemError final : public ErrorNode {
 public:
  explicit SystemError(boost::system::error_code ec, std::string op = {}) : ec_(ec), op_(std::move(op)) {}
  std::string Text() const override { return op_.empty() ? ec_.message() : op_ + ": " + ec_.message(); }
  const boost::system::error_code& code() const { return ec_; }

 private:
  boost::system::error_code ec_;
  std::string op_;
};

// Success for a zero code; kEOF for the end of a stream; a SystemError
// otherwise. `op` names what failed ("read", "dial tcp 1.2.3.4:443").
Error FromErrorCode(const boost::system::error_code& ec, std::string op = {});

// The error code inside err, if it carries one.
boost::system::error_code ErrorCodeOf(const Error& err);

}  // namespace corvane
