/*
 * Returns the process id and tests whether a directory can be opened for listing and traversal,
 * with an empty Error meaning that it can.
 */
#include "platform/self.h"

#include <windows.h>

#include "platform/windows/path_windows.h"

namespace corvane::platform {

int64_t ProcessID() { return static_cast<int64_t>(::GetCurrentProcessId()); }

Error CheckDirAccess(const std::string& dir) {
  // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS.
  HANDLE h = ::CreateFileW(Win32Path(dir).c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastPathError("open", dir);
  ::CloseHandle(h);
  return {};
}

}  // namespace corvane::platform
