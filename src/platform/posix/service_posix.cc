/*
 * Runs a program between its start and a stop signal, and offers a log on standard error for use
 * beside it.
 */
#include "platform/posix/service_posix.h"

#include <csignal>
#include <iostream>
#include <mutex>

namespace corvane::platform::posix {

namespace {

class StandardError final : public SystemLog {
 public:
  void Error(std::string_view line) override { Write("error", line); }
  void Warning(std::string_view line) override { Write("warning", line); }
  void Info(std::string_view line) override { Write("info", line); }

 private:
  void Write(const char* level, std::string_view line) {
    std::lock_guard lock(mu_);
    std::cerr << level << ": " << line << "\n" << std::flush;
  }
  // Held for a whole line, so lines from several threads do not mix.
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<SystemLog> NewStandardErrorLog() { return std::make_shared<StandardError>(); }

Error RunUntilSignal(ServiceProgram& program, const std::function<void()>& ready,
                     const std::function<void()>& stopping) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocked before Start, because threads inherit the mask of the thread that creates them. A
  // signal that arrives during Start stays pending until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (Error err = program.Start()) return err;
  ready();
  int sig = 0;
  sigwait(&set, &sig);
  stopping();
  return program.Stop();
}

}  // namespace corvane::platform::posix
