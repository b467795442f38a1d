/*
 * Keeps the newest track events as JSON text in a bounded deque, filled at the front and trimmed
 * at the back.
 */
#include "http/recent_events.h"

#include <utility>

namespace velkor {

RecentEvents::RecentEvents(std::string camera, size_t capacity)
    : camera_(std::move(camera)), capacity_(capacity) {}

void RecentEvents::OnEvent(const TrackEvent& event) {
  // Formatted before the lock is taken, so readers in Newest wait only for the insertion and the
  // trimming.
  std::string json = TrackEventJson(event, camera_);
  MutexLock lock(mutex_);
  events_.push_front(std::move(json));
  while (events_.size() > capacity_) events_.pop_back();
}

std::vector<std::string> RecentEvents::Newest(size_t limit) const {
  MutexLock lock(mutex_);
  const size_t count = std::min(limit, events_.size());
  return std::vector<std::string>(events_.begin(),
                                  events_.begin() + static_cast<std::ptrdiff_t>(count));
}

}  // namespace velkor
