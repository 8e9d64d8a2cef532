/*
 * Sends each record to a descriptor's handle, as UTF-16 if it is a console and as raw bytes
 * otherwise. Both paths loop over partial writes and drop the rest of the record when a call
 * fails.
 */
#include <windows.h>
#include <io.h>

#include <algorithm>
#include <string>

#include "obs/logger.h"

namespace corvane::obs {

Writer FdWriter(int fd) {
  return [fd](std::string_view s) {
    const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE || s.empty()) return;
    DWORD mode = 0;
    // GetConsoleMode succeeds just for console handles, so it serves as the test for one.
    if (::GetConsoleMode(h, &mode)) {
      // A console shows UTF-16 right in any code page. Each record arrives
      // whole, so no character is split between two calls.
      int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
      std::wstring w(static_cast<size_t>(n), L'\0');
      ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
      std::wstring_view rest = w;
      while (!rest.empty()) {
        DWORD done = 0;
        const DWORD want = static_cast<DWORD>(std::min<size_t>(rest.size(), 8192));
        // Stopping when nothing was written keeps the loop from spinning forever.
        if (!::WriteConsoleW(h, rest.data(), want, &done, nullptr) || done == 0) return;
        rest.remove_prefix(done);
      }
      return;
    }
    while (!s.empty()) {
      DWORD done = 0;
      // The cap keeps the cast to the 32-bit DWORD from cutting off a larger size.
      const DWORD want = static_cast<DWORD>(std::min<size_t>(s.size(), 1u << 30));
      if (!::WriteFile(h, s.data(), want, &done, nullptr)) return;
      s.remove_prefix(done);
    }
  };
}

}  // namespace corvane::obs
