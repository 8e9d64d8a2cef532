// Any text gives a duration or an error; a duration's text reads back to it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto d = corvane::ParseDuration(in);
  if (!d.ok()) {
    if (d.error().Message().rfind("time: ", 0) != 0) abort();
    return 0;
  }
  auto again = corvane::ParseDuration(corvane::FormatDuration(*d));
  if (!again.ok() || *again != *d) abort();
  return 0;
}
