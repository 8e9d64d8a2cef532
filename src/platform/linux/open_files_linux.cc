/*
 * Raises the soft limit on open files to the hard limit, which needs no privilege, and reports the
 * limit before and after.
 */
#include <sys/resource.h>

#include <cerrno>
#include <system_error>

#include "platform/open_files.h"

namespace corvane::platform {

namespace {

uint64_t FromRlim(rlim_t v) { return v == RLIM_INFINITY ? kNoOpenFilesLimit : static_cast<uint64_t>(v); }

Error SystemError(const char* call, int errnum) {
  return Errorf("{} open files: {}", call, std::error_code(errnum, std::generic_category()).message());
}

}  // namespace

OpenFilesLimit RaiseOpenFilesLimit() {
  OpenFilesLimit out;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    out.err = SystemError("getrlimit", errno);
    return out;
  }
  // Both start at the current soft limit, so when setrlimit fails, limit still tells what is in
  // force beside err.
  out.before = out.limit = FromRlim(rl.rlim_cur);
  if (rl.rlim_cur == rl.rlim_max) return out;
  rlimit raised = rl;
  raised.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    out.err = SystemError("setrlimit", errno);
    return out;
  }
  out.limit = FromRlim(raised.rlim_cur);
  return out;
}

}  // namespace corvane::platform
