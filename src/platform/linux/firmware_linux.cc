// The DMI strings under sysfs are the Linux counterpart of the BIOS values.
#include "platform/linux/firmware_linux.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "core/error.h"

namespace corvane::platform {
namespace {

// DMI texts are short; a longer file is not one of them.
constexpr std::streamsize kMaxDMIText = 4096;

std::optional<std::string> ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxDMIText, '\0');
  in.read(text.data(), kMaxDMIText);
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<size_t>(in.gcount()));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

Result<FirmwareStrings> ReadDMIStrings(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator probe(dir, ec);  // the "open the key" step
  if (ec) return Errorf("read firmware strings: {}: {}", dir.string(), ec.message());
  return FirmwareStrings{ReadText(dir / "sys_vendor"), ReadText(dir / "product_name"), ReadText(dir / "bios_vendor")};
}

Result<FirmwareStrings> ReadFirmwareStrings() { return ReadDMIStrings(kDMIDir); }

}  // namespace corvane::platform
