// The fixture of the file primitives' tests, and what each system's test file
// (file_linux_test.cc, file_windows_test.cc) provides to the shared ones.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/file.h"
#include "core/instant.h"

namespace corvane::filetest {

// Makes link a symbolic link to target; false where the system cannot make
// one (Wine reports success and makes nothing).
bool MakeSymlink(const std::string& target, const std::string& link);

// Sets the modification time of path itself, not of what a link points to.
bool SetModifiedNoFollow(const std::string& path, Time t);

// Makes what is neither a regular file nor a directory, in dir where the
// system has such entries (a named pipe, a socket) and devices beside:
// their paths.
std::vector<std::string> MakeSpecialFiles(const std::string& dir);

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937_64 gen{std::random_device{}()};
    const auto dir = std::filesystem::temp_directory_path() / ("corvane-file-" + std::to_string(gen()));
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    dir_ = dir.string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return JoinPath(dir_, name); }
  void Put(const std::string& name, const std::string& data) const {
    std::ofstream(Path(name), std::ios::binary) << data;
  }
  std::string Get(const std::string& name) const {
    auto r = readControlFile(dir_, name);
    return r.ok() ? *r : "error: " + r.error().Message();
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
};

}  // namespace corvane::filetest
