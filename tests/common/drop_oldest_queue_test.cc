#include "common/drop_oldest_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace velkor {
namespace {

TEST(DropOldestQueue, FullQueueDropsTheOldestAndSaysSo) {
  DropOldestQueue<int> queue(2);
  EXPECT_FALSE(queue.Push(1));
  EXPECT_FALSE(queue.Push(2));
  EXPECT_TRUE(queue.Push(3)) << "the third item pushes out the first";
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue.Pop(), 2);
  EXPECT_FALSE(queue.Push(4)) << "room again after a Pop";
  const std::deque<int> rest = queue.TakeAll();
  EXPECT_EQ(rest, (std::deque<int>{3, 4}));
  EXPECT_TRUE(queue.empty());
}

TEST(DropOldestQueue, CapacityZeroIsUnboundedAndMoveOnlyItemsPass) {
  DropOldestQueue<std::unique_ptr<std::string>> queue(0);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_FALSE(queue.Push(std::make_unique<std::string>(std::to_string(i)))) << i;
  }
  EXPECT_EQ(queue.size(), 1000u);
  EXPECT_EQ(*queue.Pop(), "0");
}

}  // namespace
}  // namespace velkor
