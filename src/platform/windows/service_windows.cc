// The service control manager: registration with delayed automatic start and
// restart on failure, the service's main, and the event log.
#include <windows.h>

#include <iostream>
#include <mutex>

#include "platform/service.h"
#include "platform/windows/text_windows.h"

namespace corvane::platform {

// Open returns this for ERROR_SERVICE_DOES_NOT_EXIST, in place of the system's own text.
const Error kServiceNotInstalled = Error::New("the service is not installed");

namespace {

// Ends in a backslash because the service name is appended directly to form the key.
constexpr wchar_t kEventLogKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

// Closes a manager or service handle on every return path and skips a null one. A copy would close
// the same handle twice, so Open fills the caller's Handle by reference.
struct Handle {
  SC_HANDLE h = nullptr;
  ~Handle() {
    if (h != nullptr) ::CloseServiceHandle(h);
  }
};

// An argument without a space, tab or quote passes unchanged. An empty one becomes a pair of
// quotes, or it would vanish from the command line and shift the arguments after it.
std::wstring QuoteArg(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  for (wchar_t c : a) {
    if (c == L'"') out += L'\\';
    out += c;
  }
  return out + L"\"";
}

class WindowsService final : public ServiceManager {
 public:
  explicit WindowsService(ServiceSpec spec) : spec_(std::move(spec)) {}

  std::string System() const override { return "windows-service"; }

  Error Install() override {
    Handle scm{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
    if (scm.h == nullptr) return WindowsError(::GetLastError());
    // The manager stores one command line string, so the executable and each argument are quoted
    // separately before being joined with spaces.
    std::wstring cmd = QuoteArg(Widen(spec_.executable));
    for (const auto& a : spec_.args) cmd += L" " + QuoteArg(Widen(a));
    const std::wstring name = Widen(spec_.name), display = Widen(spec_.displayName), user = Widen(spec_.user);
    // A null account name means LocalSystem, which is what an empty user selects.
    Handle svc{::CreateServiceW(scm.h, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, cmd.c_str(), nullptr, nullptr, nullptr,
                                user.empty() ? nullptr : user.c_str(), nullptr)};
    if (svc.h == nullptr) {
      DWORD e = ::GetLastError();
      if (e == ERROR_SERVICE_EXISTS) return Errorf("service {} already exists", spec_.name);
      return WindowsError(e);
    }
    std::wstring description = Widen(spec_.description);
    // The structure takes a non-const pointer, hence the named mutable string. This call and the
    // next are not checked, so installation goes on without a description or delayed start if they
    // fail.
    SERVICE_DESCRIPTIONW desc{description.data()};
    ::ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_DESCRIPTION, &desc);
    SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
    ::ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed);
    // Restart 10 s after every failure; the count of failures resets after
    // a day.
    SC_ACTION actions[3] = {{SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 10000}};
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = 86400;
    failure.cActions = 3;
    failure.lpsaActions = actions;
    // Restart on failure is mandatory, unlike the two settings above: if it cannot be set, the new
    // service is deleted again.
    if (!::ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
      // Read before DeleteService, which can overwrite the thread's last error.
      DWORD e = ::GetLastError();
      ::DeleteService(svc.h);
      return WindowsError(e);
    }
    return RegisterEventSource();
  }

  // DeleteService marks the service for deletion; the manager removes it once it has stopped and
  // its open handles are closed. The result of deleting the event log key is ignored, so a missing
  // key does not fail the uninstall.
  Error Uninstall() override {
    Handle svc;
    if (Error e = Open(DELETE, svc)) return e;
    if (!::DeleteService(svc.h)) return WindowsError(::GetLastError());
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, (std::wstring(kEventLogKey) + Widen(spec_.name)).c_str());
    return {};
  }

  Error Start() override {
    Handle svc;
    if (Error e = Open(SERVICE_START, svc)) return e;
    // Success means the start was accepted; the service may still be in SERVICE_START_PENDING.
    if (!::StartServiceW(svc.h, 0, nullptr)) return WindowsError(::GetLastError());
    return {};
  }

