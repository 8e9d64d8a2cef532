// A fresh directory per test with the agent's two directories in it, and a
// way to run a piece of a test as a user who may not use them.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "core/file.h"
#include "in_child.h"

namespace corvane::desktop::testing {

namespace fs = std::filesystem;

class AgentDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "corvane-desktop-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // Reachable by the other user of AsOtherUser.
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    fs::create_directories(state());
    fs::create_directories(control());
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(state(), fs::perms::owner_all, ec);
    fs::permissions(control(), fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }

  std::string state() const { return root_ + "/state"; }
  std::string control() const { return root_ + "/control"; }
  std::string root() const { return root_; }

  static void Put(const std::string& dir, std::string_view name, const std::string& data) {
    std::ofstream(JoinPath(dir, name), std::ios::binary | std::ios::trunc) << data;
  }
  static std::string Get(const std::string& dir, std::string_view name) {
    std::ifstream in(JoinPath(dir, name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static bool Exists(const std::string& dir, std::string_view name) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(JoinPath(dir, name), ec));
  }
  // The names in dir, sorted.
  static std::vector<std::string> List(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Takes every access to dir away from the user of AsOtherUser.
  static void Deny(const std::string& dir) { fs::permissions(dir, fs::perms::none); }

  // Runs fn as a user whom Deny shuts out and returns what it returned: as
  // the unprivileged "nobody" in a child process when the test runs as root
  // (root passes every permission check), else in this process.
  static std::string AsOtherUser(const std::function<std::string()>& fn) {
    if (::geteuid() != 0) return fn();
    constexpr uid_t kNobody = 65534;
    return corvane::test_support::InChild(
        [] { return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0; }, fn);
  }

 private:
  std::string root_;
};

}  // namespace corvane::desktop::testing
