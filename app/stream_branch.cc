#include "app/stream_branch.h"

#include <utility>

namespace velkor {

StreamBranch::StreamBranch(StreamProfile profile, size_t capacity)
    : profile_(std::move(profile)), capacity_(capacity) {
  stats_.role = profile_.role;
}

StreamBranch::~StreamBranch() { Stop(); }

bool StreamBranch::Start(Handler handler) {
  if (running_) return true;
  if (!handler) return false;
  handler_ = std::move(handler);
  worker_ = std::thread(&StreamBranch::WorkerLoop, this);
  running_ = true;
  return true;
}

void StreamBranch::Stop() {
  if (!running_) return;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    stop_ = true;
  }
  queue_cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  running_ = false;
}

bool StreamBranch::Submit(const UnifiedFrame& frame) {
  bool dropped = false;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (stop_) return false;
    if (capacity_ > 0 && queue_.size() >= capacity_) {
      queue_.pop_front();
      dropped = true;
    }
    queue_.push_back(frame);
  }
  queue_cv_.notify_one();

  std::lock_guard<std::mutex> stats_lock(stats_mutex_);
  ++stats_.submitted;
  if (dropped) ++stats_.dropped;
  std::lock_guard<std::mutex> queue_lock(queue_mutex_);
  stats_.queue_depth = queue_.size();
  return true;
}

BranchStats StreamBranch::GetStats() const {
  std::lock_guard<std::mutex> stats_lock(stats_mutex_);
  BranchStats snapshot = stats_;
  std::lock_guard<std::mutex> queue_lock(queue_mutex_);
  snapshot.queue_depth = queue_.size();
  return snapshot;
}

void StreamBranch::WorkerLoop() {
  for (;;) {
    UnifiedFrame frame;
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      queue_cv_.wait(lock, [this] { return !queue_.empty() || stop_; });
      if (queue_.empty()) return;  // stop is set and everything queued has been handled
      frame = std::move(queue_.front());
      queue_.pop_front();
    }
    handler_(frame, profile_);
    std::lock_guard<std::mutex> stats_lock(stats_mutex_);
    ++stats_.processed;
    std::lock_guard<std::mutex> queue_lock(queue_mutex_);
    stats_.queue_depth = queue_.size();
  }
}

}  // namespace velkor
