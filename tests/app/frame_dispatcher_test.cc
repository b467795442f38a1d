#include "app/frame_dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace velkor {
namespace {

// A handler that records frame ids and can be held on a given frame until the test releases it.
class GatedHandler {
 public:
  explicit GatedHandler(uint64_t block_on = 0) : block_on_(block_on) {}

  StreamBranch::Handler AsHandler() {
    return [this](const UnifiedFrame& frame, const StreamProfile&) { Handle(frame); };
  }

  void WaitUntilBlocked() {
    std::unique_lock<std::mutex> lock(mutex_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [this] { return blocked_; }));
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<uint64_t> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  void Handle(const UnifiedFrame& frame) {
    std::unique_lock<std::mutex> lock(mutex_);
    seen_.push_back(frame.frame_id);
    if (frame.frame_id == block_on_) {
      blocked_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
    }
  }

  const uint64_t block_on_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool blocked_ = false;        // guarded by mutex_
  bool released_ = false;       // guarded by mutex_
  std::vector<uint64_t> seen_;  // guarded by mutex_
};

UnifiedFrame Frame(uint64_t id) {
  UnifiedFrame frame;
  frame.frame_id = id;
  frame.pts_ms = id * 33;
  return frame;
}

StreamProfile Profile(int32_t role) {
  StreamProfile profile;
  profile.role = role;
  profile.stream_name = "camera";
  return profile;
}

TEST(StreamBranch, FullQueueDropsOldestAndKeepsNewestInOrder) {
  StreamBranch branch(Profile(kMain), 4);
  GatedHandler handler(/*block_on=*/1);
  ASSERT_TRUE(branch.Start(handler.AsHandler()));
  ASSERT_TRUE(branch.Submit(Frame(1)));
  handler.WaitUntilBlocked();
  for (uint64_t id = 2; id <= 10; ++id) ASSERT_TRUE(branch.Submit(Frame(id)));

  BranchStats stats = branch.GetStats();
  EXPECT_EQ(stats.submitted, 10u);
  EXPECT_EQ(stats.dropped, 5u);
  EXPECT_EQ(stats.queue_depth, 4u);
  EXPECT_EQ(stats.processed, 0u);

  handler.Release();
  branch.Stop();
  stats = branch.GetStats();
  EXPECT_EQ(stats.processed, 5u);
  EXPECT_EQ(stats.queue_depth, 0u);
  EXPECT_EQ(handler.Seen(), (std::vector<uint64_t>{1, 7, 8, 9, 10}));
}

TEST(StreamBranch, UnboundedQueueNeverDrops) {
  StreamBranch branch(Profile(kSub), 0);
  GatedHandler handler(/*block_on=*/1);
  ASSERT_TRUE(branch.Start(handler.AsHandler()));
  branch.Submit(Frame(1));
  handler.WaitUntilBlocked();
  for (uint64_t id = 2; id <= 50; ++id) branch.Submit(Frame(id));
  EXPECT_EQ(branch.GetStats().dropped, 0u);
  EXPECT_EQ(branch.GetStats().queue_depth, 49u);
  handler.Release();
  branch.Stop();
  EXPECT_EQ(branch.GetStats().processed, 50u);
  EXPECT_EQ(handler.Seen().size(), 50u);
}

TEST(StreamBranch, StopHandsQueuedFramesToHandlerThenRefuses) {
  StreamBranch branch(Profile(kAi), 4);
  GatedHandler handler(/*block_on=*/1);
  ASSERT_TRUE(branch.Start(handler.AsHandler()));
  branch.Submit(Frame(1));
  handler.WaitUntilBlocked();
  branch.Submit(Frame(2));
  branch.Submit(Frame(3));
  branch.Submit(Frame(4));
  handler.Release();
  branch.Stop();
  EXPECT_EQ(handler.Seen(), (std::vector<uint64_t>{1, 2, 3, 4}));

  const BranchStats before = branch.GetStats();
  EXPECT_FALSE(branch.Submit(Frame(5)));
  const BranchStats after = branch.GetStats();
  EXPECT_EQ(after.submitted, before.submitted);
  EXPECT_EQ(after.dropped, before.dropped);
  EXPECT_EQ(after.processed, before.processed);
  // A stopped branch is not reused: Start again does not bring back Submit.
  EXPECT_TRUE(branch.Start(handler.AsHandler()));
  EXPECT_FALSE(branch.Submit(Frame(6)));
  branch.Stop();
}

TEST(StreamBranch, StartRefusesEmptyHandlerAndIsIdempotent) {
  StreamBranch branch(Profile(kMain), 4);
  EXPECT_FALSE(branch.Start(StreamBranch::Handler()));
  GatedHandler first;
  GatedHandler second;
  EXPECT_TRUE(branch.Start(first.AsHandler()));
  EXPECT_TRUE(branch.Start(second.AsHandler()));  // running: the first handler stays
  branch.Submit(Frame(1));
  branch.Stop();
  EXPECT_EQ(first.Seen(), (std::vector<uint64_t>{1}));
  EXPECT_TRUE(second.Seen().empty());
  branch.Stop();  // second Stop is harmless
}

TEST(StreamBranch, HandlerReceivesBranchProfile) {
  StreamProfile profile = Profile(kSub);
  profile.width = 640;
  StreamBranch branch(profile, 4);
  int width_seen = 0;
  ASSERT_TRUE(
      branch.Start([&](const UnifiedFrame&, const StreamProfile& p) { width_seen = p.width; }));
  branch.Submit(Frame(1));
  branch.Stop();
  EXPECT_EQ(width_seen, 640);
}

TEST(FrameDispatcher, DispatchReachesEveryBranch) {
  FrameDispatcher dispatcher;
  EXPECT_FALSE(dispatcher.Dispatch(Frame(1)));

  auto main = std::make_shared<StreamBranch>(Profile(kMain), 4);
  auto ai = std::make_shared<StreamBranch>(Profile(kAi), 4);
  GatedHandler main_handler, ai_handler;
  ASSERT_TRUE(main->Start(main_handler.AsHandler()));
  ASSERT_TRUE(ai->Start(ai_handler.AsHandler()));
  dispatcher.AddBranch(main);
  dispatcher.AddBranch(nullptr);
  dispatcher.AddBranch(ai);
  EXPECT_EQ(dispatcher.GetBranchStats().size(), 2u);

  EXPECT_TRUE(dispatcher.Dispatch(Frame(1)));
  main->Stop();
  EXPECT_TRUE(dispatcher.Dispatch(Frame(2))) << "one live branch is enough";
  ai->Stop();
  EXPECT_FALSE(dispatcher.Dispatch(Frame(3)));
  EXPECT_EQ(main_handler.Seen(), (std::vector<uint64_t>{1}));
  EXPECT_EQ(ai_handler.Seen(), (std::vector<uint64_t>{1, 2}));
}

TEST(FrameDispatcher, DumpStatsFormat) {
  FrameDispatcher dispatcher;
  EXPECT_EQ(dispatcher.DumpStats(), "");
  auto main = std::make_shared<StreamBranch>(Profile(kMain), 4);
  auto odd = std::make_shared<StreamBranch>(Profile(5), 4);
  dispatcher.AddBranch(main);
  dispatcher.AddBranch(odd);
  // Not started: frames stay queued, so the counters are exact.
  dispatcher.Dispatch(Frame(1));
  dispatcher.Dispatch(Frame(2));
  EXPECT_EQ(dispatcher.DumpStats(),
            "main: submitted=2 dropped=0 processed=0 queue=2 | "
            "unknown: submitted=2 dropped=0 processed=0 queue=2");
}

TEST(FrameDispatcher, ClearBranchesStopsAndDrainsEveryBranch) {
  GatedHandler handler;
  auto branch = std::make_shared<StreamBranch>(Profile(kMain), 4);
  ASSERT_TRUE(branch->Start(handler.AsHandler()));
  {
    FrameDispatcher dispatcher;
    dispatcher.AddBranch(branch);
    for (uint64_t id = 1; id <= 3; ++id) dispatcher.Dispatch(Frame(id));
    dispatcher.ClearBranches();
    EXPECT_EQ(dispatcher.DumpStats(), "");
    EXPECT_EQ(handler.Seen().size(), 3u) << "every worker has finished when ClearBranches returns";
  }
  EXPECT_FALSE(branch->Submit(Frame(4)));
}

}  // namespace
}  // namespace velkor
