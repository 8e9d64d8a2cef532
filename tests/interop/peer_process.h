// Runs the reference peer as a child process: starts it with arguments,
// reads the "LISTEN <addr>" line it prints, and collects its exit status.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvane::interop {

class PeerProcess {
 public:
  PeerProcess(const std::string& path, const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(path.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
  }

  ~PeerProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // The address from the "LISTEN <addr>" line; empty if the peer died first.
  std::string ListenAddr() {
    std::string line;
    char c;
    while (ReadByte(&c, 10000) && c != '\n') line += c;
    const std::string prefix = "LISTEN ";
    return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : std::string();
  }

  // The exit status once the peer has exited (0 = every check of the peer
  // held, -1 = killed by a signal); nothing while it runs.
  std::optional<int> TryWait() {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  bool ReadByte(char* c, int timeout_ms) {
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    return read(out_, c, 1) == 1;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
};

}  // namespace corvane::interop
