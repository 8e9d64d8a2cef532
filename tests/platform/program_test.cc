/*
 * Checks that the running program's path is absolute and its file name, leaving out an extension
 * such as ".exe", is platform_test.
 */
#include "platform/program.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

TEST(ExecutablePath, NamesThisTestProgram) {
  auto p = ExecutablePath();
  ASSERT_TRUE(p.ok()) << p.error().Message();
  const fs::path path(*p);
  EXPECT_TRUE(path.is_absolute()) << *p;
  EXPECT_EQ(path.stem(), "platform_test");
}

}  // namespace
}  // namespace corvane::platform
