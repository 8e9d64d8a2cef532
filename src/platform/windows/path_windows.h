// Paths and path errors for the Win32 calls of the files in this folder:
// UTF-8 paths as UTF-16, long ones in the form that lifts the 260-character
// limit, and the system's error codes as path errors that read like the
// POSIX ones and stay recognisable (IsNotExist, IsPermission).
#pragma once

#include <windows.h>

#include <cerrno>
#include <string>

#include "core/file.h"
#include "platform/windows/text_windows.h"

namespace corvane::platform {

// path as a Win32 path: separators turned to backslashes, and an absolute
// path too long for the classic limit given the "\\?\" prefix.
inline std::wstring Win32Path(const std::string& path) {
  std::wstring w = Widen(path);
  if (w.rfind(L"\\\\?\\", 0) == 0) return w;
  for (wchar_t& c : w) {
    if (c == L'/') c = L'\\';
  }
  // Directory calls stop short of MAX_PATH by the room for an 8.3 name.
  if (w.size() < MAX_PATH - 12) return w;
  if (w.size() > 2 && w[1] == L':' && w[2] == L'\\') return L"\\\\?\\" + w;
  if (w.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + w.substr(2);
  return w;
}

// "OP PATH: TEXT" for a Win32 error code; a missing file, a refused access
// and a name already taken are the POSIX path errors, so that IsNotExist and
// IsPermission see them.
inline Error Win32PathError(std::string op, std::string path, DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return NewPathError(std::move(op), std::move(path), ENOENT);
    case ERROR_ACCESS_DENIED:
      return NewPathError(std::move(op), std::move(path), EACCES);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return NewPathError(std::move(op), std::move(path), EEXIST);
    default:
      return Errorf("{} {}: {}", op, path, WindowsError(code));
  }
}

}  // namespace corvane::platform
