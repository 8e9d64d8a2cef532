/*
 * Hands free heap memory back to the kernel through malloc_trim.
 */
#include "platform/memory.h"

#include <malloc.h>

namespace corvane::platform {

void ReleaseFreeMemory() { ::malloc_trim(0); }

}  // namespace corvane::platform
