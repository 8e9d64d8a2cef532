#include "platform/windows/firmware_windows.h"

#include "platform/windows/text_windows.h"

namespace corvane::platform {

namespace {

std::optional<std::string> ReadString(HKEY key, const wchar_t* name) {
  // The firmware's texts are short; a value that keeps growing between the
  // size query and the read is asked again a few times.
  for (int attempt = 0; attempt < 4; attempt++) {
    DWORD bytes = 0;
    if (::RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    LSTATUS r = ::RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, text.data(), &bytes);
    if (r == ERROR_MORE_DATA) continue;
    if (r != ERROR_SUCCESS) return std::nullopt;
    // RegGetValueW ends the text with a null character, counted in bytes.
    text.resize(bytes / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return Narrow(text);
  }
  return std::nullopt;
}

}  // namespace

Result<FirmwareStrings> ReadBIOSStrings(HKEY root, const std::wstring& subkey) {
  HKEY key = nullptr;
  LSTATUS r = ::RegOpenKeyExW(root, subkey.c_str(), 0, KEY_QUERY_VALUE, &key);
  if (r != ERROR_SUCCESS) {
    return Errorf("read firmware strings: open {}: {}", Narrow(subkey), WindowsError(static_cast<DWORD>(r)));
  }
  FirmwareStrings out{ReadString(key, L"SystemManufacturer"), ReadString(key, L"SystemProductName"),
                      ReadString(key, L"BIOSVendor")};
  ::RegCloseKey(key);
  return out;
}

Result<FirmwareStrings> ReadFirmwareStrings() { return ReadBIOSStrings(HKEY_LOCAL_MACHINE, kBIOSKey); }

}  // namespace corvane::platform
