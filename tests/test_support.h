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

#ifndef _WIN32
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
