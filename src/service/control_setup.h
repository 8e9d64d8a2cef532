// Setting up the control directory at install time: the local group whose
// members may pause and limit sharing, its members, and the directory itself
// (platform/control_dir.h).
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/flags.h"

namespace corvane::service {

// The comment given to the group when it is created.
inline constexpr char kGroupComment[] = "Corvane users (may pause and limit sharing)";

// The default group of permitted users for an operating system ("windows",
// "darwin", anything else).
std::string defaultControlGroup(std::string_view os);

struct ControlFlags {
  std::string group;  // -control-group
  std::string users;  // -control-users
};

// Binds -control-group (default: defaultControlGroup(os)) and -control-users.
void bindControlFlags(FlagSet& fs, std::string_view os, ControlFlags* out);

// The names of the flags the user gave explicitly.
std::set<std::string> flagsGiven(const FlagSet& fs);

// The accounts of a comma-separated list, trimmed, empty parts dropped. With
// none and a system other than Windows, the user who ran sudo (SUDO_USER,
// unless root).
std::vector<std::string> controlUsers(std::string_view text, std::string_view os);

// Windows: 1 to 64 bytes without " / \ [ ] : ; | = , + * ? < > @ or a line
// break. Elsewhere: 1 to 32 ASCII characters, a letter or "_" first, then
// letters, digits, "_", "-" or ".".
bool validGroupName(std::string_view os, std::string_view name);

using GroupExistsFunc = std::function<bool(const std::string&)>;
using RunFunc = std::function<Error(const std::vector<std::string>&)>;

// Creates the group when it does not exist, adds the accounts and then the
// service account (when given and not listed), and sets up the control
// directory. Stops at the first failure; what was created or added stays.
// Every tool runs through run (platform::RunCommand outside tests).
Error setUpControl(const GroupExistsFunc& groupExists, std::string_view os, const std::string& dir,
                   const std::string& group, const std::vector<std::string>& accounts,
                   const std::string& serviceAccount, const RunFunc& run);

}  // namespace corvane::service
