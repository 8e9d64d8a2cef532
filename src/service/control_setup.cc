/*
 * Turns the control flags into a group, its members and a control directory. controlUsers splits
 * the account list; setUpControl then checks the names, builds the tool command lines for the
 * given system and hands them to the caller's run function. The system is a parameter, not a
 * compile-time choice, so one build can produce the commands for each system.
 */
#include "service/control_setup.h"

#include <algorithm>
#include <cstdlib>

#include "core/quote.h"
#include "platform/control_dir.h"

namespace corvane::service {

std::string defaultControlGroup(std::string_view os) { return platform::DefaultControlGroup(os); }

void bindControlFlags(FlagSet& fs, std::string_view os, ControlFlags* out) {
  out->group = defaultControlGroup(os);
  fs.String(&out->group, "control-group",
            "local group whose members may pause and limit sharing (desktop app, agent pause) through the control "
            "directory; empty disables it");
  fs.String(&out->users, "control-users",
            "comma-separated accounts to add to -control-group (default: the user running sudo)");
}

std::set<std::string> flagsGiven(const FlagSet& fs) { return {fs.Given().begin(), fs.Given().end()}; }

std::vector<std::string> controlUsers(std::string_view text, std::string_view os) {
  std::vector<std::string> out;
  size_t start = 0;
  // With <=, an empty text or a trailing comma gives one last empty part, which is dropped; start
  // then becomes size + 1 and ends the loop. " a,,b " gives "a" and "b".
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view part = text.substr(start, comma - start);
    const char* ws = " \t\r\n";
    size_t b = part.find_first_not_of(ws);
    if (b != std::string_view::npos) {
      size_t e = part.find_last_not_of(ws);
      out.emplace_back(part.substr(b, e - b + 1));
    }
    start = comma + 1;
  }
  // Tests the parsed list, not the text, so "," falls back to the sudo user just as "" does.
  if (out.empty() && os != "windows") {
    const char* sudo = std::getenv("SUDO_USER");
    if (sudo != nullptr && *sudo != '\0' && std::string_view(sudo) != "root") out.emplace_back(sudo);
  }
  return out;
}

bool validGroupName(std::string_view os, std::string_view name) {
  if (os == "windows") {
    if (name.empty() || name.size() > 64) return false;
    return name.find_first_of("\"/\\[]:;|=,+*?<>@\n\r") == std::string_view::npos;
  }
  if (name.empty() || name.size() > 32) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; });
}

namespace {

// A Windows account may carry its domain: MACHINE\alice.
bool validAccount(std::string_view os, std::string_view name) {
  if (validGroupName(os, name)) return true;
  // A backslash fails validGroupName, so a domain account gets here and is split at its only
  // backslash. Both halves must pass on their own: "\alice" fails on its empty domain.
  if (os != "windows" || std::count(name.begin(), name.end(), '\\') != 1) return false;
  size_t slash = name.find('\\');
  std::string_view domain = name.substr(0, slash), user = name.substr(slash + 1);
  return validGroupName(os, domain) && validGroupName(os, user);
}

std::vector<std::string> createGroupCommand(std::string_view os, const std::string& group) {
  if (os == "windows") return {"net", "localgroup", group, "/add", std::string("/comment:") + kGroupComment};
  if (os == "darwin") return {"dseditgroup", "-o", "create", "-r", kGroupComment, group};
  return {"groupadd", "--system", group};
}

std::vector<std::string> addMemberCommand(std::string_view os, const std::string& group, const std::string& account) {
  if (os == "windows") return {"net", "localgroup", group, account, "/add"};
  if (os == "darwin") return {"dseditgroup", "-o", "edit", "-a", account, "-t", "user", group};
  // -a keeps the account's other supplementary groups; -G alone would replace them.
  return {"usermod", "-a", "-G", group, account};
}

}  // namespace

Error setUpControl(const GroupExistsFunc& groupExists, std::string_view os, const std::string& dir,
                   const std::string& group, const std::vector<std::string>& accounts,
                   const std::string& serviceAccount, const RunFunc& run) {
  // An empty group, which the flag takes as disabled, is an error here, so callers must skip this
  // call in that case.
  if (!validGroupName(os, group)) return Errorf("invalid group name {}", Quote(group));
  std::vector<std::string> add = accounts;
  // The service account joins the list before the checks below, so its name is validated like the
  // others.
  if (!serviceAccount.empty() && std::find(add.begin(), add.end(), serviceAccount) == add.end()) {
    add.push_back(serviceAccount);
  }
  // Every name is checked before anything changes: each becomes an argument
  // of a system tool run as administrator.
  for (const auto& a : add) {
    if (!validAccount(os, a)) return Errorf("invalid user name {}", Quote(a));
  }
  if (!groupExists(group)) {
    if (Error err = run(createGroupCommand(os, group))) return Errorf("create group {}: {}", group, err);
  }
  for (const auto& a : add) {
    if (Error err = run(addMemberCommand(os, group, a))) return Errorf("add {} to group {}: {}", a, group, err);
  }
  // Comes last because the directory is set up for the group, which must exist by then.
  return platform::SetupControlDir(dir, group);
}

}  // namespace corvane::service
