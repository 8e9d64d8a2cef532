// A file written from scratch and then handed on whole: a download of a
// new executable, a copy of one into the install slot. It is created only
// where no entry of its name exists (never through a link planted there),
// private to this account while it is written, and made executable and
// flushed to disk before it is renamed into place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace corvane::platform {

class NewFile {
 public:
  // Creates path, failing when any entry of that name exists: "open PATH:
  // file exists".
  static Result<NewFile> Create(const std::string& path);

  NewFile() = default;
  NewFile(NewFile&& o) noexcept;
  NewFile& operator=(NewFile&& o) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();  // closes, errors ignored

  const std::string& path() const { return path_; }

  // Writes all of data at the end of what was written: "write PATH: ...".
  Error Write(std::string_view data);
  // Lets others run it (permission bits 0755); Windows has no such bits, so
  // there it does nothing.
  Error MakeExecutable();
  // Flushes the content to disk: "sync PATH: ...".
  Error Sync();
  Error Close();

 private:
  // A file descriptor, or a Windows handle as an integer; -1 when closed.
  intptr_t h_ = -1;
  std::string path_;
};

}  // namespace corvane::platform
