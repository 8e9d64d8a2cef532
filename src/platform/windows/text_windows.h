// UTF-8 and UTF-16 text and the system's error messages, for the Windows
// implementations in this folder.
#pragma once

#include <windows.h>

#include <cctype>
#include <cerrno>
#include <string>

#include "core/error.h"
#include "core/file.h"

namespace corvane::platform {

inline std::wstring Widen(const std::string& s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

inline std::string Narrow(const std::wstring& s) {
  if (s.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// The system's text for a Win32 error code, without the trailing line break.
inline Error WindowsError(DWORD code) {
  LPWSTR buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::string text = n > 0 ? Narrow(std::wstring(buf, n)) : "error " + std::to_string(code);
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  return Error::New(text);
}

// The system's text, its first letter lower-case as the project's error
// texts are ("the system cannot find the file specified").
inline std::string WindowsErrorText(DWORD code) {
  std::string text = WindowsError(code).Message();
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

// A failed call on a path, "OP PATH: TEXT". A missing file or a refused
// access stays recognisable to IsNotExist and IsPermission.
inline Error WindowsPathError(const std::string& op, const std::string& path, DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return NewPathError(op, path, ENOENT);
    case ERROR_ACCESS_DENIED:
      return NewPathError(op, path, EACCES);
    default:
      return Errorf("{} {}: {}", op, path, WindowsErrorText(code));
  }
}

}  // namespace corvane::platform
