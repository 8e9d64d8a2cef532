// The control directory on Windows: a protected access list for Local
// System, the Administrators, Local Service (the service) and the group.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <string>

#include "core/quote.h"
#include "platform/control_dir.h"
#include "platform/windows/text_windows.h"

namespace corvane::platform {

namespace {

// Owner: the Administrators. Full access for Local System and the
// Administrators; list, traverse and create files on the directory and modify
// on the files in it for Local Service and the group; nothing inherited.
std::wstring ControlSDDL(const std::wstring& groupSid) {
  // Local Service and the group get two entries each. The one without flags covers the directory
  // itself; the one with OIIO is inherited by files and does not apply to the directory. OICI
  // passes the full-access entries on to files and subdirectories alike.
  return L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200a3;;;LS)(A;OIIO;0x1301bf;;;LS)(A;;0x1200a3;;;" + groupSid +
         L")(A;OIIO;0x1301bf;;;" + groupSid + L")";
}

// Looks the name up twice: the first call, without buffers, is expected to fail and only fills in
// the sizes, and the second fetches the SID into buffers of those sizes.
Result<std::wstring> GroupSid(const std::string& name) {
  const std::wstring wname = Widen(name);
  DWORD sidSize = 0, domainSize = 0;
  SID_NAME_USE use;
  ::LookupAccountNameW(nullptr, wname.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
  // No size means that the lookup itself failed, for instance on an unknown name, and not merely
  // for want of a buffer.
  if (sidSize == 0) return WindowsError(::GetLastError());
  std::string sid(sidSize, '\0');
  // The domain is not used afterwards, but the lookup wants room for it.
  std::wstring domain(domainSize, L'\0');
  if (!::LookupAccountNameW(nullptr, wname.c_str(), sid.data(), &sidSize, domain.data(), &domainSize, &use)) {
    return WindowsError(::GetLastError());
  }
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid.data(), &text)) return WindowsError(::GetLastError());
  // Copied before LocalFree, since the system allocated the text.
  std::wstring out(text);
  ::LocalFree(text);
  return out;
}

// Serves an error message only, so a SID that cannot be converted gets a stand-by text instead of
// failing.
std::string SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "an unknown owner";
  std::string out = Narrow(text);
  ::LocalFree(text);
  return out;
}

}  // namespace

// False on any failed lookup, not just for a name that does not exist.
bool GroupExists(const std::string& name) { return GroupSid(name).ok(); }

// The group is resolved first, so an unknown one fails before anything is created. From the open
// on, the checks and the new access list go through one handle, so they concern the same object
// even if the name is changed meanwhile.
Error SetupControlDir(const std::string& dir, const std::string& group) {
  auto sid = GroupSid(group);
  if (!sid.ok()) return Errorf("control group: {}", sid.error());
  const std::wstring wdir = Widen(dir);

  bool existed = false;
  if (!::CreateDirectoryW(wdir.c_str(), nullptr)) {
    DWORD e = ::GetLastError();
    // A plain file or a link of that name gives this error too; the attribute check further down
    // turns those away.
    if (e != ERROR_ALREADY_EXISTS) return Errorf("mkdir {}: {}", dir, WindowsError(e));
    existed = true;
  }
  // The directory itself, never what a reparse point leads to.
  HANDLE h = ::CreateFileW(wdir.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Errorf("open {}: {}", dir, WindowsError(::GetLastError()));
  // Closes the handle on every return from here on.
  struct Closer {
    HANDLE h;
    ~Closer() { ::CloseHandle(h); }
  } closer{h};

  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return Errorf("open {}: {}", dir, WindowsError(::GetLastError()));
  // The open did not follow a reparse point, so a link shows up here with its own attributes.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Errorf("{} is a link, junction or file; remove it and install again", dir);
  }

  // An owner may rewrite an object's access list whatever the list says, so a directory that was
  // already there is accepted only from Local System or the Administrators.
  if (existed) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD e = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                                &sd);
    if (e != ERROR_SUCCESS) return Errorf("open {}: {}", dir, WindowsError(e));
    const bool trusted = ::IsWellKnownSid(owner, WinLocalSystemSid) || ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
    // The owner points into the descriptor, so its text is made before that is freed.
    std::string who = trusted ? std::string() : SidText(owner);
    ::LocalFree(sd);
    if (!trusted) {
      return Errorf("{} already exists and belongs to {}, not to the system or Administrators; remove it and install "
                    "again",
                    dir, who);
    }
  }

  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(ControlSDDL(*sid).c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr)) {
    return Errorf("restrict {}: {}", dir, WindowsError(::GetLastError()));
  }
  // Both will point into sd, which therefore has to live until SetSecurityInfo has returned.
  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  ::GetSecurityDescriptorOwner(sd, &owner, &defaulted);
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  // The protected flag is what keeps the parent's entries out: the call receives only the list,
  // not the P written in the descriptor's text.
  DWORD e = ::SetSecurityInfo(h, SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                  PROTECTED_DACL_SECURITY_INFORMATION,
                              owner, nullptr, dacl, nullptr);
  ::LocalFree(sd);
  if (e != ERROR_SUCCESS) return Errorf("restrict {}: {}", dir, WindowsError(e));
  return {};
}

// The access list names no group the hint could read back; callers use the
// default group name.
std::string DirGroupName(const std::string&) { return {}; }

// Empty when the system does not give the name.
std::string CurrentUserName() {
  wchar_t buf[257];
  // Counted in characters, with the closing null included.
  DWORD n = 257;
  if (!::GetUserNameW(buf, &n)) return {};
  return Narrow(buf);
}

}  // namespace corvane::platform
