/*
 * Asks the system directly; on a directory, R_OK covers listing it and X_OK reaching the entries
 * inside.
 */
#include "platform/self.h"

#include <unistd.h>

#include <cerrno>

#include "core/file.h"

namespace corvane::platform {

int64_t ProcessID() { return static_cast<int64_t>(::getpid()); }

Error CheckDirAccess(const std::string& dir) {
  if (::access(dir.c_str(), R_OK | X_OK) != 0) return NewPathError("open", dir, errno);
  return {};
}

}  // namespace corvane::platform
