// Runs a piece of a test in a forked child under another identity: for
// checks of what another account may do, which root (the test's own user in
// CI) would pass regardless.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace corvane::test_support {

// Forks; the child calls become (false: it fails) and then fn, and hands
// fn's result back through a pipe. "child failed" when the child could not.
inline std::string InChild(const std::function<bool()>& become, const std::function<std::string()>& fn) {
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    if (!become()) ::_exit(2);
    const std::string out = fn();
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return "child failed";
  return out;
}

}  // namespace corvane::test_support
