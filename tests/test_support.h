// Test support that every system has: a scratch directory of the test's own
// and setting an environment variable.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace corvane::test_support {

// Makes a new, empty directory under the temporary directory, named prefix
// and a random part; create_directory fails on a name already taken, so no
// two tests share one.
inline std::filesystem::path MakeTempDir(std::string_view prefix) {
  std::random_device rd;
  std::mt19937_64 gen((static_cast<uint64_t>(rd()) << 32) ^ rd());
  const auto base = std::filesystem::temp_directory_path();
  for (int i = 0; i < 100; ++i) {
    auto p = base / fmt::format("{}-{:016x}", prefix, gen());
    std::error_code ec;
    if (std::filesystem::create_directory(p, ec)) return p;
    if (ec) throw std::runtime_error(fmt::format("create {}: {}", p.string(), ec.message()));
  }
  throw std::runtime_error("no free temporary directory name");
}

// A scratch directory, removed with everything in it afterwards.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "corvane-test") : path_(MakeTempDir(prefix)) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string string() const { return path_.string(); }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Whether files carry POSIX permission bits; Windows controls access with
// access lists instead, and its FileInfo::Perm() is a fixed stand-in.
#ifdef _WIN32
inline constexpr bool kHasPermissionBits = false;
#else
inline constexpr bool kHasPermissionBits = true;
#endif

// Whether the test runs as POSIX root (uid 0), which owners and groups of
// files need; Windows has no such account.
inline bool RunsAsRoot() {
#ifdef _WIN32
  return false;
#else
  return ::geteuid() == 0;
#endif
}

// Makes link a symbolic link to target (a directory link when dir); false
// where the system will not. libstdc++ has no create_symlink on Windows, so
// it is CreateSymbolicLinkW there, and the link is looked for afterwards:
// Wine's CreateSymbolicLinkW says yes and makes nothing.
inline bool TryMakeSymlink(const std::filesystem::path& target, const std::filesystem::path& link, bool dir = false) {
#ifdef _WIN32
  const DWORD flags = (dir ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  const std::wstring to = std::filesystem::path(target).make_preferred().wstring();
  if (::CreateSymbolicLinkW(link.wstring().c_str(), to.c_str(), flags) == 0) return false;
  const DWORD attrs = ::GetFileAttributesW(link.wstring().c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
  std::error_code ec;
  if (dir) {
    std::filesystem::create_directory_symlink(target, link, ec);
  } else {
    std::filesystem::create_symlink(target, link, ec);
  }
  return !ec;
#endif
}

// As TryMakeSymlink; a test that cannot have the link fails here.
inline void MakeSymlink(const std::filesystem::path& target, const std::filesystem::path& link, bool dir = false) {
  if (!TryMakeSymlink(target, link, dir)) throw std::runtime_error("cannot link " + link.string());
}

// Whether this process can make symbolic links: tests about links skip
// where it cannot (Wine, or Windows without the privilege).
inline bool CanMakeSymlinks() {
  static const bool can = [] {
    const auto dir = MakeTempDir("corvane-link-probe");
    const bool made = TryMakeSymlink(dir / "target", dir / "link");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return made;
  }();
  return can;
}

inline constexpr char kNoSymlinks[] = "this system makes no symbolic links here (Wine's CreateSymbolicLinkW is a stub)";

// Sets name to value in this process's environment.
inline void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  ::_putenv_s(name, value);
#else
  ::setenv(name, value, 1);
#endif
}

// Removes name from this process's environment.
inline void UnsetEnv(const char* name) {
#ifdef _WIN32
  ::_putenv_s(name, "");  // an empty value removes the variable
#else
  ::unsetenv(name);
#endif
}

}  // namespace corvane::test_support
