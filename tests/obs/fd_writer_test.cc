#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "core/file.h"
#include "obs/logger.h"

namespace corvane::obs {
namespace {

// Records reach a file (or a pipe) byte for byte: UTF-8 as it is, line ends
// untranslated, on every system.
TEST(FdWriter, WritesRecordsToAFileByteForByte) {
  std::mt19937_64 gen{std::random_device{}()};
  const std::string path =
      (std::filesystem::temp_directory_path() / ("corvane-log-" + std::to_string(gen()))).string();
  auto f = CreateNewFile(path, 0600);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  Writer w = FdWriter(f->fd());
  const std::string first = "level=INFO msg=\"\xC4\x91\xC3\xA3 t\xE1\xBA\xA1m d\xE1\xBB\xABng\"\n";
  const std::string second = "level=WARN msg=x\n\n";
  w(first);
  w(second);
  ASSERT_FALSE(f->Close());
  auto got = ReadRegularFile(path, 1000);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, first + second);
  ASSERT_FALSE(RemoveFile(path));
}

}  // namespace
}  // namespace corvane::obs
