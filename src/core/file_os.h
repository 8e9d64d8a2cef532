// What the system-independent part of the file primitives (file.cc) asks of
// the system's body (file_posix.cc, file_windows.cc). Not for callers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/file.h"

namespace corvane::fileos {

// Opens path read-only, without blocking on a named pipe or taking a
// terminal. With follow false a final link is not followed: POSIX refuses it
// (errnum ELOOP), Windows opens the link itself, which File::Stat then
// reports as a link.
Result<File> OpenForReading(const std::string& path, bool follow);

// The temporary files of dir/name are named TemporaryPrefix(name) and a
// decimal TemporarySuffix(); the writer and the sweep both go by this.
std::string TemporaryPrefix(std::string_view name);
uint32_t TemporarySuffix();

}  // namespace corvane::fileos
