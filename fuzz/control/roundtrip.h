// What every control-file reader must do with any input: give a record or an
// error that names its file, and give back a record it wrote exactly as
// written.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "core/result.h"

namespace corvane::fuzz {

// decode(bytes) -> Result<T>; encode(T) -> text; same(T, T) -> bool.
template <typename T, typename Decode, typename Encode, typename Same>
void CheckRoundTrip(std::string_view in, std::string_view error_prefix, Decode decode, Encode encode, Same same) {
  Result<T> rec = decode(in);
  if (!rec.ok()) {
    if (!rec.error().Message().starts_with(error_prefix)) abort();
    return;
  }
  const std::string text = encode(*rec);
  Result<T> again = decode(text);
  if (!again.ok() || !same(*again, *rec)) abort();
  if (encode(*again) != text) abort();
}

}  // namespace corvane::fuzz
