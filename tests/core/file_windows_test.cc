// The file primitives where only Windows has the thing tested: UTF-16 and
// long paths, replacing a file that is held open, reparse points, the
// system's own error texts.
#include <windows.h>
#include <winioctl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/file.h"
#include "file_test_util.h"

namespace corvane {

namespace {

std::wstring Wide(const std::string& s) {
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// The \\?\ form of an absolute path, with backslashes only.
std::wstring Verbatim(const std::string& path) {
  std::wstring w = Wide(path);
  for (auto& c : w) {
    if (c == L'/') c = L'\\';
  }
  return L"\\\\?\\" + w;
}

bool IsReparsePoint(const std::string& path) {
  DWORD attrs = ::GetFileAttributesW(Verbatim(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Removes a tree that may be deeper than std::filesystem can reach.
void RemoveTree(const std::wstring& dir) {
  WIN32_FIND_DATAW e{};
  HANDLE find = ::FindFirstFileW((dir + L"\\*").c_str(), &e);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = e.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = dir + L"\\" + name;
      if (e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(path);
      } else {
        ::DeleteFileW(path.c_str());
      }
    } while (::FindNextFileW(find, &e));
    ::FindClose(find);
  }
  ::RemoveDirectoryW(dir.c_str());
}

FILETIME FileTimeOf(Time t) {
  const uint64_t ticks = static_cast<uint64_t>(t.UnixNano() / 100 + 116444736000000000LL);
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// What FSCTL_SET_REPARSE_POINT takes for a junction (a mount point), which
// the user-mode headers do not declare.
struct MountPointReparseBuffer {
  DWORD ReparseTag;
  WORD ReparseDataLength;
  WORD Reserved;
  WORD SubstituteNameOffset;
  WORD SubstituteNameLength;
  WORD PrintNameOffset;
  WORD PrintNameLength;
  WCHAR PathBuffer[1];
};

// Makes the empty directory junction a junction to the directory target.
bool MakeJunction(const std::string& target, const std::string& junction) {
  if (!::CreateDirectoryW(Verbatim(junction).c_str(), nullptr)) return false;
  HANDLE h = ::CreateFileW(Verbatim(junction).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::wstring print = Wide(target);
  for (auto& c : print) {
    if (c == L'/') c = L'\\';
  }
  const std::wstring substitute = L"\\??\\" + print;
  const size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(WCHAR);
  std::string buf(offsetof(MountPointReparseBuffer, PathBuffer) + names, '\0');
  auto* rp = reinterpret_cast<MountPointReparseBuffer*>(buf.data());
  rp->ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
  rp->ReparseDataLength = static_cast<WORD>(buf.size() - offsetof(MountPointReparseBuffer, SubstituteNameOffset));
  rp->SubstituteNameLength = static_cast<WORD>(substitute.size() * sizeof(WCHAR));
  rp->PrintNameOffset = static_cast<WORD>((substitute.size() + 1) * sizeof(WCHAR));
  rp->PrintNameLength = static_cast<WORD>(print.size() * sizeof(WCHAR));
  std::copy(substitute.begin(), substitute.end(), rp->PathBuffer);
  std::copy(print.begin(), print.end(), rp->PathBuffer + substitute.size() + 1);
  DWORD n = 0;
  const bool ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr,
                                    0, &n, nullptr);
  ::CloseHandle(h);
  return ok && IsReparsePoint(junction);
}

}  // namespace

namespace filetest {

bool MakeSymlink(const std::string& target, const std::string& link) {
  // Wine reports success without making anything: only a link that is there
  // counts.
  std::error_code ec;
  const DWORD flags = std::filesystem::is_directory(Wide(target), ec) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
  ::CreateSymbolicLinkW(Verbatim(link).c_str(), Wide(target).c_str(),
                        flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  return IsReparsePoint(link);
}

bool SetModifiedNoFollow(const std::string& path, Time t) {
  HANDLE h = ::CreateFileW(Verbatim(path).c_str(), FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const FILETIME ft = FileTimeOf(t);
  const bool ok = ::SetFileTime(h, nullptr, &ft, &ft);
  ::CloseHandle(h);
  return ok;
}

std::vector<std::string> MakeSpecialFiles(const std::string&) {
  // No named pipes or sockets among the files here; the null device is
  // reachable by name from anywhere.
  return {"NUL"};
}

}  // namespace filetest

namespace {

namespace fs = std::filesystem;
using filetest::MakeSymlink;
using filetest::SetModifiedNoFollow;
using filetest::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using WindowsPaths = TempDir;

// Every primitive takes UTF-8 and reaches the same entry the system's UTF-16
// calls name, for non-ASCII names and for paths past 260 characters.
TEST_F(WindowsPaths, NonAsciiAndLongPathsRoundTrip) {
  const std::string unicode = "pause-\xC3\xBC" "ber-\xE6\xB8\xAC\xE8\xA9\xA6-\xF0\x9F\x99\x82.json";  // ü, 測試, 🙂
  std::string deep = dir_;
  for (char c = 'a'; deep.size() < 400; ++c) deep += "/" + std::string(60, c);
  const struct {
    const char* what;
    std::string dir, name;
  } cases[] = {
      {"non-ASCII name", dir_, unicode},
      {"non-ASCII directory", Path("d\xC3\xA9j\xC3\xA0"), "status.json"},
      {"path over 260 characters", deep, "status.json"},
      {"non-ASCII name in a long path", deep, unicode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = JoinPath(c.dir, c.name);
    ASSERT_FALSE(MkdirAll(c.dir, 0700));
    ASSERT_FALSE(writeControlFile(c.dir, c.name, "{\"a\":1}\n", true));
    // The system sees the name the UTF-8 spells.
    EXPECT_NE(::GetFileAttributesW(Verbatim(file).c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(readControlFile(c.dir, c.name).value(), "{\"a\":1}\n");
    EXPECT_EQ(ReadRegularFile(file, 100).value(), "{\"a\":1}\n");
    EXPECT_TRUE(Lstat(file)->IsRegular());
    EXPECT_EQ(Stat(file)->size, 8);
    EXPECT_TRUE(Stat(c.dir)->IsDir());
    {
      auto lock = LockFile(Context::Background(), JoinPath(c.dir, c.name + ".lock"));
      EXPECT_TRUE(lock.ok()) << lock.error().Message();
    }
    // A stale temporary of the name is found and named in UTF-8.
    const std::string tmp = JoinPath(c.dir, "." + c.name + ".tmp-7");
    ASSERT_TRUE(CreateNewFile(tmp, 0600).ok());
    ASSERT_TRUE(SetModifiedNoFollow(tmp, Now() - std::chrono::hours(1)));
    auto sweep = RemoveStaleTemporaries(c.dir, {c.name}, std::chrono::minutes(1), Now());
    EXPECT_FALSE(sweep.err) << sweep.err.Message();
    EXPECT_THAT(sweep.removed, ElementsAre(tmp));
    ASSERT_FALSE(RenameFile(file, file + ".old"));
    EXPECT_TRUE(IsNotExist(Stat(file).error()));
    ASSERT_FALSE(RemoveFile(file + ".old"));
    EXPECT_EQ(::GetFileAttributesW(Verbatim(file + ".old").c_str()), INVALID_FILE_ATTRIBUTES);
  }
  RemoveTree(Verbatim(dir_ + "/" + std::string(60, 'a')));
}

using AtomicReplace = TempDir;

// Readers share delete, so a replace need not wait for them. Windows 10
// replaces the open file at once and the reader keeps reading the old one;
// Wine, like older systems, refuses to rename over an open file, so the
// writer tries again, and the hook lets the reader go when it does.
TEST_F(AtomicReplace, OverAFileHeldOpen_UnderWineWaitsForTheReader) {
  Put("status.json", "old");
  auto reader = openControlFile(Path("status.json"));
  ASSERT_TRUE(reader.ok()) << reader.error().Message();
  HANDLE other = ::CreateFileW(Verbatim(Path("status.json")).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                               nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  bool refused = false;
  Error err = writeFileAtomic(dir_, "status.json", "new", 0600, true, [&](std::string_view step) {
    if (step != "rename refused" || refused) return;
    refused = true;
    reader->Close();
    ::CloseHandle(other);
  });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Get("status.json"), "new");
  EXPECT_THAT(Names(), ElementsAre("status.json"));
  if (!refused) {
    // Replaced under the readers: they still read what they opened.
    EXPECT_EQ(reader->ReadAtMost(10).value(), "old");
    char buf[10];
    DWORD n = 0;
    ASSERT_TRUE(::ReadFile(other, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "old");
    ::CloseHandle(other);
  }
}

using SafeOpen = TempDir;

// A control file that is a symbolic link or a junction (reparse points both)
// is refused, and Lstat reports it as a link. Wine 8 makes neither (its
// CreateSymbolicLinkW reports success and makes nothing, and it refuses
// FSCTL_SET_REPARSE_POINT), so there the test is skipped.
TEST_F(SafeOpen, RefusesSymbolicLinksAndJunctions_SkippedUnderWineWhichMakesNeither) {
  Put("target.json", "{}");
  fs::create_directory(Path("target-dir"));
  std::vector<std::string> links;
  if (MakeSymlink(Path("target.json"), Path("link.json"))) links.push_back(Path("link.json"));
  if (MakeJunction(Path("target-dir"), Path("junction.json"))) links.push_back(Path("junction.json"));
  if (links.empty()) GTEST_SKIP() << "this system makes neither symbolic links nor junctions (Wine)";
  for (const std::string& p : links) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(Lstat(p)->IsSymlink());
    auto f = openControlFile(p);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().Message(), p + " is not a regular file");
    EXPECT_FALSE(LockFile(Context::Background(), p).ok());
  }
}

using WindowsErrors = TempDir;

// Errors with a POSIX counterpart read as on Linux and are recognised;
// others read as the system's text.
TEST_F(WindowsErrors, ReadLikeLinuxWhereTheyCanAndAsTheSystemSaysElsewhere) {
  Put("busy.json", "x");
  fs::create_directory(Path("dir"));
  // Opened without sharing: nobody else may open it to read.
  HANDLE busy = ::CreateFileW(Verbatim(Path("busy.json")).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(busy, INVALID_HANDLE_VALUE);
  const Error sharing = ReadRegularFile(Path("busy.json"), 10).error();
  ::CloseHandle(busy);
  const PathError* p = As<PathError>(sharing);
  ASSERT_NE(p, nullptr) << sharing.Message();
  EXPECT_EQ(p->systemCode(), static_cast<uint32_t>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(sharing.Message(), "open " + Path("busy.json") + ": " + SystemErrorText(ERROR_SHARING_VIOLATION));
  EXPECT_THAT(SystemErrorText(ERROR_SHARING_VIOLATION), Not(HasSubstr("error 32")));
  EXPECT_FALSE(IsNotExist(sharing));

  const struct {
    const char* what;
    Error err;
    std::string want;
    bool notExist;
  } cases[] = {
      {"missing file", Stat(Path("missing")).error(), "stat " + Path("missing") + ": no such file or directory",
       true},
      {"missing directory", CreateNewFile(Path("missing/x"), 0600).error(),
       "open " + Path("missing/x") + ": no such file or directory", true},
      {"existing file", CreateNewFile(Path("busy.json"), 0600).error(), "open " + Path("busy.json") + ": file exists",
       false},
      {"a directory removed as a file", RemoveFile(Path("dir")), "remove " + Path("dir") + ": is a directory", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Message(), c.want) << c.what;
    EXPECT_EQ(IsNotExist(c.err), c.notExist) << c.what;
  }
}

using WindowsFile = TempDir;

// The descriptor callers get is a C runtime one over the system's handle.
TEST_F(WindowsFile, DescriptorAndHandleAreTheSameFile) {
  auto f = CreateNewFile(Path("download"), 0600);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  ASSERT_FALSE(f->Write("payload"));
  ASSERT_FALSE(f->Chmod(0755));
  ASSERT_FALSE(f->Sync());
  BY_HANDLE_FILE_INFORMATION info{};
  ASSERT_TRUE(::GetFileInformationByHandle(reinterpret_cast<HANDLE>(f->handle()), &info));
  EXPECT_EQ(info.nFileSizeLow, 7u);
  EXPECT_EQ(f->Stat()->ino, Stat(Path("download"))->ino);
  ASSERT_FALSE(f->Close());
  EXPECT_EQ(Get("download"), "payload");
}

}  // namespace
}  // namespace corvane
