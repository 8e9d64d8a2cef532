// A kernel object handle closed when it goes out of scope.
#pragma once

#include <windows.h>

#include <utility>

namespace corvane::platform {

class UniqueHandle {
 public:
  UniqueHandle() = default;
  // CreateFileW fails with INVALID_HANDLE_VALUE, CreateEventW with null; storing both as null lets
  // one bool test catch either.
  explicit UniqueHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) {
      // Overwriting h_ without closing the handle it holds would leak that one.
      Reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { Reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void Reset() {
    // h_ becomes null as its value is passed on, so a later Reset or the destructor closes nothing
    // twice.
    if (h_ != nullptr) ::CloseHandle(std::exchange(h_, nullptr));
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace corvane::platform
