// The sanitizer build stops at undefined behaviour with a report that names
// the file and line. This file alone among the test sources is compiled with
// the library's undefined-behaviour checks, so that the way the library's
// own checks end a process is seen here.
#include <gtest/gtest.h>

#include <climits>

namespace {

#if defined(MV_UB_CHECKED)
[[gnu::noinline]] int add(int a, int b) { return a + b; }

TEST(UndefinedBehaviourDeathTest, AnOverflowIsReportedWithItsFileAndLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  volatile int big = INT_MAX;
  EXPECT_DEATH(add(big, 1), "AddressSanitizer: ILL.*undefined_test\\.cpp:[0-9]+");
  // A sum in range runs on.
  EXPECT_EQ(add(big - 1, 1), INT_MAX);
}
#endif

}  // namespace
