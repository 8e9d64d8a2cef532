/*
 * Turns resolver error codes into typed errors and tells whether an error chain means a timeout or
 * a refusal. LookupError keeps the original code as the cause of its DNSError, so the chain walk
 * behind IsTimeout and IsRefused can still find it under later wraps.
 */
#include "netguard/dial_error.h"

#include <boost/asio/error.hpp>

#include "core/io_error.h"

namespace corvane::netguard {

namespace asio = boost::asio;

std::string DNSError::Text() const {
  std::string s = "lookup " + f_.Name;
  if (!f_.Server.empty()) s += " on " + f_.Server;
  return s + ": " + f_.Err;
}

Error LookupError(const std::string& name, const boost::system::error_code& ec) {
  if (!ec) return {};
  DNSError::Fields f;
  f.Name = name;
  // A name that exists but has no address reads the same as an unknown one.
  if (ec == asio::error::host_not_found || ec == asio::error::no_data) {
    f.Err = "no such host";
    f.IsNotFound = true;
  } else {
    f.Err = ec.message();
    f.IsTemporary = ec == asio::error::host_not_found_try_again;
    f.IsTimeout = ec == asio::error::timed_out;
  }
  f.cause = Error::Make<SystemError>(ec);
  return Error::Make<DNSError>(std::move(f));
}

namespace {

// Any system error code in the chain, not only the outermost typed node.
bool ChainHasCode(const Error& err, const boost::system::error_code& want) {
  for (const ErrorNode* n = err.node(); n != nullptr; n = n->Cause()) {
    if (auto* s = dynamic_cast<const SystemError*>(n); s != nullptr && s->code() == want) return true;
  }
  return false;
}

}  // namespace

bool IsTimeout(const Error& err) {
  if (Is(err, kDeadlineExceeded)) return true;
  // LookupEndedBy sets this flag from ctx.Err() but stores ctx.Cause(), so the chain alone need
  // not show the deadline.
  if (auto* d = As<DNSError>(err); d != nullptr && d->IsTimeout()) return true;
  return ChainHasCode(err, asio::error::timed_out);
}

bool IsRefused(const Error& err) { return ChainHasCode(err, asio::error::connection_refused); }

}  // namespace corvane::netguard
