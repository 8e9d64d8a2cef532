/*
 * Feeds fixed /proc text to the Linux parsers, then checks the live descriptor count by opening
 * one more descriptor between two readings.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/linux/process_linux.h"

using namespace std::chrono_literals;

namespace corvane::platform {
namespace {

TEST(ProcStat, ReadsFieldsAfterACommandNameWithParentheses) {
  // A command may name itself anything, spaces and ") (" included.
  std::string text =
      "8807 (we) (ird name) R 8802 8802 4974 0 -1 4194304 98 0 0 0 1234 567 0 0 20 0 1 0 72094 3133440 389 "
      "18446744073709551615 94717738782720 0\n";
  // The name ends at the last ")". Cutting at the first would shift the later fields by two, and
  // utime would read 0 instead of 1234.
  auto f = linux_proc::ParseStat(text);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(f->utime_ticks, 1234u);
  EXPECT_EQ(f->stime_ticks, 567u);
  EXPECT_EQ(f->start_ticks, 72094u);
  EXPECT_EQ(f->vsize_bytes, 3133440u);
  EXPECT_EQ(f->rss_pages, 389u);
}

TEST(ProcStat, RejectsMalformedText) {
  // In order: nothing at all, a name without parentheses, text that ends before the start time,
  // and a letter where utime belongs.
  for (std::string_view text : {"", "8807 cat R 1 2 3", "8807 (cat) R 8802 8802 4974 0 -1 4194304 98 0 0 0 1 2",
                                "8807 (cat) R 8802 8802 4974 0 -1 4194304 98 0 0 0 x 567 0 0 20 0 1 0 1 2 3"}) {
    EXPECT_FALSE(linux_proc::ParseStat(text).ok()) << text;
  }
}

TEST(ProcStat, FindsTheBootTime) {
  auto t = linux_proc::ParseBootTime("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, 1700000000);
  EXPECT_FALSE(linux_proc::ParseBootTime("cpu 1 2 3\n").ok());
}

TEST(ProcessStats, CountDescriptorsUnderTheLimit) {
  ProcessStats before = ReadProcessStats();
  ASSERT_TRUE(before.open_fds && before.max_fds);
  EXPECT_GE(*before.max_fds, *before.open_fds);
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ProcessStats after = ReadProcessStats();
  ::close(fd);
  ASSERT_TRUE(after.open_fds);
  // Holds only while fd stays open through the second reading and nothing else in the process
  // opens or closes a descriptor.
  EXPECT_EQ(*after.open_fds, *before.open_fds + 1);
}

}  // namespace
}  // namespace corvane::platform
