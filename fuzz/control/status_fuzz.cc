// Any bytes as status.json: a record or an error naming the file; a record
// written back reads back the same.
#include <cstdint>
#include <string_view>

#include "control/files.h"
#include "roundtrip.h"

using namespace corvane::control;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  corvane::fuzz::CheckRoundTrip<Status>(
      in, "agent: status.json: ", [](std::string_view d) { return ParseStatus(d); }, [](const Status& r) { return EncodeJSON(r); },
      [](const Status& a, const Status& b) { return a == b; });
  return 0;
}
