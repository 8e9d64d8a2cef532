// launchd: a daemon property list in /Library/LaunchDaemons, kept alive and
// run at load, its output in /Library/Logs; the log through syslog.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>

#include "core/file.h"
#include "platform/command.h"
#include "platform/posix/service_posix.h"
#include "platform/service.h"

namespace corvane::platform {

// Answered by Uninstall, Start, Stop, Restart and Status when the daemon's property list is
// absent.
const Error kServiceNotInstalled = Error::New("the service is not installed");

namespace {

constexpr char kDaemonDir[] = "/Library/LaunchDaemons";

// One pass over the input, so the ampersand of an entity just added is not escaped again: "a&b"
// becomes "a&amp;b".
std::string XmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The property list on disk is the only record of an installation; nothing is cached. Install and
// Uninstall just write and delete it, while Start and Stop load and unload it. Stop has to come
// before Uninstall, because without the file it answers kServiceNotInstalled.
class Launchd final : public ServiceManager {
 public:
  explicit Launchd(ServiceSpec spec) : spec_(std::move(spec)) {}
  std::string System() const override { return "darwin-launchd"; }

  Error Install() override {
    if (Installed()) return Errorf("service {} already exists", spec_.name);
    // Each argument becomes its own string element, so one containing blanks stays whole without
    // quoting.
    std::string args = "    <string>" + XmlEscape(spec_.executable) + "</string>\n";
    for (const auto& a : spec_.args) args += "    <string>" + XmlEscape(a) + "</string>\n";
    // With no user the key is left out, and launchd runs a system daemon as root.
    std::string user = spec_.user.empty() ? "" : "  <key>UserName</key>\n  <string>" + XmlEscape(spec_.user) + "</string>\n";
    const std::string log = "/Library/Logs/" + spec_.name + ".log";
    std::string plist =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n"
        "  <key>Label</key>\n  <string>" + XmlEscape(spec_.name) + "</string>\n"
        "  <key>ProgramArguments</key>\n  <array>\n" + args + "  </array>\n" + user +
        "  <key>RunAtLoad</key>\n  <true/>\n"
        "  <key>KeepAlive</key>\n  <true/>\n"
        "  <key>StandardOutPath</key>\n  <string>" + XmlEscape(log) + "</string>\n"
        "  <key>StandardErrorPath</key>\n  <string>" + XmlEscape(log) + "</string>\n"
        "</dict>\n</plist>\n";
    // launchd refuses a property list that its group or others may write, hence 0644.
    return writeFileAtomic(kDaemonDir, PlistName(), plist, 0644, true);
  }
  Error Uninstall() override {
    if (!Installed()) return kServiceNotInstalled;
    return RemoveFile(PlistPath());
  }
  Error Start() override { return Control({"launchctl", "load", PlistPath()}); }
  // Unloading is what keeps the daemon down: KeepAlive makes launchd start a process that merely
  // exited again.
  Error Stop() override { return Control({"launchctl", "unload", PlistPath()}); }
  Error Restart() override {
    // A failed unload ends the restart here with its error; load is not tried.
    if (Error e = Stop()) return e;
    return Start();
  }
  Result<ServiceState> Status() override {
    if (!Installed()) return kServiceNotInstalled;
    // An Error tests true on failure, so kStopped is the case where launchctl does not find the
    // label loaded.
    return RunCommand({"launchctl", "list", spec_.name}) ? ServiceState::kStopped : ServiceState::kRunning;
  }

 private:
  std::string PlistName() const { return spec_.name + ".plist"; }
  std::string PlistPath() const { return JoinPath(kDaemonDir, PlistName()); }
  // lstat looks at the name itself, so even a dangling link counts as installed and makes Install
  // refuse.
  bool Installed() const {
    struct stat st {};
    return ::lstat(PlistPath().c_str(), &st) == 0;
  }
  Error Control(const std::vector<std::string>& argv) {
    if (!Installed()) return kServiceNotInstalled;
    return RunCommand(argv);
  }
  ServiceSpec spec_;
};

class Syslog final : public SystemLog {
 public:
  // openlog may keep the pointer instead of copying the text, so it gets ident_, which lives as
  // long as this object.
  explicit Syslog(const std::string& name) : ident_(name) { ::openlog(ident_.c_str(), LOG_PID, LOG_DAEMON); }
  void Error(std::string_view line) override { Send(LOG_ERR, line); }
  void Warning(std::string_view line) override { Send(LOG_WARNING, line); }
  void Info(std::string_view line) override { Send(LOG_INFO, line); }

 private:
  // The line is passed as data, so a "%" in it is not read as a format; the precision bounds a
  // view that need not end in a zero byte.
  void Send(int priority, std::string_view line) {
    ::syslog(priority, "%.*s", static_cast<int>(line.size()), line.data());
  }
  std::string ident_;
};

}  // namespace

std::unique_ptr<ServiceManager> NewServiceManager(const ServiceSpec& spec) { return std::make_unique<Launchd>(spec); }

// launchd starts daemons with init as their parent.
bool Interactive() { return ::getppid() != 1; }

std::shared_ptr<SystemLog> NewSystemLog(const ServiceSpec& spec) {
  // Run by hand, the log goes to standard error; under launchd, the parent is process 1 and syslog
  // is used.
  if (Interactive()) return posix::NewStandardErrorLog();
  return std::make_shared<Syslog>(spec.name);
}

// The spec is not consulted, and both callbacks handed to RunUntilSignal do nothing.
Error RunService(const ServiceSpec&, ServiceProgram& program) {
  return posix::RunUntilSignal(program, [] {}, [] {});
}

}  // namespace corvane::platform
