// The locale files, built into the program so that the desktop app never
// reads them from disk. The page is served the same files.
#pragma once

#include <span>

#include "core/embedded_file.h"

namespace corvane::desktop::locales {

// Every *.json of this folder, in name order.
std::span<const EmbeddedFile> Files();

}  // namespace corvane::desktop::locales
