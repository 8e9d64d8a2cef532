// Handing freed memory back to the system.
#pragma once

namespace corvane::platform {

// Returns to the system what the allocator keeps of freed memory for reuse,
// as far as the allocator can (glibc: malloc_trim; Windows' C runtime:
// _heapmin).
void ReleaseFreeMemory();

}  // namespace corvane::platform
