/*
 * Moves frames from submitting threads to one worker through queue_, which queue_mutex_ guards
 * together with stop_. Submit and WorkerLoop finish their queue step first, then nest stats_mutex_
 * and queue_mutex_ to update the counters. Stop sets the flag, wakes the worker and waits for it
 * to empty the queue.
 */
#include "app/stream_branch.h"

#include <utility>

namespace velkor {

StreamBranch::StreamBranch(StreamProfile profile, size_t capacity)
    : profile_(std::move(profile)), queue_(capacity) {
  stats_.role = profile_.role;
}

StreamBranch::~StreamBranch() { Stop(); }

bool StreamBranch::Start(Handler handler) {
  DCHECK_RUN_ON(&owner_);
  if (running_) return true;
  if (!handler) return false;
  handler_ = std::move(handler);
  worker_ = std::thread(&StreamBranch::WorkerLoop, this);
  running_ = true;
  return true;
}

void StreamBranch::Stop() {
  DCHECK_RUN_ON(&owner_);
  if (!running_) return;
  {
    MutexLock lock(queue_mutex_);
    // stop_ changes under queue_mutex_, so the worker cannot miss the notification between testing
    // its wait condition and going to sleep.
    stop_ = true;
  }
  queue_cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  running_ = false;
}

bool StreamBranch::Submit(const UnifiedFrame& frame) {
  bool dropped = false;
  {
    MutexLock lock(queue_mutex_);
    if (stop_) return false;
    dropped = queue_.Push(frame);
  }
  queue_cv_.notify_one();

  MutexLock stats_lock(stats_mutex_);
  ++stats_.submitted;
  if (dropped) ++stats_.dropped;
  MutexLock queue_lock(queue_mutex_);
  stats_.queue_depth = queue_.size();
  return true;
}

BranchStats StreamBranch::GetStats() const {
  MutexLock stats_lock(stats_mutex_);
  BranchStats snapshot = stats_;
  MutexLock queue_lock(queue_mutex_);
  snapshot.queue_depth = queue_.size();
  return snapshot;
}

void StreamBranch::WorkerLoop() {
  for (;;) {
    UnifiedFrame frame;
    {
      MutexLock lock(queue_mutex_);
      while (queue_.empty() && !stop_) lock.Wait(queue_cv_);
      if (queue_.empty()) return;  // stop is set and everything queued has been handled
      frame = queue_.Pop();
    }
    // No lock is held here, so Submit and GetStats go on during a slow handler call.
    handler_(frame, profile_);
    MutexLock stats_lock(stats_mutex_);
    ++stats_.processed;
    MutexLock queue_lock(queue_mutex_);
    stats_.queue_depth = queue_.size();
  }
}

}  // namespace velkor
