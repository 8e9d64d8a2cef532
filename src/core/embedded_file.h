// A file built into a program by cmake/embed.cmake.
#pragma once

#include <cstddef>

namespace corvane {

struct EmbeddedFile {
  const char* path;  // its prefix and name, as "locales/en.json"
  const char* data;
  size_t size;
};

}  // namespace corvane
