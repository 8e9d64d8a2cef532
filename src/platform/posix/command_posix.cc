/*
 * Runs a command with standard output and standard error sharing one pipe, and turns every outcome
 * but exit status 0 into an error. The parent drains the pipe to its end first and only then waits
 * for the child, so the kept output is complete when the cause is worked out. Both go into the
 * error.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/file.h"
#include "core/scope_exit.h"
#include "platform/command.h"

extern char** environ;

namespace corvane::platform {

Error RunCommand(const std::vector<std::string>& argv) {
  const std::string line = detail::CommandLine(argv);
  if (argv.empty()) return Error::New("run: no command");

  // Close-on-exec drops both pipe ends in the child; the copies that dup2 makes as 1 and 2 do not
  // carry the flag and stay open.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Errorf("{}: pipe: {}", line, ErrnoText(errno));
  ScopeExit close_read([&] { ::close(fds[0]); });
  ScopeExit close_write([&] { ::close(fds[1]); });

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  ScopeExit destroy([&] { posix_spawn_file_actions_destroy(&actions); });
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself instead of setting errno.
  if (int e = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ); e != 0) {
    return Errorf("{}: exec: {}", line, ErrnoText(e));
  }
  // The parent's own write end must go before the reading starts: read reports the end only when
  // no write end is open.
  close_write.Run();

  // Read to the end even past the kept amount, so a talkative tool never
  // blocks on a full pipe.
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // With 1000 bytes of room left, a read of 4096 appends 1000; later reads append none.
    const size_t room = detail::kMaxCommandOutput - std::min(detail::kMaxCommandOutput, out.size());
    out.append(buf, std::min(static_cast<size_t>(n), room));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Errorf("{}: wait: {}", line, ErrnoText(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string cause = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                        : std::string("signal: ") + ::strsignal(WTERMSIG(status));
  return detail::CommandError(line, cause, out);
}

}  // namespace corvane::platform
