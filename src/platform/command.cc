/*
 * Turns a command's arguments and its failure into the one error text that reports them.
 */
#include "platform/command.h"

namespace corvane::platform::detail {

std::string CommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) {
    if (!line.empty()) line += ' ';
    line += a;
  }
  return line;
}

Error CommandError(const std::string& line, const std::string& cause, const std::string& output) {
  const char* ws = " \t\r\n";
  const size_t b = output.find_first_not_of(ws);
  // Output of blanks alone leaves b at npos, where substr would throw; "\n ok \n" gives b 2 and
  // length 2.
  std::string trimmed = b == std::string::npos ? std::string() : output.substr(b, output.find_last_not_of(ws) - b + 1);
  return Errorf("{}: {}: {}", line, cause, trimmed);
}

}  // namespace corvane::platform::detail
