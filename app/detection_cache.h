// The detection results waiting for the pictures they belong to: keyed by pts_ms, matched to a
// picture within a tolerance derived from the frame rate, evicted relative to the newest result.
// Add runs on the detection worker, Match on the decoding thread; every call takes the cache's
// mutex, which no path holds together with another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "common/media_types.h"
#include "common/thread_annotations.h"

namespace velkor {

class DetectionCache {
 public:
  // `fps` < 1 falls back to fixed bounds (99 ms tolerance, 500 ms age).
  explicit DetectionCache(int32_t fps) : fps_(fps) {}
  DetectionCache(const DetectionCache&) = delete;
  DetectionCache& operator=(const DetectionCache&) = delete;

  // Keeps `result` (replacing one of the same pts_ms) and evicts what is older than MaxAgeMs.
  void Add(const DetectionFrame& result);
  // The result of the same pts_ms, else the nearest within MatchToleranceMs; false when none.
  bool Match(uint64_t pts_ms, DetectionFrame* out) const;
  uint64_t MatchToleranceMs() const;
  uint64_t MaxAgeMs() const;
  size_t Size() const;

 private:
  void EvictAround(uint64_t pts_ms) REQUIRES(mutex_);

  const int32_t fps_;
  mutable Mutex mutex_;
  std::unordered_map<uint64_t, DetectionFrame> results_ GUARDED_BY(mutex_);
};

}  // namespace velkor
