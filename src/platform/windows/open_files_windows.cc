#include "platform/open_files.h"

namespace corvane::platform {

// Handles are bounded only by memory: there is no limit to raise.
OpenFilesLimit RaiseOpenFilesLimit() { return {}; }

}  // namespace corvane::platform
