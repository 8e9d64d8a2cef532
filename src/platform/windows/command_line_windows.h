// Command lines for CreateProcessW: the arguments joined so that the C
// runtime's parser (CommandLineToArgvW's rules) gives them back unchanged.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"

namespace corvane::platform {

// One argument after the first: bare when it has no blank, tab, line feed,
// vertical tab or quote and is not empty; else in quotes, with each quote
// and the backslashes before it escaped, and the backslashes at the end
// doubled (the closing quote follows them).
std::wstring QuoteArgument(const std::wstring& arg);

// The whole line. The program's name is split by a simpler rule (up to the
// next quote, backslashes taken as they are), so it is quoted only when it
// must be and may not hold a quote; an argument may not hold a null
// character.
Result<std::wstring> BuildCommandLine(const std::vector<std::string>& argv);

}  // namespace corvane::platform
