/*
 * Checks ReadBIOSStrings against a temporary registry key: SetUp creates it, the tests fill in
 * values, and the reader is given the root and path rather than the fixture's own handle. A
 * missing or non-text value empties one entry, while a missing key fails the whole call.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/windows/firmware_windows.h"

namespace corvane::platform {
namespace {

// A key of the test's own under the current user, in place of the BIOS key.
class BIOSKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps runs at the same time from sharing a key.
    path_ = L"Software\\CorvaneTest-" + std::to_wstring(::GetCurrentProcessId());
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                                nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    ::RegCloseKey(key_);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
  }
  void PutString(const wchar_t* name, const std::wstring& value) {
    // The registry wants the size in bytes with the terminating null: the 12 characters of
    // "innotek GmbH" take (12 + 1) * 2 = 26 bytes.
    ASSERT_EQ(::RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                               static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  std::wstring path_;
  HKEY key_ = nullptr;
};

TEST_F(BIOSKeyTest, ReadsTheThreeTextsInOrder) {
  PutString(L"SystemManufacturer", L"innotek GmbH");
  PutString(L"SystemProductName", L"Virtual Machine");
  // Non-ASCII text, to check the conversion from wide characters to a narrow string.
  PutString(L"BIOSVendor", L"Nhà sản xuất");
  auto s = ReadBIOSStrings(HKEY_CURRENT_USER, path_);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ((*s)[0], "innotek GmbH");
  EXPECT_EQ((*s)[1], "Virtual Machine");
  EXPECT_EQ((*s)[2], "Nhà sản xuất");
}

TEST_F(BIOSKeyTest, AMissingOrNonTextValueLeavesOnlyItsTextEmpty) {
  const DWORD number = 7;
  ASSERT_EQ(::RegSetValueExW(key_, L"SystemManufacturer", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                             sizeof number),
            ERROR_SUCCESS);
  PutString(L"SystemProductName", std::wstring(2000, L'p'));  // longer than a first guess would hold
  auto s = ReadBIOSStrings(HKEY_CURRENT_USER, path_);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_FALSE((*s)[0].has_value());
  EXPECT_EQ((*s)[1], std::string(2000, 'p'));
  EXPECT_FALSE((*s)[2].has_value());
}

TEST_F(BIOSKeyTest, AMissingKeyIsAnError) {
  // The parent key exists, so only the last part of the path is missing.
  EXPECT_FALSE(ReadBIOSStrings(HKEY_CURRENT_USER, path_ + L"\\absent").ok());
}

}  // namespace
}  // namespace corvane::platform
