// The system's service manager: registering the agent as a service,
// starting and stopping it, asking its state, running under it, and its log.
// Linux: systemd (a unit file and systemctl, the journal, sd_notify).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace corvane::platform {

// "the service is not installed"
extern const Error kServiceNotInstalled;

// What the service manager is told about the service.
struct ServiceSpec {
  std::string name;
  std::string displayName;
  std::string description;
  std::string executable;
  std::vector<std::string> args;
  std::string user;  // empty: the system's choice (Linux: inside the unit)
  std::string unit;  // Linux: the whole unit text
};

enum class ServiceState { kRunning, kStopped };

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // The service system's name for messages: "linux-systemd", "windows-service".
  virtual std::string System() const = 0;
  // Registers the service to start at boot; "service NAME already exists"
  // when the name is taken.
  virtual Error Install() = 0;
  virtual Error Uninstall() = 0;
  virtual Error Start() = 0;
  virtual Error Stop() = 0;
  virtual Error Restart() = 0;
  // kServiceNotInstalled when no such service is registered.
  virtual Result<ServiceState> Status() = 0;
};

std::unique_ptr<ServiceManager> NewServiceManager(const ServiceSpec& spec);

// What runs under the service manager: Start returns at once and Stop
// returns once the work is done (or given up on).
class ServiceProgram {
 public:
  virtual ~ServiceProgram() = default;
  virtual Error Start() = 0;
  virtual Error Stop() = 0;
};

// Runs program under the service manager until the manager stops it.
Error RunService(const ServiceSpec& spec, ServiceProgram& program);

// Whether this process was started by a person rather than by the service
// manager.
bool Interactive();

// The service manager's log: the journal on Linux (standard error when not
// under systemd), the event log on Windows.
class SystemLog {
 public:
  virtual ~SystemLog() = default;
  virtual void Error(std::string_view line) = 0;
  virtual void Warning(std::string_view line) = 0;
  virtual void Info(std::string_view line) = 0;
};

std::shared_ptr<SystemLog> NewSystemLog(const ServiceSpec& spec);

}  // namespace corvane::platform
