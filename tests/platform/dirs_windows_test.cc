#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "core/file.h"
#include "platform/desktop.h"
#include "platform/dirs.h"
#include "platform/windows/dirs_windows.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

std::string U8String(const fs::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

std::wstring Wide(const std::string& s) {
  std::u8string u(s.begin(), s.end());
  return fs::path(u).wstring();
}

// The current user's identifier as text, read here on its own.
std::wstring UserSid() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  alignas(TOKEN_USER) unsigned char buf[512];
  DWORD size = 0;
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, buf, sizeof buf, &size));
  ::CloseHandle(token);
  LPWSTR text = nullptr;
  EXPECT_TRUE(::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text));
  std::wstring out(text);
  ::LocalFree(text);
  return out;
}

// The access list of path as SDDL text, read back from the file system.
std::wstring DaclOf(const fs::path& path) {
  HANDLE h = ::CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return L"(cannot open)";
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD e = ::GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr, &sd);
  ::CloseHandle(h);
  if (e != ERROR_SUCCESS) return L"(cannot read)";
  LPWSTR text = nullptr;
  std::wstring out = L"(cannot convert)";
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                             nullptr)) {
    out = text;
    ::LocalFree(text);
  }
  ::LocalFree(sd);
  return out;
}

class RestrictDirWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("corvane-dirs-" + std::to_string(::GetCurrentProcessId()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Wine keeps no access list on a file: it turns the list it is given into
// the permission bits of the file on the host, and shows those bits as a
// list again (the system, the owner, and Everyone when others may read).
// What can be checked there is that the list reached the file system and
// left nobody but the system and the user; that others are kept out can be
// checked nowhere here.
TEST_F(RestrictDirWindowsTest, SetsTheProtectedAccessListWhichWineKeepsOnlyAsPermissionBits) {
  const fs::path d = dir_ / u8"trạng thái";
  fs::create_directory(d);
  const std::wstring user = UserSid();
  const std::wstring want =
      UnderWine() ? L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;" + user + L")"
                  : L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;LS)(A;OICI;FA;;;" + user + L")";
  ASSERT_NE(DaclOf(d), want);
  ASSERT_FALSE(RestrictDir(U8String(d)));
  EXPECT_EQ(DaclOf(d), want);
  // Again on a directory that has it already.
  ASSERT_FALSE(RestrictDir(U8String(d)));
  EXPECT_EQ(DaclOf(d), want);
}

// A symbolic link to a directory, or else a junction; false when this
// system lets the test make neither.
bool MakeDirectoryLink(const fs::path& link, const fs::path& target) {
  auto isLink = [&] {
    const DWORD attrs = ::GetFileAttributesW(link.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  };
  // Wine reports success here and makes nothing.
  if (::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                            SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
      isLink()) {
    return true;
  }
  // A junction: a directory with a mount-point reparse record.
  if (!::CreateDirectoryW(link.c_str(), nullptr)) return false;
  HANDLE h = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::wstring substitute = L"\\??\\" + target.wstring(), print = target.wstring();
  const size_t pathBytes = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
  std::vector<unsigned char> buf(8 + 8 + pathBytes);
  auto put16 = [&](size_t at, size_t v) {
    buf[at] = static_cast<unsigned char>(v);
    buf[at + 1] = static_cast<unsigned char>(v >> 8);
  };
  const ULONG tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, 4);
  put16(4, 8 + pathBytes);                                            // the record's length
  put16(8, 0);                                                        // substitute name: offset,
  put16(10, substitute.size() * sizeof(wchar_t));                     // length,
  put16(12, (substitute.size() + 1) * sizeof(wchar_t));               // print name: offset,
  put16(14, print.size() * sizeof(wchar_t));                          // length
  std::memcpy(buf.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(buf.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
              (print.size() + 1) * sizeof(wchar_t));
  DWORD done = 0;
  const bool ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0,
                                    &done, nullptr);
  ::CloseHandle(h);
  if (ok && isLink()) return true;
  ::RemoveDirectoryW(link.c_str());
  return false;
}

TEST_F(RestrictDirWindowsTest, RefusesFilesAndMissingPaths) {
  const fs::path file = dir_ / "file";
  std::ofstream(file) << "x";
  Error err = RestrictDir(U8String(file));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), U8String(file) + " is not a directory");
  EXPECT_TRUE(IsNotExist(RestrictDir(U8String(dir_ / "missing"))));
}

