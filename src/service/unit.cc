/*
 * Assembles the record the service manager registers and, on Linux, the systemd unit text inside
 * it. serviceConfig is the entry point: it fixes the command line first, because systemdUnit turns
 * those same arguments into ExecStart. systemdUnit refuses bad values before it appends any text,
 * then writes the sections in order, escaping the executable and quoting the arguments.
 * serviceConfig does not call checkExecutable, so its success says nothing about a hidden path.
 * The functions share no state.
 */
#include "service/unit.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/quote.h"
#include "service/control_setup.h"

namespace corvane::service {

Error checkExecutable(std::string_view os, const std::string& path) {
  if (os != "linux") return {};
  // The trailing slash limits the match to whole directories: /home/u/agent is refused,
  // /homestead/agent passes.
  for (std::string_view hidden : {"/home/", "/root/", "/tmp/", "/var/tmp/", "/run/user/"}) {
    if (path.rfind(hidden, 0) == 0) {
      return Errorf("{} is hidden from the service by systemd; copy the agent to /usr/local/bin first", path);
    }
  }
  return {};
}

// The result stands unquoted in the unit, so a bare space would end the path there: /opt/my app
// becomes /opt/my\x20app.
std::string systemdEscapePath(std::string_view path) {
  std::string out;
  for (char c : path) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case ' ': out += "\\x20"; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += c;
    }
  }
  return out;
}

// The surrounding quotes keep spaces inside one argument and let an empty one survive as a bare
// pair of quotes. Line breaks pass through unchanged, so systemdUnit has to reject them first.
std::string systemdQuote(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

namespace {

// A line break would start a new directive; "{{" is the start of a template
// expansion in some unit generators.
bool lineSafe(std::string_view v) {
  return v.find_first_of("\r\n") == std::string_view::npos && v.find("{{") == std::string_view::npos;
}

}  // namespace

Result<std::string> systemdUnit(const std::string& executable, const std::vector<std::string>& args,
                                const std::string& user, const std::string& controlDir, const std::string& group) {
  if (executable.empty() || executable[0] != '/') return Errorf("executable path {} is not absolute", Quote(executable));
  std::vector<std::string> values = {executable, user};
  values.insert(values.end(), args.begin(), args.end());
  for (const auto& v : values) {
    if (!lineSafe(v)) return Errorf("unsupported character in {}", Quote(v));
  }
  if (!user.empty() && !validGroupName("linux", user)) return Errorf("invalid user name {}", Quote(user));
  // The group is checked only when there is a directory; otherwise it is ignored. The directory
  // goes into the unit unescaped, so characters special to systemd are refused.
  if (!controlDir.empty()) {
    if (controlDir[0] != '/' || controlDir.find_first_of(" \t\n\r\"'\\%$") != std::string::npos) {
      return Errorf("unsupported control directory {}", Quote(controlDir));
    }
    if (!validGroupName("linux", group)) return Errorf("invalid group name {}", Quote(group));
  }

  std::string u;
  u += "[Unit]\n";
  u += fmt::format("Description={}\n", kDescription);
  u += "After=network-online.target\nWants=network-online.target\n\n";
  u += "[Service]\nType=simple\n";
  u += "ExecStart=" + systemdEscapePath(executable);
  for (const auto& a : args) u += " " + systemdQuote(a);
  u += "\nRestart=always\nRestartSec=10\n\n";
  if (!user.empty()) {
    u += "# Least privilege: an unprivileged account, /var/lib/corvane and its own\n"
         "# copy of the agent in /var/lib/corvane-bin (to update) are all it may write.\n";
    u += "User=" + user + "\n";
  } else {
    u += "# Least privilege: systemd creates an unprivileged user for each run, gives it\n"
         "# /var/lib/corvane and its own copy of the agent in /var/lib/corvane-bin (to\n"
         "# update), nothing else writable.\nDynamicUser=yes\n";
  }
  // These still belong to [Service]. An empty CapabilityBoundingSet= assigns the empty set,
  // leaving no capabilities. ProtectSystem=strict makes the file system read-only, so the agent
  // can write its state only because StateDirectory names both directories under /var/lib.
  for (const char* line :
       {"StateDirectory=corvane corvane-bin", "StateDirectoryMode=0700", "ConfigurationDirectory=corvane", "UMask=0077",
        "NoNewPrivileges=yes", "CapabilityBoundingSet=", "AmbientCapabilities=", "ProtectSystem=strict",
        "ProtectHome=yes", "PrivateTmp=yes", "PrivateDevices=yes", "ProtectKernelTunables=yes",
        "ProtectKernelModules=yes", "ProtectKernelLogs=yes", "ProtectControlGroups=yes", "ProtectClock=yes",
        "ProtectHostname=yes", "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK", "RestrictNamespaces=yes",
        "RestrictRealtime=yes", "RestrictSUIDSGID=yes", "LockPersonality=yes", "MemoryDenyWriteExecute=yes",
        "RemoveIPC=yes", "SystemCallArchitectures=native", "SystemCallFilter=@system-service",
        "SystemCallErrorNumber=EPERM"}) {
    u += line;
    u += "\n";
  }
  if (!controlDir.empty()) {
    u += "# The desktop app of the members of " + group + " writes pause and limits\n";
    u += "# files in " + controlDir + "; the agent reads them and writes its status there.\n";
    // Both lines are needed: membership satisfies the file permissions, ReadWritePaths lifts the
    // read-only mount. The leading "-" lets the service start when the directory does not exist.
    u += "SupplementaryGroups=" + group + "\n";
    u += "ReadWritePaths=-" + controlDir + "\n";
  }
  u += "\n[Install]\nWantedBy=multi-user.target\n";
  return u;
}

Result<ServiceConfig> serviceConfig(std::string_view os, const std::string& executable, const std::string& config,
                                    const std::string& user, const std::string& controlDir, const std::string& group) {
  ServiceConfig c;
  c.executable = executable;
  c.args = {"run", "-config", config};
  c.controlDir = controlDir;
  c.group = group;
  if (os == "windows") {
    if (!user.empty()) {
      return Error::New("-user is not supported on Windows: the service runs as NT AUTHORITY\\LocalService");
    }
    c.user = "NT AUTHORITY\\LocalService";
    return c;
  }
  // Systems other than Linux keep unit empty, and none of systemdUnit's checks run for them.
  c.user = user;
  if (os == "linux") {
    auto unit = systemdUnit(executable, c.args, user, controlDir, group);
    if (!unit.ok()) return unit.error();
    c.unit = std::move(*unit);
  }
  return c;
}

}  // namespace corvane::service
