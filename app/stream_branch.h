// One output role's side queue: a bounded queue of UnifiedFrame copies served by a worker
// thread that calls the installed handler for every frame, so a slow handler never blocks the
// thread that submits. When the queue is full the oldest waiting frame is dropped and counted.
//
// Lifecycle: construct (stopped) -> Start(handler) once -> Submit from any thread -> Stop() or
// destruction. Stop lets the worker hand every queued frame to the handler before it ends; after
// Stop every Submit is refused and the branch is not reused.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <thread>

#include "common/drop_oldest_queue.h"
#include "common/media_types.h"
#include "common/thread_annotations.h"

namespace velkor {

class StreamBranch {
 public:
  using Handler = std::function<void(const UnifiedFrame&, const StreamProfile&)>;

  // `capacity` 0 means unbounded.
  StreamBranch(StreamProfile profile, size_t capacity);
  ~StreamBranch();
  StreamBranch(const StreamBranch&) = delete;
  StreamBranch& operator=(const StreamBranch&) = delete;

  // Installs a copy of `handler` and starts the worker. True when running already (nothing
  // changes); false for an empty handler. Owner thread only.
  bool Start(Handler handler);
  // Sets stop, wakes the worker and joins it after it drained the queue. No-op when not running.
  // Owner thread only.
  void Stop();
  // Queues a copy of `frame`, dropping the oldest when full. False once stopped.
  bool Submit(const UnifiedFrame& frame);
  BranchStats GetStats() const;

  const StreamProfile& profile() const { return profile_; }

 private:
  void WorkerLoop();

  const StreamProfile profile_;
  Handler handler_;      // written by Start before the worker exists, then read by the worker
  ThreadChecker owner_;  // the thread that constructed the branch
  std::thread worker_ GUARDED_BY(owner_);
  bool running_ GUARDED_BY(owner_) = false;

  // Lock order: stats_mutex_ before queue_mutex_, never the reverse.
  mutable Mutex stats_mutex_ ACQUIRED_BEFORE(queue_mutex_);
  BranchStats stats_ GUARDED_BY(stats_mutex_);

  mutable Mutex queue_mutex_;
  std::condition_variable queue_cv_;
  DropOldestQueue<UnifiedFrame> queue_ GUARDED_BY(queue_mutex_);
  bool stop_ GUARDED_BY(queue_mutex_) = false;  // set once, never cleared
};

}  // namespace velkor
