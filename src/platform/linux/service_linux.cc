/*
 * Connects the program to systemd: it installs and controls the unit through systemctl, writes to
 * the journal and reports readiness. The presence of the unit file decides whether the service
 * counts as installed, and the operations that act on the unit check it first. Whether systemd
 * started this process picks the journal or the standard error log, and Interactive is the
 * opposite of that same test.
 */
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/file.h"
#include "platform/command.h"
#include "platform/posix/service_posix.h"
#include "platform/service.h"

namespace corvane::platform {

const Error kServiceNotInstalled = Error::New("the service is not installed");

namespace {

constexpr char kUnitDir[] = "/etc/systemd/system";

class Systemd final : public ServiceManager {
 public:
  explicit Systemd(ServiceSpec spec) : spec_(std::move(spec)) {}

  std::string System() const override { return "linux-systemd"; }

  Error Install() override {
    if (Installed()) return Errorf("service {} already exists", spec_.name);
    if (Error err = writeFileAtomic(kUnitDir, UnitName(), spec_.unit, 0644, true)) return err;
    // systemd has to reread its unit files before enable, so that it works with the one just
    // written.
    if (Error err = RunCommand({"systemctl", "daemon-reload"})) return err;
    return RunCommand({"systemctl", "enable", UnitName()});
  }

  Error Uninstall() override {
    if (!Installed()) return kServiceNotInstalled;
    // Disabling comes while the unit file still exists, so the links that start it at boot go
    // before the file they point to. The reload at the end makes systemd drop the removed unit.
    if (Error err = RunCommand({"systemctl", "disable", UnitName()})) return err;
    if (Error err = RemoveFile(UnitPath())) return err;
    return RunCommand({"systemctl", "daemon-reload"});
  }

  Error Start() override { return Control("start"); }
  Error Stop() override { return Control("stop"); }
  Error Restart() override { return Control("restart"); }

  Result<ServiceState> Status() override {
    if (!Installed()) return kServiceNotInstalled;
    // is-active exits 0 only for "active"; "activating" (waiting to be
    // restarted), "inactive" and "failed" all mean not running now.
    return RunCommand({"systemctl", "--quiet", "is-active", UnitName()}) ? ServiceState::kStopped
                                                                          : ServiceState::kRunning;
  }

 private:
  std::string UnitName() const { return spec_.name + ".service"; }
  std::string UnitPath() const { return JoinPath(kUnitDir, UnitName()); }
  bool Installed() const {
    struct stat st {};
    // lstat does not follow links, so a unit that is a symbolic link counts as installed even when
    // its target is gone.
    return ::lstat(UnitPath().c_str(), &st) == 0;
  }
  Error Control(const char* verb) {
    if (!Installed()) return kServiceNotInstalled;
    return RunCommand({"systemctl", verb, UnitName()});
  }

  ServiceSpec spec_;
};

// Under systemd the service's standard streams go to the journal already;
// writing records through sd_journal keeps their priority.
bool UnderSystemd() { return std::getenv("INVOCATION_ID") != nullptr && ::getppid() == 1; }

class Journal final : public SystemLog {
 public:
  explicit Journal(std::string ident) : ident_(std::move(ident)) {}
  void Error(std::string_view line) override { Send(LOG_ERR, line); }
  void Warning(std::string_view line) override { Send(LOG_WARNING, line); }
  void Info(std::string_view line) override { Send(LOG_INFO, line); }

 private:
  void Send(int priority, std::string_view line) {
    // The precision bounds the text, because a string_view need not end in a null byte. The
    // closing nullptr marks the end of the field list.
    sd_journal_send("MESSAGE=%.*s", static_cast<int>(line.size()), line.data(), "PRIORITY=%i", priority,
                    "SYSLOG_IDENTIFIER=%s", ident_.c_str(), nullptr);
  }
  std::string ident_;
};

}  // namespace

std::unique_ptr<ServiceManager> NewServiceManager(const ServiceSpec& spec) { return std::make_unique<Systemd>(spec); }

bool Interactive() { return !UnderSystemd(); }

std::shared_ptr<SystemLog> NewSystemLog(const ServiceSpec& spec) {
  if (UnderSystemd()) return std::make_shared<Journal>(spec.name);
  return posix::NewStandardErrorLog();
}

Error RunService(const ServiceSpec&, ServiceProgram& program) {
  // The 0 keeps NOTIFY_SOCKET in the environment, so the stopping notice can still be sent after
  // the ready one. Without that variable sd_notify does nothing, and the same path serves a run
  // from a terminal.
  return posix::RunUntilSignal(program, [] { sd_notify(0, "READY=1"); }, [] { sd_notify(0, "STOPPING=1"); });
}

}  // namespace corvane::platform
