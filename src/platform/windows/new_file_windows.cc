#include "platform/new_file.h"

#include <windows.h>

#include <algorithm>

#include "platform/windows/path_windows.h"

namespace corvane::platform {

namespace {

HANDLE handleOf(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

Result<NewFile> NewFile::Create(const std::string& path) {
  // CREATE_NEW fails on any entry of that name, a link or junction included,
  // so nothing planted there is written through. The file takes the access
  // list its directory hands down.
  HANDLE h = ::CreateFileW(Win32Path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Win32PathError("open", path, ::GetLastError());
  NewFile f;
  f.h_ = reinterpret_cast<intptr_t>(h);
  f.path_ = path;
  return f;
}

NewFile::NewFile(NewFile&& o) noexcept : h_(o.h_), path_(std::move(o.path_)) { o.h_ = -1; }

NewFile& NewFile::operator=(NewFile&& o) noexcept {
  if (this != &o) {
    (void)Close();
    h_ = o.h_;
    path_ = std::move(o.path_);
    o.h_ = -1;
  }
  return *this;
}

NewFile::~NewFile() { (void)Close(); }

Error NewFile::Write(std::string_view data) {
  while (!data.empty()) {
    const DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(handleOf(h_), data.data(), want, &n, nullptr)) {
      return Win32PathError("write", path_, ::GetLastError());
    }
    data.remove_prefix(n);
  }
  return {};
}

// Windows has no execute bits: any file named .exe runs.
Error NewFile::MakeExecutable() { return {}; }

Error NewFile::Sync() {
  if (!::FlushFileBuffers(handleOf(h_))) return Win32PathError("sync", path_, ::GetLastError());
  return {};
}

Error NewFile::Close() {
  if (h_ == -1) return {};
  HANDLE h = handleOf(h_);
  h_ = -1;
  if (!::CloseHandle(h)) return Win32PathError("close", path_, ::GetLastError());
  return {};
}

}  // namespace corvane::platform
