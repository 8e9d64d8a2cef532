// The firmware's description of the machine: who made it and what it is
// called. Virtual machines put their hypervisor's name here.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "core/result.h"

namespace corvane::platform {

// In the order they are consulted: system manufacturer, product name, BIOS
// vendor. A text the system would not give is empty.
using FirmwareStrings = std::array<std::optional<std::string>, 3>;

// An error when the firmware description cannot be opened at all.
Result<FirmwareStrings> ReadFirmwareStrings();

}  // namespace corvane::platform
