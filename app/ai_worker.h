// The detection worker's queue and thread. The decoding thread hands pictures in with Enqueue,
// which copies the bytes and duplicates the descriptor, so a task outlives the decoder's
// callback; the queue holds `capacity` tasks and drops the oldest. The worker thread calls the
// handler for each task with no lock held.
//
// Lifecycle: construct -> Start(handler) once -> Enqueue from the decoding thread -> Stop() or
// destruction. Stop lets a busy handler finish its task and drops the waiting ones; after Stop
// every Enqueue is refused.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "common/drop_oldest_queue.h"
#include "common/media_types.h"
#include "common/thread_annotations.h"
#include "common/unique_fd.h"

namespace velkor {

// One picture waiting for detection, owning its bytes and its descriptor.
struct AiFrameTask {
  AiFrameTask() = default;
  AiFrameTask(const AiFrameTask&) = delete;
  AiFrameTask& operator=(const AiFrameTask&) = delete;

  brannik::DecodedFrame
      frame;  // virt_addr points into pixels, fd is owned_fd (or the frame's own negative fd)
  UniqueFd owned_fd;
  std::vector<uint8_t> pixels;

  // The task for one frame, or null when its descriptor cannot be duplicated.
  static std::shared_ptr<AiFrameTask> Make(const brannik::DecodedFrame& frame);
};

class AiWorker {
 public:
  using Handler = std::function<void(const brannik::DecodedFrame&)>;

  explicit AiWorker(size_t capacity) : queue_(capacity) {}
  ~AiWorker() { Stop(); }
  AiWorker(const AiWorker&) = delete;
  AiWorker& operator=(const AiWorker&) = delete;

  // Starts the thread; true, and nothing changes, when it runs already. Owner thread only.
  bool Start(Handler handler);
  // Sets stop, wakes the thread and joins it. Owner thread only.
  void Stop();
  // Queues a copy of `frame`; false when it cannot be copied or the worker is stopped.
  bool Enqueue(const brannik::DecodedFrame& frame);
  // Calls the handler for each task until stopped: the worker thread's body.
  void Serve();

  size_t QueueSize() const;
  uint64_t drops() const { return drops_.load(); }

 private:
  Handler handler_;      // set by Start before the thread exists, then read by the thread
  ThreadChecker owner_;  // the thread that constructed the worker
  std::thread thread_ GUARDED_BY(owner_);
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> drops_{0};

  mutable Mutex mutex_;
  std::condition_variable wake_;
  DropOldestQueue<std::shared_ptr<AiFrameTask>> queue_ GUARDED_BY(mutex_);
  bool stop_ GUARDED_BY(mutex_) = false;  // set once, never cleared
};

}  // namespace velkor
