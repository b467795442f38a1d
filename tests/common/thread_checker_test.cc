// The run-time half of ThreadChecker: it belongs to the thread that made it, and to no other.
#include <gtest/gtest.h>

#include <thread>

#include "common/thread_annotations.h"

namespace velkor {
namespace {

TEST(ThreadChecker, BelongsToTheThreadThatMadeIt) {
  ThreadChecker made_here;
  EXPECT_TRUE(made_here.IsCurrent());
  bool current_elsewhere = true;
  std::thread([&] { current_elsewhere = made_here.IsCurrent(); }).join();
  EXPECT_FALSE(current_elsewhere);
}

}  // namespace
}  // namespace velkor
