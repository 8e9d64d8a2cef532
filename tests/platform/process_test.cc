/*
 * Takes successive readings of the running test process and checks them against each other and the
 * clock, as exact values differ between runs.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace corvane::platform {
namespace {

TEST(ProcessStats, DescribeThisProcess) {
  ProcessStats before = ReadProcessStats();
  // Open descriptors are left out: Wine does not count a process's handles.
  ASSERT_TRUE(before.cpu && before.resident_bytes && before.virtual_bytes && before.start);
  EXPECT_GT(*before.resident_bytes, 0u);
  EXPECT_GE(*before.virtual_bytes, *before.resident_bytes);
  EXPECT_LE(*before.start, Now());
  EXPECT_GT(*before.start, Now() - Duration(24h * 365));

  ProcessStats after = ReadProcessStats();
  ASSERT_TRUE(after.cpu);
  // CPU time only accumulates, so a later reading may equal an earlier one but not fall below it.
  EXPECT_GE(*after.cpu, *before.cpu);
  auto rss = ProcessResidentBytes();
  ASSERT_TRUE(rss.ok()) << rss.error().Message();
  EXPECT_GT(*rss, 0u);
  auto cpu = ProcessCPUTime();
  ASSERT_TRUE(cpu.ok()) << cpu.error().Message();
  EXPECT_GE(*cpu, *after.cpu);
}

}  // namespace
}  // namespace corvane::platform
