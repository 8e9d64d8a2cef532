// The locale files, built into the program so that the desktop app never
// reads them from disk. The page is served the same files.
#pragma once

#include <cstddef>
#include <span>

namespace corvane::desktop::locales {

struct EmbeddedFile {
  const char* path;  // "locales/en.json"
  const char* data;
  size_t size;
};

// Every *.json of this folder, in name order.
std::span<const EmbeddedFile> Files();

}  // namespace corvane::desktop::locales
