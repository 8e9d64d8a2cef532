/*
 * Has the C runtime return unused heap memory to Windows, ignoring failure.
 */
#include "platform/memory.h"

#include <malloc.h>

namespace corvane::platform {

void ReleaseFreeMemory() { (void)::_heapmin(); }

}  // namespace corvane::platform
