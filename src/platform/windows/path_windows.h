// Paths for the Win32 calls of the files in this folder: UTF-8 paths as
// UTF-16, long ones in the form that lifts the 260-character limit. (Path
// errors come from core: LastPathError.)
#pragma once

#include <windows.h>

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

}  // namespace corvane::platform