  // ControlService can return while the stop is still pending, so the state is polled, which is
  // why Open also asks for SERVICE_QUERY_STATUS. 300 rounds of 100 ms allow about 30 s.
  Error Stop() override {
    Handle svc;
    if (Error e = Open(SERVICE_STOP | SERVICE_QUERY_STATUS, svc)) return e;
    SERVICE_STATUS st{};
    if (!::ControlService(svc.h, SERVICE_CONTROL_STOP, &st)) return WindowsError(::GetLastError());
    // The program's own stop takes at most 20 s.
    for (int i = 0; i < 300 && st.dwCurrentState != SERVICE_STOPPED; ++i) {
      ::Sleep(100);
      if (!::QueryServiceStatus(svc.h, &st)) return WindowsError(::GetLastError());
    }
    if (st.dwCurrentState != SERVICE_STOPPED) return Errorf("service {} did not stop in time", spec_.name);
    return {};
  }

  // Start must follow a completed stop, since the manager refuses to start a service that is still
  // running. Stop fails for a service that is not running, and that error ends the restart.
  Error Restart() override {
    if (Error e = Stop()) return e;
    return Start();
  }

  Result<ServiceState> Status() override {
    Handle svc;
    if (Error e = Open(SERVICE_QUERY_STATUS, svc)) return e;
    SERVICE_STATUS st{};
    if (!::QueryServiceStatus(svc.h, &st)) return WindowsError(::GetLastError());
    // Every state but SERVICE_RUNNING reads as kStopped, including a start or stop in progress.
    return st.dwCurrentState == SERVICE_RUNNING ? ServiceState::kRunning : ServiceState::kStopped;
  }

 private:
  // Asks only for the rights the caller names. The manager's handle closes on return, but the
  // service handle in svc stays valid until the caller's Handle closes it.
  Error Open(DWORD access, Handle& svc) {
    Handle scm{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
    if (scm.h == nullptr) return WindowsError(::GetLastError());
    svc.h = ::OpenServiceW(scm.h, Widen(spec_.name).c_str(), access);
    if (svc.h == nullptr) {
      DWORD e = ::GetLastError();
      if (e == ERROR_SERVICE_DOES_NOT_EXIST) return kServiceNotInstalled;
      return WindowsError(e);
    }
    return {};
  }

  // The event source, with the system's generic message file so each line
  // shows as written.
  Error RegisterEventSource() {
    HKEY key = nullptr;
    const std::wstring path = std::wstring(kEventLogKey) + Widen(spec_.name);
    LONG r = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (r != ERROR_SUCCESS) return WindowsError(static_cast<DWORD>(r));
    // Stored unexpanded as REG_EXPAND_SZ, so the reader resolves %SystemRoot%. The sizeof below
    // counts bytes and includes the terminating null, as the registry call requires.
    const wchar_t file[] = L"%SystemRoot%\\System32\\EventCreate.exe";
    DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    r = ::RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file), sizeof file);
    // The second value is written only if the first succeeded, so r keeps the first failure until
    // the key is closed.
    if (r == ERROR_SUCCESS) {
      r = ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
    }
    ::RegCloseKey(key);
    if (r != ERROR_SUCCESS) return WindowsError(static_cast<DWORD>(r));
    return {};
  }

  ServiceSpec spec_;
};

class EventLog final : public SystemLog {
 public:
  // If registration fails, h_ stays null and Report drops each line without an error.
  explicit EventLog(const std::string& name) : h_(::RegisterEventSourceW(nullptr, Widen(name).c_str())) {}
  ~EventLog() override {
    if (h_ != nullptr) ::DeregisterEventSource(h_);
  }
  void Error(std::string_view line) override { Report(EVENTLOG_ERROR_TYPE, 3, line); }
  void Warning(std::string_view line) override { Report(EVENTLOG_WARNING_TYPE, 2, line); }
  void Info(std::string_view line) override { Report(EVENTLOG_INFORMATION_TYPE, 1, line); }

 private:
  // The id picks a message in the registered file, and line is the one string inserted into it.
  void Report(WORD type, DWORD id, std::string_view line) {
    if (h_ == nullptr) return;
    std::wstring text = Widen(std::string(line));
    LPCWSTR strings[1] = {text.c_str()};
    ::ReportEventW(h_, type, 0, id, nullptr, 1, 0, strings, nullptr);
  }
  HANDLE h_;
};

