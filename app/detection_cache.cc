/*
 * Holds detection results until a picture with the same or a nearby time asks for them. Add stores
 * a result and evicts around its time; Match tries the exact key, then scans for the nearest. Both
 * windows derive from the frame rate.
 */
#include "app/detection_cache.h"

#include <algorithm>

namespace velkor {
namespace {

uint64_t AbsDiff(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace

uint64_t DetectionCache::MatchToleranceMs() const {
  if (fps_ < 1) return 99;
  const uint64_t frame_ms = 1000 / static_cast<uint64_t>(fps_);
  // At 25 fps a frame lasts 40 ms, giving 120 ms.
  return 3 * std::max<uint64_t>(frame_ms, 1);
}

uint64_t DetectionCache::MaxAgeMs() const {
  if (fps_ < 1) return 500;
  const uint64_t frame_ms = 1000 / static_cast<uint64_t>(fps_);
  if (frame_ms < 2) return 500;
  // At 25 fps 12 frames are 480 ms, so 500 applies; at 10 fps it is 1200 ms.
  return std::max<uint64_t>(500, 12 * frame_ms);
}

void DetectionCache::Add(const DetectionFrame& result) {
  MutexLock lock(mutex_);
  results_[result.pts_ms] = result;
  EvictAround(result.pts_ms);
}

void DetectionCache::EvictAround(uint64_t pts_ms) {
  const uint64_t max_age = MaxAgeMs();
  for (auto it = results_.begin(); it != results_.end();) {
    // The distance counts both ways, so results far ahead also go when times jump back.
    if (AbsDiff(it->first, pts_ms) > max_age) {
      it = results_.erase(it);
    } else {
      ++it;
    }
  }
}

bool DetectionCache::Match(uint64_t pts_ms, DetectionFrame* out) const {
  if (out == nullptr) return false;
  MutexLock lock(mutex_);
  if (results_.empty()) return false;
  const auto exact = results_.find(pts_ms);
  if (exact != results_.end()) {
    *out = exact->second;
    return true;
  }
  const uint64_t tolerance = MatchToleranceMs();
  const DetectionFrame* best = nullptr;
  uint64_t best_distance = 0;
  // The map is unordered, so finding the nearest needs a full scan.
  for (const auto& [key, value] : results_) {
    const uint64_t distance = AbsDiff(key, pts_ms);
    if (distance > tolerance) continue;
    if (best == nullptr || distance < best_distance) {
      best = &value;
      best_distance = distance;
    }
  }
  if (best == nullptr) return false;
  *out = *best;
  return true;
}

size_t DetectionCache::Size() const {
  MutexLock lock(mutex_);
  return results_.size();
}

}  // namespace velkor
