#include "platform/open_files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace corvane::platform {
namespace {

// The soft limit goes up to the hard one, from below or when already there;
// the process's own limit is restored afterwards.
TEST(RaiseOpenFilesLimit, RaisesTheSoftLimitToTheHardLimit) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_max == RLIM_INFINITY || original.rlim_max < 2) {
    GTEST_SKIP() << "the hard limit leaves no lower soft limit to start from";
  }
  struct Restore {
    rlimit saved;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  } restore{original};

  const uint64_t hard = original.rlim_max;
  for (uint64_t soft : {hard / 2, hard}) {
    SCOPED_TRACE(soft);
    rlimit lowered{static_cast<rlim_t>(soft), original.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    OpenFilesLimit got = RaiseOpenFilesLimit();
    EXPECT_FALSE(got.err) << got.err.Message();
    EXPECT_EQ(got.before, soft);
    EXPECT_EQ(got.limit, hard);
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, original.rlim_max);
    EXPECT_EQ(now.rlim_max, original.rlim_max);
  }
}

}  // namespace
}  // namespace corvane::platform
