/*
 * Writes small text files into a temporary directory and checks how ReadDMIStrings turns them into
 * optional texts in a fixed order: system vendor, product, BIOS vendor.
 */
#include "platform/firmware.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/linux/firmware_linux.h"

namespace fs = std::filesystem;

namespace corvane::platform {
namespace {

class DMIDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time in separate directories.
    dir_ = fs::temp_directory_path() / ("dmi-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Put(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  fs::path dir_;
};

TEST_F(DMIDir, ReadsTheThreeTextsInOrderWithoutTrailingNewlines) {
  Put("sys_vendor", "innotek GmbH\n");
  Put("product_name", "VirtualBox\n");
  // Only the end is trimmed: the two trailing spaces go with the newline, the two leading ones
  // stay.
  Put("bios_vendor", "  Some BIOS  \n");
  auto s = ReadDMIStrings(dir_);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ((*s)[0], "innotek GmbH");
  EXPECT_EQ((*s)[1], "VirtualBox");
  EXPECT_EQ((*s)[2], "  Some BIOS");
}

TEST_F(DMIDir, AMissingFileLeavesOnlyItsTextEmpty) {
  // Only index 1 has a file, so 0 and 2 must be empty optionals while the call as a whole
  // succeeds.
  Put("product_name", "Standard PC (Q35 + ICH9, 2009)\n");
  auto s = ReadDMIStrings(dir_);
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE((*s)[0].has_value());
  EXPECT_EQ((*s)[1], "Standard PC (Q35 + ICH9, 2009)");
  EXPECT_FALSE((*s)[2].has_value());
}

TEST_F(DMIDir, AMissingDirectoryIsAnError) { EXPECT_FALSE(ReadDMIStrings(dir_ / "absent").ok()); }

}  // namespace
}  // namespace corvane::platform
