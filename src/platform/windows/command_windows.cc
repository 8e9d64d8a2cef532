/*
 * Runs a command without a console window, with standard output and standard error sharing one
 * pipe, and reports a nonzero exit code as an error with the kept output. The parent closes its
 * write end after the start, reads until the pipe ends, and only then waits for the process and
 * asks for its exit code.
 */
#include <windows.h>

#include <string>
#include <vector>

#include "platform/command.h"
#include "platform/windows/command_line_windows.h"
#include "platform/windows/text_windows.h"

namespace corvane::platform {

Error RunCommand(const std::vector<std::string>& argv) {
  const std::string line = detail::CommandLine(argv);
  if (argv.empty()) return Error::New("run: no command");
  auto built = BuildCommandLine(argv);
  if (!built.ok()) return Errorf("{}: {}", line, built.error());
  // CreateProcessW may change the buffer it is given, so it needs a writable string.
  std::wstring cmdline = std::move(*built);

  // TRUE makes both pipe ends inheritable; the read end is taken out again, as only the parent
  // uses it.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &sa, 0)) return Errorf("{}: pipe: {}", line, WindowsError(::GetLastError()));
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  PROCESS_INFORMATION pi{};
  BOOL ok = ::CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                             &pi);
  // Saved at once, because the CloseHandle that follows may replace the last error.
  DWORD startErr = ::GetLastError();
  ::CloseHandle(writeEnd);
  if (!ok) {
    ::CloseHandle(readEnd);
    return Errorf("{}: exec: {}", line, WindowsError(startErr));
  }
  std::string out;
  char buf[4096];
  DWORD n = 0;
  // ReadFile fails once the last write handle is closed, which is the normal end here.
  while (::ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) {
    const size_t room = detail::kMaxCommandOutput - std::min(detail::kMaxCommandOutput, out.size());
    out.append(buf, std::min<size_t>(n, room));
  }
  ::CloseHandle(readEnd);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  // Starts as a failure, so an exit code that cannot be read does not pass as success.
  DWORD code = 1;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hProcess);
  ::CloseHandle(pi.hThread);
  if (code == 0) return {};
  return detail::CommandError(line, "exit status " + std::to_string(code), out);
}

}  // namespace corvane::platform
