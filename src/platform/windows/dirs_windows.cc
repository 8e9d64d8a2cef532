// Private directories on Windows are protected by their access list, given
// as SDDL text; the default state directory lives under ProgramData.
#include "platform/windows/dirs_windows.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cctype>
#include <string>
#include <vector>

#include "core/file.h"
#include "platform/dirs.h"
#include "platform/windows/handle_windows.h"
#include "platform/windows/text_windows.h"

namespace corvane::platform {

namespace {

bool IsSlash(char c) { return c == '\\' || c == '/'; }

// The string form of the user the process's token runs as ("S-1-5-21-...").
Result<std::wstring> CurrentUserSid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return WindowsError(::GetLastError());
  UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return WindowsError(::GetLastError());
  // TOKEN_USER holds pointers: the buffer is aligned for them.
  std::vector<void*> buf(size / sizeof(void*) + 1);
  if (!::GetTokenInformation(token.get(), TokenUser, buf.data(), static_cast<DWORD>(buf.size() * sizeof(void*)),
                             &size)) {
    return WindowsError(::GetLastError());
  }
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
    return WindowsError(::GetLastError());
  }
  std::wstring out(text);
  ::LocalFree(text);
  return out;
}

// Full access, inherited by files and subdirectories, for Local System, the
// Administrators, Local Service (the service's account) and the user; the
// parent's entries are not inherited.
std::wstring PrivateDirSDDL(const std::wstring& userSid) {
  return L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;LS)(A;OICI;FA;;;" + userSid + L")";
}

}  // namespace

bool IsAbsoluteWindowsPath(std::string_view p) {
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && IsSlash(p[2])) return true;
  return p.size() >= 3 && IsSlash(p[0]) && IsSlash(p[1]) && !IsSlash(p[2]);
}

std::string StateDirUnder(const std::string& programData) {
  std::string base = IsAbsoluteWindowsPath(programData) ? programData : std::string(kDefaultProgramData);
  // "C:\ProgramData\" and "C:\" keep one separator before the folder.
  while (base.size() > 3 && IsSlash(base.back())) base.pop_back();
  if (!IsSlash(base.back())) base += '\\';
  return base + "Corvane";
}

std::string EnvVariable(std::string_view name) {
  const std::wstring wname = Widen(std::string(name));
  std::wstring value(256, L'\0');
  for (;;) {
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};  // unset, or set to nothing
    if (n < value.size()) {
      value.resize(n);
      return Narrow(value);
    }
    value.resize(n);  // n counts the terminator when the buffer was short
  }
}

Error RestrictDir(const std::string& dir) {
  // The entry itself: a junction or symbolic link is opened as what it is,
  // not followed, and what is changed below is the directory examined here.
  UniqueHandle h(::CreateFileW(Widen(dir).c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return LastPathError("open", dir);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return LastPathError("stat", dir);
  // A link could point the service at a directory another user controls.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Errorf("{} is a symbolic link or junction", dir);
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return Errorf("{} is not a directory", dir);

  auto user = CurrentUserSid();
  if (!user.ok()) return Errorf("current user: {}", user.error());
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(PrivateDirSDDL(*user).c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr)) {
    return WindowsError(::GetLastError());
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  DWORD e = ERROR_SUCCESS;
  if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
    e = ::GetLastError();
  } else if (!present || dacl == nullptr) {
    e = ERROR_OBJECT_NOT_FOUND;
  } else {
    // SetSecurityInfo also carries the list to what the directory already
    // holds, replacing what those files inherited from the old one.
    e = ::SetSecurityInfo(h.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                          nullptr, nullptr, dacl, nullptr);
    // The directory's own list once more, through the object's own call
    // (the descriptor itself marks the list protected): the same list on
    // Windows; under Wine, whose SetSecurityInfo puts back a list built
    // from the host's permission bits, the one that counts.
    if (e == ERROR_SUCCESS && !::SetKernelObjectSecurity(h.get(), DACL_SECURITY_INFORMATION, sd)) {
      e = ::GetLastError();
    }
  }
  ::LocalFree(sd);
  if (e != ERROR_SUCCESS) return WindowsError(e);
  return {};
}

// No service manager on Windows keeps a service's directory behind a link.
std::optional<std::string> ManagedDirTarget(const std::string&) { return std::nullopt; }

Result<std::string> DefaultStateDir() { return StateDirUnder(EnvVariable("ProgramData")); }

}  // namespace corvane::platform
