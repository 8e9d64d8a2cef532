// What the desktop app asks of Windows: the folders under ProgramData, the
// roaming application data folder and the user's interface languages.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/windows/dirs_windows.h"
#include "platform/windows/text_windows.h"

namespace corvane::platform {

std::string Getenv(std::string_view name) { return EnvVariable(name); }

AgentDirs DefaultAgentDirs(const EnvLookup& env) {
  const std::string dir = StateDirUnder(env("ProgramData"));
  return {dir, dir + "-control"};
}

Result<std::string> UserConfigDir(const EnvLookup& env) {
  std::string dir = env("APPDATA");
  if (dir.empty()) return Error::New("%AppData% is not defined");
  if (!IsAbsoluteWindowsPath(dir)) return Errorf("%AppData% is not an absolute path: {}", dir);
  return dir;
}

std::vector<std::string> PreferredUILanguages() {
  ULONG count = 0, size = 0;
  if (!::GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size) || size == 0) return {};
  std::wstring buf(size, L'\0');
  if (!::GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buf.data(), &size)) return {};
  // Names separated by a null character, the list ended by an empty one.
  std::vector<std::string> out;
  for (size_t at = 0; at < buf.size() && buf[at] != L'\0';) {
    size_t end = buf.find(L'\0', at);
    if (end == std::wstring::npos) end = buf.size();
    out.push_back(Narrow(buf.substr(at, end - at)));
    at = end + 1;
  }
  return out;
}

}  // namespace corvane::platform
