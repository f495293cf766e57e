// GoogleTest, cross-built into the Windows prefix, runs under wine and reports to CTest.
#include <gtest/gtest.h>

#include <thread>

TEST(WindowsPrefix, GoogleTestRuns) { EXPECT_EQ(2 + 2, 4); }

TEST(WindowsPrefix, ThreadsRun) {
  int value = 0;
  std::thread worker([&value] { value = 42; });
  worker.join();
  EXPECT_EQ(value, 42);
}
