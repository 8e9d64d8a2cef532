// What a failed dial leaves for its caller to classify: a name-resolution
// error with the name and the resolver's text, a timeout, a refusal.
#pragma once

#include <boost/system/error_code.hpp>
#include <string>

#include "core/error.h"

namespace corvane::netguard {

// A failed lookup. Its text is "lookup NAME: TEXT", or "lookup NAME on
// SERVER: TEXT" when the resolver that answered is known.
class DNSError final : public ErrorNode {
 public:
  struct Fields {
    std::string Name;    // the host that was looked up
    std::string Server;  // the resolver's address, "" when unknown
    std::string Err;     // the resolver's text ("no such host")
    bool IsNotFound = false;
    bool IsTimeout = false;
    bool IsTemporary = false;
    Error cause;  // what ended the lookup (the context's error), if anything
  };
  explicit DNSError(Fields f) : f_(std::move(f)) {}

  const std::string& Name() const { return f_.Name; }
  const std::string& Server() const { return f_.Server; }
  const std::string& Err() const { return f_.Err; }
  bool IsNotFound() const { return f_.IsNotFound; }
  bool IsTimeout() const { return f_.IsTimeout; }
  bool IsTemporary() const { return f_.IsTemporary; }

  std::string Text() const override;
  const ErrorNode* Cause() const override { return f_.cause.node(); }

 private:
  Fields f_;
};

// The resolver's error code for `name` as a DNSError (a zero code is success).
Error LookupError(const std::string& name, const boost::system::error_code& ec);

// True when err is or wraps a context deadline, or a system error that
// reports a timeout (ETIMEDOUT).
bool IsTimeout(const Error& err);

// True when err is or wraps a refused connection (ECONNREFUSED).
bool IsRefused(const Error& err);

}  // namespace corvane::netguard
