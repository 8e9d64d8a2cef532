// Any bytes as update.json: a state or an error; a state written back reads
// back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/state.h"

using namespace corvane;
using namespace corvane::update;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  State st;
  if (DecodeRecord(in, st)) return 0;
  State again;
  if (DecodeRecord(EncodeRecord(st), again) || !(again == st)) abort();
  return 0;
}
