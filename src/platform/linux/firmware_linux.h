// The Linux side of firmware.h, with the DMI directory as a parameter so
// tests can point it at a directory of their own.
#pragma once

#include <filesystem>

#include "platform/firmware.h"

namespace corvane::platform {

inline constexpr const char kDMIDir[] = "/sys/class/dmi/id";

// Reads sys_vendor, product_name and bios_vendor from dir, trailing
// whitespace removed; an error when dir is not a readable directory.
Result<FirmwareStrings> ReadDMIStrings(const std::filesystem::path& dir);

}  // namespace corvane::platform
