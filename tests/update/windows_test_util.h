// What the Windows tests of the update folder share: a temporary directory,
// whole-file reads and writes with UTF-8 paths, and a copy of the test
// program itself running as a stand-in agent until the test lets it go.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace corvane::update::windows_testing {

namespace fs = std::filesystem;

inline fs::path U8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }
inline std::string Text(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(U8(path), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream(U8(path), std::ios::binary | std::ios::trunc) << data;
}

inline bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(U8(path), ec);
}

// Waits for cond, polling; false when it did not hold within the limit,
// which is generous: a Wine process can take many seconds to start on a
// loaded machine.
template <typename Cond>
bool WaitFor(Cond cond, std::chrono::seconds limit = std::chrono::seconds(180)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A fresh directory under the system's temporary folder, removed (as far as
// running programs allow) afterwards.
class TempDir {
 public:
  TempDir() {
    static int n = 0;
    path_ = fs::temp_directory_path() /
            ("corvane-win-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++n));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string str() const { return Text(path_); }
  fs::path path() const { return path_; }

 private:
  fs::path path_;
};

// This test program's own executable: a real executable to install.
inline std::string SelfExecutable() {
  wchar_t buf[32768];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, 32768);
  return Text(fs::path(std::wstring(buf, n)));
}

inline constexpr char kReadyVar[] = "CORVANE_TEST_READY_FILE";
inline constexpr char kStopVar[] = "CORVANE_TEST_STOP_FILE";
inline constexpr char kHelperFilter[] = "--gtest_filter=StandInAgent.DISABLED_RunsUntilItsStopFile";

// Runs executable (a copy of this test program) as the stand-in agent: it
// marks itself ready and runs until its stop file appears. Stopped and
// waited for when the object goes.
class RunningAgent {
 public:
  RunningAgent(const std::string& executable, const std::string& workDir) {
    static int n = 0;
    const std::string id = std::to_string(++n);
    ready_ = workDir + "\\ready-" + id;
    stop_ = workDir + "\\stop-" + id;
    ::SetEnvironmentVariableA(kReadyVar, ready_.c_str());
    ::SetEnvironmentVariableA(kStopVar, stop_.c_str());
    std::wstring cmd = L"\"" + U8(executable).wstring() + L"\" " +
                       fs::path(std::string(kHelperFilter)).wstring() + L" --gtest_also_run_disabled_tests";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    started_ = ::CreateProcessW(U8(executable).wstring().c_str(), cmd.data(), nullptr, nullptr, FALSE,
                                CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi) != 0;
    ::SetEnvironmentVariableA(kReadyVar, nullptr);
    ::SetEnvironmentVariableA(kStopVar, nullptr);
    if (!started_) return;
    ::CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    started_ = WaitFor([&] { return Exists(ready_) || !Running(); });
  }
  ~RunningAgent() {
    if (process_ == nullptr) return;
    WriteAll(stop_, "stop");
    if (::WaitForSingleObject(process_, 180000) != WAIT_OBJECT_0) ::TerminateProcess(process_, 1);
    ::CloseHandle(process_);
  }
  // Whether it started and said it was ready.
  bool Started() const { return started_ && Running(); }
  bool Running() const { return process_ != nullptr && ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }

 private:
  bool started_ = false;
  HANDLE process_ = nullptr;
  std::string ready_, stop_;
};

}  // namespace corvane::update::windows_testing
