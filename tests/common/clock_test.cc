#include "common/clock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

namespace velkor {
namespace {

void IgnoreAlarm(int) {}

// A signal that lands mid-sleep must not cut the sleep short.
TEST(Clock, SleepLastsItsWholeTimeThroughASignal) {
  struct sigaction action {};
  action.sa_handler = IgnoreAlarm;  // no SA_RESTART: nanosleep returns EINTR
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
  itimerval timer{};
  timer.it_value.tv_usec = 20000;
  ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);

  const int64_t start = MonotonicUs();
  SleepMs(120);
  const int64_t slept_us = MonotonicUs() - start;
  sigaction(SIGALRM, &previous, nullptr);
  EXPECT_GE(slept_us, 120000);
}

TEST(Clock, UnitsAgreeAndNeverRunBackwards) {
  const int64_t ns = MonotonicNs();
  const int64_t us = MonotonicUs();
  const int64_t ms = MonotonicMs();
  EXPECT_LE(ns / 1000, us);
  EXPECT_LE(us / 1000, ms);
  EXPECT_LE(ms - us / 1000, 1000);  // read a moment apart, never a second
  SleepMs(0);
  SleepMs(-5);
  EXPECT_GE(MonotonicNs(), ns);
}

}  // namespace
}  // namespace velkor
