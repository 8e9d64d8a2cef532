// The console's text encoding. Windows consoles start in a legacy code page
// and would garble the Vietnamese consent text; other systems' terminals
// take UTF-8 as it is.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#endif

namespace corvane::platform {

// Switches the console's output and input to UTF-8 (code page 65001).
inline void ConsoleUTF8() {
#if defined(_WIN32)
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
#endif
}

}  // namespace corvane::platform
