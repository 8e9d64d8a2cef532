/*
 * Joins arguments into one command line that the program's C runtime splits again, with the
 * program's name quoted by a simpler rule than the rest.
 */
#include "platform/windows/command_line_windows.h"

#include "platform/windows/text_windows.h"

namespace corvane::platform {

std::wstring QuoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (size_t i = 0;; ++i) {
    size_t slashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++slashes;
      ++i;
    }
    if (i == arg.size()) {
      // Before the closing quote every backslash is doubled.
      out.append(slashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      // Doubled backslashes stand for themselves and the extra one escapes the quote: one
      // backslash before a quote becomes three.
      out.append(slashes * 2 + 1, L'\\');
    } else {
      out.append(slashes, L'\\');
    }
    out.push_back(arg[i]);
  }
  out.push_back(L'"');
  return out;
}

Result<std::wstring> BuildCommandLine(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error::New("no program");
  for (const auto& a : argv) {
    // CreateProcessW reads the line up to the first null, so the rest would be lost.
    if (a.find('\0') != std::string::npos) return Error::New("an argument holds a null character");
  }
  const std::wstring name = Widen(argv[0]);
  if (name.find(L'"') != std::wstring::npos) return Error::New("the program's name holds a quote");
  std::wstring line = name.empty() || name.find_first_of(L" \t") != std::wstring::npos ? L"\"" + name + L"\"" : name;
  for (size_t i = 1; i < argv.size(); i++) {
    line += L' ';
    line += QuoteArgument(Widen(argv[i]));
  }
  return line;
}

}  // namespace corvane::platform
