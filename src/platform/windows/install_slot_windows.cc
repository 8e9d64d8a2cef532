#include "platform/install_slot.h"

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include "platform/windows/path_windows.h"

namespace corvane::platform {

namespace {

// Owner Administrators; a protected access list (nothing inherited from the
// parent) giving full control, inherited by files and subdirectories, to
// SYSTEM, Administrators and LocalService.
constexpr wchar_t kSlotSDDL[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;LS)";

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

// Opens the directory itself, never what a link or junction of that name
// points at, with the given rights over its security descriptor.
HANDLE openDir(const std::wstring& dir, DWORD access) {
  return ::CreateFileW(dir.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

}  // namespace

Error RestrictSlotDir(const std::string& dir) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kSlotSDDL, SDDL_REVISION_1, &sd, nullptr)) {
    return WindowsError(::GetLastError());
  }
  struct Free {
    PSECURITY_DESCRIPTOR sd;
    ~Free() { ::LocalFree(sd); }
  } freeSD{sd};
  PSID owner = nullptr;
  BOOL ownerDefaulted = FALSE;
  PACL dacl = nullptr;
  BOOL present = FALSE, daclDefaulted = FALSE;
  if (!::GetSecurityDescriptorOwner(sd, &owner, &ownerDefaulted) ||
      !::GetSecurityDescriptorDacl(sd, &present, &dacl, &daclDefaulted)) {
    return WindowsError(::GetLastError());
  }

  // An account that may not set the owner may still open the directory for
  // its access list alone.
  const std::wstring path = Win32Path(dir);
  Handle d;
  bool mayOwn = true;
  d.h = openDir(path, READ_CONTROL | WRITE_DAC | WRITE_OWNER);
  if (d.h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED) {
    mayOwn = false;
    d.h = openDir(path, READ_CONTROL | WRITE_DAC);
  }
  if (d.h == INVALID_HANDLE_VALUE) return LastPathError("open", dir);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(d.h, &info)) return LastPathError("stat", dir);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return Errorf("{} is a link or junction", dir);
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return Errorf("{} is not a directory", dir);

  DWORD rc = ERROR_ACCESS_DENIED;
  if (mayOwn) {
    rc = ::SetSecurityInfo(d.h, SE_FILE_OBJECT,
                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                           owner, nullptr, dacl, nullptr);
  }
  if (rc != ERROR_SUCCESS) {
    rc = ::SetSecurityInfo(d.h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                           nullptr, nullptr, dacl, nullptr);
  }
  if (rc != ERROR_SUCCESS) return WindowsError(rc);
  return {};
}

Error AdoptSlotFile(const std::string& /*path*/, const std::string& /*dir*/) { return {}; }

bool OnlyThisAccountMayChange(const FileInfo& /*info*/) { return true; }

Error SetAside(const std::string& path, const std::string& aside) {
  if (!::MoveFileExW(Win32Path(path).c_str(), Win32Path(aside).c_str(), MOVEFILE_WRITE_THROUGH)) {
    return LastPathError("rename", path + " " + aside);
  }
  return {};
}

void UndoSetAside(const std::string& path, const std::string& aside) {
  ::MoveFileExW(Win32Path(aside).c_str(), Win32Path(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

}  // namespace corvane::platform
