// `agent service install|uninstall|start|stop|restart|status`, and the agent
// run under the service manager.
#pragma once

#include <iosfwd>
#include <set>
#include <string>
#include <vector>

#include "cmd/agent/runconfig.h"
#include "core/flags.h"
#include "core/result.h"
#include "platform/service.h"
#include "service/control_setup.h"

namespace corvane::agentcmd {

Error serviceCmd(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

// What the system an install runs on provides; tests give their own.
struct InstallEnv {
  std::string os;
  Paths defaults;
  // The running executable, links resolved.
  std::function<Result<std::string>()> executable;
  std::function<std::unique_ptr<platform::ServiceManager>(const platform::ServiceSpec&)> manager;
  service::GroupExistsFunc groupExists;
  service::RunFunc run;
};
InstallEnv systemInstallEnv();

Error installService(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                     const InstallEnv& env);

struct InstallFlags {
  std::string user;
  service::ControlFlags control;
  RunConfig config;
  std::set<std::string> given;
};
Result<InstallFlags> parseInstallFlags(const std::vector<std::string>& args, const Paths& defaults,
                                       std::ostream& err);

// Writes (settings given) or checks (none given) the service's agent.json;
// returns its path.
Result<std::string> prepareInstall(const std::set<std::string>& given, const Paths& defaults, std::string_view os,
                                   RunConfig& rc);

// Copies the running executable into the install slot of stateDir and ends
// any update trial there; returns the copy's path.
Result<std::string> installServiceCopy(const std::string& executable, const std::string& stateDir);

// "service: running|stopped|not installed|unknown: ..." and the device line.
void printStatus(platform::ServiceManager& manager, const Paths& defaults, std::ostream& out);

// Runs `agent run ARGS` as the service program until the manager stops it.
Error runAsService(const std::vector<std::string>& args);

}  // namespace corvane::agentcmd
