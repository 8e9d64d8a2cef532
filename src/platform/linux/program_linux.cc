#include "platform/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>

#include "core/file.h"
#include "core/scope_exit.h"

extern char** environ;

namespace corvane::platform {

namespace {

std::string errnoText(int e) {
  std::string msg = std::error_code(e, std::generic_category()).message();
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return msg;
}

// "exit status 3", "signal: killed".
Error waitStatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Errorf("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    std::string text = name != nullptr ? name : "signal " + std::to_string(WTERMSIG(status));
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return Errorf("signal: {}", text);
  }
  return Errorf("wait status {}", status);
}

}  // namespace

namespace {

// Runs the program at spawnPath (argv[0] is what it is told its name is).
// heldFd, when not -1, is kept open across the exec: spawnPath names it.
Result<std::string> run(const Context& ctx, const std::string& spawnPath, int heldFd,
                        const std::vector<std::string>& argv, Duration timeout, size_t maxOutput) {
  if (argv.empty()) return Error::New("fork/exec: no program");
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Errorf("fork/exec {}: {}", argv[0], errnoText(errno));
  // A cancelled context wakes the wait below through this pipe.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return Errorf("fork/exec {}: {}", argv[0], errnoText(e));
  }
  ScopeExit closeAll([&] {
    for (int fd : {out[0], out[1], wake[0], wake[1]}) {
      if (fd >= 0) ::close(fd);
    }
  });

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // A descriptor duplicated onto itself loses close-on-exec in the child
  // only: a script run through /proc/self/fd still finds its file open.
  if (heldFd >= 0) posix_spawn_file_actions_adddup2(&actions, heldFd, heldFd);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  // The program starts with no signal blocked and the usual actions, whatever
  // this process does with its own (the agent blocks interrupts in every
  // thread and takes them with sigwait). It leads a process group of its
  // own, so that what it starts ends with it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, spawnPath.c_str(), &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Errorf("fork/exec {}: {}", argv[0], errnoText(rc));
  ::close(out[1]);
  out[1] = -1;

  CancelRegistration reg = ctx.OnCancel([w = wake[1]] {
    char b = 1;
    (void)!::write(w, &b, 1);
  });

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Why the program has to be killed: the context ended or time ran out.
  auto reason = [&]() -> Error {
    if (ctx.Done()) return ctx.Err();
    if (std::chrono::steady_clock::now() >= deadline) return kDeadlineExceeded;
    return {};
  };
  // Waits for fd to be readable (or closed), for the context's pipe, or
  // for `most`, never past the deadline; true when fd is ready.
  auto waitFor = [&](int fd, std::chrono::milliseconds most) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int ms = static_cast<int>(std::clamp<int64_t>(std::min(left, most).count() + 1, 0, 60'000));
    pollfd fds[2] = {{wake[0], POLLIN, 0}, {fd, POLLIN, 0}};
    return ::poll(fds, fd >= 0 ? 2 : 1, ms) > 0 && fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR));
  };
  // Whether the program has ended; it stays a zombie until reaped below, so
  // its process group cannot be taken by another process meanwhile.
  auto ended = [&] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  };
  std::string output;
  char buf[4096];
  // Takes what the pipe holds; false at its end (or an error).
  auto take = [&]() {
    for (;;) {
      ssize_t got = ::read(out[0], buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      size_t keep = std::min(static_cast<size_t>(got), maxOutput - std::min(maxOutput, output.size()));
      output.append(buf, keep);
      return true;
    }
  };

  Error stopped;
  // Its output until it closes it or ends: a program it started may hold the
  // pipe open after it ended, and what the program itself wrote is in the
  // pipe by then.
  bool exited = false;
  while (!(stopped = reason())) {
    if (waitFor(out[0], std::chrono::milliseconds(50))) {
      if (!take()) break;
      continue;
    }
    if ((exited = ended())) {
      ::fcntl(out[0], F_SETFL, O_NONBLOCK);
      while (take()) {
      }
      break;
    }
  }
  // Then its exit, under the same limits: a program may close its output
  // and go on running.
  while (!stopped && !exited) {
    if ((exited = ended())) break;
    if ((stopped = reason())) break;
    waitFor(-1, std::chrono::milliseconds(10));
  }
  reg.Reset();
  // Whatever is left of the group goes: the program when it was stopped,
  // and anything it started and left running.
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (stopped) return stopped;
  if (Error err = waitStatusError(status)) return err;
  return output;
}

}  // namespace

Result<std::string> RunProgram(const Context& ctx, const std::vector<std::string>& argv, Duration timeout,
                               size_t maxOutput) {
  if (argv.empty()) return Error::New("fork/exec: no program");
  return run(ctx, argv[0], -1, argv, timeout, maxOutput);
}

Result<std::string> RunOpenedProgram(const Context& ctx, const File& executable, const std::vector<std::string>& argv,
                                     Duration timeout, size_t maxOutput) {
  if (argv.empty()) return Error::New("fork/exec: no program");
  return run(ctx, "/proc/self/fd/" + std::to_string(executable.fd()), executable.fd(), argv, timeout, maxOutput);
}

Result<std::string> ExecutablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return NewPathError("readlink", "/proc/self/exe", errno);
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace corvane::platform
