/*
 * Writes a record to a descriptor, resuming after short writes and interrupts; another error drops
 * the rest.
 */
#include <unistd.h>

#include <cerrno>

#include "obs/logger.h"

namespace corvane::obs {

Writer FdWriter(int fd) {
  return [fd](std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::write(fd, s.data(), s.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      s.remove_prefix(static_cast<size_t>(n));
    }
  };
}

}  // namespace corvane::obs