class Console final : public SystemLog {
 public:
  void Error(std::string_view line) override { Write("error", line); }
  void Warning(std::string_view line) override { Write("warning", line); }
  void Info(std::string_view line) override { Write("info", line); }

 private:
  void Write(const char* level, std::string_view line) {
    // Keeps lines from different threads from mixing.
    std::lock_guard lock(mu_);
    std::cerr << level << ": " << line << "\n" << std::flush;
  }
  std::mutex mu_;
};

// The service's main runs on a thread of the dispatcher; these carry the
// program to it and the stop request back.
struct Running {
  // RunService sets program, name and stop before the dispatcher starts. ServiceMain sets status
  // and err, and RunService reads err after the dispatcher returns.
  ServiceProgram* program = nullptr;
  std::wstring name;
  SERVICE_STATUS_HANDLE status = nullptr;
  HANDLE stop = nullptr;
  Error err;
};
Running g_running;

// Stop and shutdown are accepted only in SERVICE_RUNNING, so neither arrives while the program's
// Start is still at work. The 25 s hint tells the manager how long a pending stop may take, above
// the program's 20 s.
void SetState(DWORD state, DWORD exitCode = NO_ERROR) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  st.dwWin32ExitCode = exitCode;
  st.dwWaitHint = state == SERVICE_STOP_PENDING ? 25000 : 0;
  ::SetServiceStatus(g_running.status, &st);
}

// Runs on the dispatcher's thread, so it only reports and signals; ServiceMain does the stopping.
// The pending state must be reported before the event is set, or it could land after ServiceMain's
// SERVICE_STOPPED.
DWORD WINAPI Control(DWORD code, DWORD, LPVOID, LPVOID) {
  if (code == SERVICE_CONTROL_STOP || code == SERVICE_CONTROL_SHUTDOWN) {
    SetState(SERVICE_STOP_PENDING);
    ::SetEvent(g_running.stop);
    return NO_ERROR;
  }
  return code == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  // The handler must be registered first because SetState needs the status handle it yields.
  g_running.status = ::RegisterServiceCtrlHandlerExW(g_running.name.c_str(), Control, nullptr);
  if (g_running.status == nullptr) return;
  SetState(SERVICE_START_PENDING);
  if (Error err = g_running.program->Start()) {
    g_running.err = err;
    SetState(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR);
    return;
  }
  SetState(SERVICE_RUNNING);
  ::WaitForSingleObject(g_running.stop, INFINITE);
  // Stored before SERVICE_STOPPED is reported, since that report lets the dispatcher return and
  // RunService read err.
  g_running.err = g_running.program->Stop();
  SetState(SERVICE_STOPPED);
}

}  // namespace

std::unique_ptr<ServiceManager> NewServiceManager(const ServiceSpec& spec) {
  return std::make_unique<WindowsService>(spec);
}

// A process the service control manager started carries the service group
// in its token; one a person started does not.
bool Interactive() {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  // A failed check here or below counts as interactive, which makes NewSystemLog choose the
  // console.
  if (!::CreateWellKnownSid(WinServiceSid, nullptr, sid, &size)) return true;
  BOOL member = FALSE;
  if (!::CheckTokenMembership(nullptr, sid, &member)) return true;
  return !member;
}

std::shared_ptr<SystemLog> NewSystemLog(const ServiceSpec& spec) {
  if (Interactive()) return std::make_shared<Console>();
  return std::make_shared<EventLog>(spec.name);
}

Error RunService(const ServiceSpec& spec, ServiceProgram& program) {
  g_running.program = &program;
  g_running.name = Widen(spec.name);
  // Created before the dispatcher runs, so Control and ServiceMain find it ready.
  g_running.stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_running.stop == nullptr) return WindowsError(::GetLastError());
  SERVICE_TABLE_ENTRYW table[] = {{g_running.name.data(), ServiceMain}, {nullptr, nullptr}};
  // Blocks until the service has stopped. It fails at once in a process that the service control
  // manager did not start.
  if (!::StartServiceCtrlDispatcherW(table)) return WindowsError(::GetLastError());
  return g_running.err;
}

}  // namespace corvane::platform
