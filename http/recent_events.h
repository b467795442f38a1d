// RecentEvents keeps the most recent track events as their JSON objects, for the web
// interface's event list: a ring of at most `capacity`, the oldest dropped.
//
// Threads: OnEvent comes from the detection worker (EventSink's contract), Newest from any
// HTTP thread; mutex_ guards the ring. Both only copy strings under the lock.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "common/thread_annotations.h"
#include "events/event_sink.h"

namespace velkor {

class RecentEvents : public EventSink {
 public:
  RecentEvents(std::string camera, size_t capacity);

  void OnEvent(const TrackEvent& event) override;
  // The JSON objects, newest first, at most `limit`.
  std::vector<std::string> Newest(size_t limit) const;

 private:
  const std::string camera_;
  const size_t capacity_;
  mutable Mutex mutex_;
  std::deque<std::string> events_ GUARDED_BY(mutex_);  // newest at the front
};

}  // namespace velkor
