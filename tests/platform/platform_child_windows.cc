// The program the Windows platform tests start. Its arguments arrive through
// the C runtime's own split of the command line (wmain), as any program's do.
//   args A...       prints each argument in UTF-8, each followed by a null byte
//   print TEXT      prints TEXT, writes "noise" to standard error, exits 0
//   stdin           prints how many bytes standard input gave before its end
//   exit N          exits with status N
//   big N           prints N bytes
//   sleep           never ends
//   quiet           closes its output and never ends
//   tree FILE       starts "sleep" (with its own output), writes its process
//                   id to FILE, and never ends
//   leave FILE      as tree, then prints "done" and exits 0
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

void Write(HANDLE h, const std::string& s) {
  DWORD done = 0;
  ::WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &done, nullptr);
}

void Out(const std::string& s) { Write(::GetStdHandle(STD_OUTPUT_HANDLE), s); }

std::string Utf8(const wchar_t* w) {
  const int len = static_cast<int>(std::wcslen(w));
  if (len == 0) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, len, out.data(), n, nullptr, nullptr);
  return out;
}

// Starts this program again with "sleep", inheriting its standard handles,
// and writes the new process's id to file (complete when the name appears).
int StartSleeper(const wchar_t* file) {
  wchar_t self[32768];
  DWORD n = ::GetModuleFileNameW(nullptr, self, 32768);
  if (n == 0 || n >= 32768) return 10;
  std::wstring cmd = L"\"" + std::wstring(self) + L"\" sleep";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(self, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 11;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  const std::wstring tmp = std::wstring(file) + L".tmp";
  HANDLE h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 12;
  Write(h, std::to_string(pi.dwProcessId));
  ::CloseHandle(h);
  if (!::MoveFileExW(tmp.c_str(), file, MOVEFILE_REPLACE_EXISTING)) return 13;
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const std::wstring mode = argv[1];
  if (mode == L"args") {
    std::string out;
    for (int i = 2; i < argc; i++) out += Utf8(argv[i]) + '\0';
    Out(out);
    return 0;
  }
  if (mode == L"print" && argc == 3) {
    Out(Utf8(argv[2]));
    Write(::GetStdHandle(STD_ERROR_HANDLE), "noise");
    return 0;
  }
  if (mode == L"stdin") {
    char buf[4096];
    DWORD got = 0;
    size_t total = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &got, nullptr) && got > 0) total += got;
    Out(std::to_string(total));
    return 0;
  }
  if (mode == L"exit" && argc == 3) return static_cast<int>(std::wcstol(argv[2], nullptr, 10));
  if (mode == L"big" && argc == 3) {
    Out(std::string(static_cast<size_t>(std::wcstol(argv[2], nullptr, 10)), 'x'));
    return 0;
  }
  if (mode == L"sleep") {
    ::Sleep(INFINITE);
    return 0;
  }
  if (mode == L"quiet") {
    ::CloseHandle(::GetStdHandle(STD_OUTPUT_HANDLE));
    ::Sleep(INFINITE);
    return 0;
  }
  if ((mode == L"tree" || mode == L"leave") && argc == 3) {
    if (int err = StartSleeper(argv[2])) return err;
    if (mode == L"tree") ::Sleep(INFINITE);
    Out("done");
    return 0;
  }
  return 2;
}