// Wine 8 makes neither links nor junctions (CreateSymbolicLinkW reports
// success and makes nothing; FSCTL_SET_REPARSE_POINT is refused).
TEST_F(RestrictDirWindowsTest, RefusesLinksAndJunctions_SkippedUnderWineWhichMakesNeither) {
  const fs::path target = dir_ / "target", link = dir_ / "link";
  fs::create_directory(target);
  if (!MakeDirectoryLink(link, target)) GTEST_SKIP() << "this system makes neither a symbolic link nor a junction here";
  const std::wstring before = DaclOf(target);
  Error err = RestrictDir(U8String(link));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), U8String(link) + " is a symbolic link or junction");
  EXPECT_EQ(DaclOf(target), before);  // what it leads to is untouched
}

// Sets an environment variable of this process for the test's span.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const std::optional<std::string>& value) : name_(name) {
    wchar_t buf[32767];
    DWORD n = ::GetEnvironmentVariableW(name, buf, 32767);
    if (n > 0 && n < 32767) saved_ = std::wstring(buf, n);
    ::SetEnvironmentVariableW(name, value ? Wide(*value).c_str() : nullptr);
  }
  ~ScopedEnv() { ::SetEnvironmentVariableW(name_, saved_ ? saved_->c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> saved_;
};

// A relative ProgramData would put the state where the current directory
// happens to be (a service's is the system's own): the system's folder is
// taken instead, as when the variable is empty.
TEST(DefaultStateDirWindows, UnderProgramDataAndNeverRelative) {
  struct Case {
    std::optional<std::string> programData;
    std::string want;
  };
  for (const Case& c : {
           Case{std::nullopt, "C:\\ProgramData\\Corvane"},
           Case{"", "C:\\ProgramData\\Corvane"},
           Case{"D:\\Data", "D:\\Data\\Corvane"},
           Case{"D:\\Data\\\\", "D:\\Data\\Corvane"},
           Case{"E:/", "E:/Corvane"},
           Case{"\\\\server\\share", "\\\\server\\share\\Corvane"},
           Case{"C:\\Dữ liệu", "C:\\Dữ liệu\\Corvane"},
           Case{"ProgramData", "C:\\ProgramData\\Corvane"},
           Case{".\\ProgramData", "C:\\ProgramData\\Corvane"},
           Case{"\\ProgramData", "C:\\ProgramData\\Corvane"},
           Case{"C:ProgramData", "C:\\ProgramData\\Corvane"},
       }) {
    SCOPED_TRACE(c.programData.value_or("(unset)"));
    ScopedEnv env(L"ProgramData", c.programData);
    auto got = DefaultStateDir();
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DesktopDirsWindows, FromTheLookupGiven) {
  auto lookup = [](std::map<std::string, std::string> vars) {
    return [vars](std::string_view name) {
      auto it = vars.find(std::string(name));
      return it == vars.end() ? std::string() : it->second;
    };
  };
  AgentDirs dirs = DefaultAgentDirs(lookup({{"ProgramData", "D:\\Data"}}));
  EXPECT_EQ(dirs.State, "D:\\Data\\Corvane");
  EXPECT_EQ(dirs.Control, "D:\\Data\\Corvane-control");
  for (const char* bad : {"", "relative"}) {
    dirs = DefaultAgentDirs(lookup({{"ProgramData", bad}}));
    EXPECT_EQ(dirs.State, "C:\\ProgramData\\Corvane") << bad;
    EXPECT_EQ(dirs.Control, "C:\\ProgramData\\Corvane-control") << bad;
  }

  EXPECT_EQ(UserConfigDir(lookup({{"APPDATA", "C:\\Users\\Thảo\\AppData\\Roaming"}})).value(),
            "C:\\Users\\Thảo\\AppData\\Roaming");
  EXPECT_FALSE(UserConfigDir(lookup({})).ok());
  EXPECT_FALSE(UserConfigDir(lookup({{"APPDATA", "Roaming"}})).ok());
}

TEST(DesktopDirsWindows, TheProcessEnvironmentInUTF8) {
  ScopedEnv env(L"CORVANE_TEST_VALUE", "Tiếng Việt");
  EXPECT_EQ(Getenv("CORVANE_TEST_VALUE"), "Tiếng Việt");
  ScopedEnv unset(L"CORVANE_TEST_VALUE", std::nullopt);
  EXPECT_EQ(Getenv("CORVANE_TEST_VALUE"), "");
  ScopedEnv longer(L"CORVANE_TEST_VALUE", std::string(1000, 'x'));
  EXPECT_EQ(Getenv("CORVANE_TEST_VALUE"), std::string(1000, 'x'));
}

TEST(DesktopDirsWindows, PreferredLanguagesAreLanguageNames) {
  for (const std::string& tag : PreferredUILanguages()) {
    EXPECT_FALSE(tag.empty());
    EXPECT_EQ(tag.find('\0'), std::string::npos) << tag;
    EXPECT_EQ(tag.find(';'), std::string::npos) << tag;
  }
}

}  // namespace
}  // namespace corvane::platform
