// The Windows side of firmware.h, with the registry key as a parameter so
// tests can point it at a key of their own.
#pragma once

#include <windows.h>

#include <string>

#include "platform/firmware.h"

namespace corvane::platform {

// Where the system copies the firmware's description at boot.
inline constexpr const wchar_t kBIOSKey[] = L"HARDWARE\\DESCRIPTION\\System\\BIOS";

// Reads the string values SystemManufacturer, SystemProductName and
// BIOSVendor of root\subkey; a value that is missing or not a string is
// empty. An error when the key cannot be opened.
Result<FirmwareStrings> ReadBIOSStrings(HKEY root, const std::wstring& subkey);

}  // namespace corvane::platform
