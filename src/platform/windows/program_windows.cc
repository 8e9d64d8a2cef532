// Running a program with CreateProcessW: its standard output through a pipe
// that a thread of ours drains, standard input and error on NUL, and the
// program in a job object of its own, so that ending the job ends whatever
// the program started too.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/file.h"
#include "core/scope_exit.h"
#include "platform/program.h"
#include "platform/windows/command_line_windows.h"
#include "platform/windows/handle_windows.h"
#include "platform/windows/text_windows.h"

namespace corvane::platform {

namespace {

// "fork/exec NAME: TEXT", the system's "%1" placeholder filled with the name.
Error StartError(const std::string& name, DWORD code) {
  std::string text = SystemErrorText(code);
  if (size_t at = text.find("%1"); at != std::string::npos) text.replace(at, 2, name);
  return Errorf("fork/exec {}: {}", name, text);
}

// The job that holds the program and everything it starts: closing the last
// handle to it (ours, or this process ending) kills them all, and a crash in
// any of them ends that process instead of waiting on an error dialog.
Result<UniqueHandle> NewJob() {
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return WindowsError(::GetLastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return WindowsError(::GetLastError());
  }
  return job;
}

// Runs the executable at application; argv[0] is the name the program is
// given and errors name.
Result<std::string> Run(const Context& ctx, const std::wstring& application, const std::vector<std::string>& argv,
                        Duration timeout, size_t maxOutput) {
  const std::string& name = argv[0];
  auto cmdline = BuildCommandLine(argv);
  if (!cmdline.ok()) return Errorf("fork/exec {}: {}", name, cmdline.error());

  // Only the handles listed below are inherited: a pipe another thread is
  // setting up at the same time must not reach this program (it would hold
  // that pipe open as long as it runs).
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  UniqueHandle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr));
  if (!nul) return StartError(name, ::GetLastError());
  HANDLE readRaw = nullptr, writeRaw = nullptr;
  if (!::CreatePipe(&readRaw, &writeRaw, &inherit, 0)) return StartError(name, ::GetLastError());
  UniqueHandle readEnd(readRaw), writeEnd(writeRaw);
  if (!::SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0)) return StartError(name, ::GetLastError());

  HANDLE inherited[2] = {nul.get(), writeEnd.get()};
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) return StartError(name, ::GetLastError());
  ScopeExit attrsDone([attrs] { ::DeleteProcThreadAttributeList(attrs); });
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                   nullptr)) {
    return StartError(name, ::GetLastError());
  }

  auto job = NewJob();
  if (!job.ok()) return Errorf("fork/exec {}: job: {}", name, job.error());

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = writeEnd.get();
  si.StartupInfo.hStdError = nul.get();
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so nothing it starts escapes; a
  // process group of its own keeps this console's Ctrl-C from it.
  const DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT;
  if (!::CreateProcessW(application.c_str(), cmdline->data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                        &si.StartupInfo, &pi)) {
    return StartError(name, ::GetLastError());
  }
  UniqueHandle process(pi.hProcess), thread(pi.hThread);
  writeEnd.Reset();  // the program's copy is the only one now
  if (!::AssignProcessToJobObject(job->get(), process.get())) {
    DWORD e = ::GetLastError();
    ::TerminateProcess(process.get(), 1);
    return Errorf("fork/exec {}: job: {}", name, SystemErrorText(e));
  }
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    DWORD e = ::GetLastError();
    ::TerminateJobObject(job->get(), 1);
    return StartError(name, e);
  }
  thread.Reset();

  // The pipe is read to its end whatever happens, so the program never
  // blocks on a full pipe; what is past maxOutput is dropped.
  std::string output;
  std::thread reader([&output, &readEnd, maxOutput] {
    char buf[4096];
    DWORD got = 0;
    while (::ReadFile(readEnd.get(), buf, sizeof buf, &got, nullptr) && got > 0) {
      output.append(buf, std::min<size_t>(got, maxOutput - std::min(maxOutput, output.size())));
    }
  });

  UniqueHandle cancelled(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  CancelRegistration reg;
  if (cancelled) reg = ctx.OnCancel([h = cancelled.get()] { ::SetEvent(h); });

  // A limit past any real run stays clear of the clock's overflow.
  const auto deadline = std::chrono::steady_clock::now() + std::min(timeout, Duration(std::chrono::hours(24 * 365)));
  Error stopped;
  for (;;) {
    if (ctx.Done()) {
      stopped = ctx.Err();
      break;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) {
      stopped = kDeadlineExceeded;
      break;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // Without the event the context is looked at again every so often.
    const DWORD most = cancelled ? 3'600'000 : 50;
    HANDLE waits[2] = {process.get(), cancelled.get()};
    DWORD w = ::WaitForMultipleObjects(cancelled ? 2 : 1, waits, FALSE,
                                       static_cast<DWORD>(std::clamp<int64_t>(ms, 1, most)));
    if (w == WAIT_OBJECT_0) break;  // it ended
    if (w == WAIT_FAILED) {
      stopped = Errorf("wait {}: {}", name, SystemErrorText(::GetLastError()));
      break;
    }
  }
  reg.Reset();
  // Whatever is left goes: the program when it was stopped, and anything it
  // started and left running, which also closes their copies of the pipe.
  ::TerminateJobObject(job->get(), 1);
  ::WaitForSingleObject(process.get(), INFINITE);
  reader.join();
  if (stopped) return stopped;
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) {
    return Errorf("wait {}: {}", name, SystemErrorText(::GetLastError()));
  }
  if (code != 0) return Errorf("exit status {}", code);
  return output;
}

}  // namespace

Result<std::string> RunProgram(const Context& ctx, const std::vector<std::string>& argv, Duration timeout,
                               size_t maxOutput) {
  if (argv.empty()) return Error::New("fork/exec: no program");
  return Run(ctx, Widen(argv[0]), argv, timeout, maxOutput);
}

Result<std::string> RunOpenedProgram(const Context& ctx, const File& executable, const std::vector<std::string>& argv,
                                     Duration timeout, size_t maxOutput) {
  if (argv.empty()) return Error::New("fork/exec: no program");
  const std::string& name = argv[0];
  // Windows starts a program by name only. The name is pinned instead: a
  // handle of ours that shares neither writing nor deleting keeps anyone
  // from writing, renaming or replacing the file (or renaming a folder
  // above it) until the program has started, and it must be the very file
  // the caller opened and examined.
  const std::wstring path = Widen(executable.path());
  UniqueHandle pin(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!pin) return StartError(name, ::GetLastError());
  BY_HANDLE_FILE_INFORMATION pinned{};
  if (!::GetFileInformationByHandle(pin.get(), &pinned)) return StartError(name, ::GetLastError());
  auto opened = executable.Stat();
  if (!opened.ok()) return Errorf("fork/exec {}: {}", name, opened.error());
  const uint64_t index = (uint64_t{pinned.nFileIndexHigh} << 32) | pinned.nFileIndexLow;
  if ((pinned.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || opened->dev != pinned.dwVolumeSerialNumber ||
      opened->ino != index) {
    return Errorf("fork/exec {}: {} is no longer the file that was opened", name, executable.path());
  }
  return Run(ctx, path, argv, timeout, maxOutput);
}

Result<std::string> ExecutablePath() {
  // Long paths may exceed MAX_PATH: the buffer grows until the name fits.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Errorf("GetModuleFileNameW: {}", WindowsError(::GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      return Narrow(buf);
    }
    if (buf.size() >= 32768) return Error::New("GetModuleFileNameW: the path is too long");
    buf.resize(buf.size() * 2);
  }
}

}  // namespace corvane::platform
