#include "http/web_status.h"

#include "common/clock.h"

namespace velkor {

WebStatus::WebStatus() : start_ms_(MonotonicMs()), start_wall_ms_(WallClockMs()) {}

std::shared_ptr<StreamTap> WebStatus::FindStream(const std::string& name) const {
  for (const auto& tap : streams_) {
    if (tap->name() == name) return tap;
  }
  return nullptr;
}

void WebStatus::SetInput(const InputStatus& input) {
  MutexLock lock(mutex_);
  input_ = input;
}

InputStatus WebStatus::Input() const {
  MutexLock lock(mutex_);
  return input_;
}

void WebStatus::SetModel(const std::string& model) {
  MutexLock lock(mutex_);
  detection_.model = model;
}

void WebStatus::AddInference(uint64_t infer_us, const std::vector<DetectionBox>& boxes) {
  const double seconds = static_cast<double>(infer_us) / 1e6;
  MutexLock lock(mutex_);
  ++detection_.inferences;
  detection_.inference_us += infer_us;
  for (size_t i = 0; i < kInferenceBuckets.size(); ++i) {
    // Cumulative: a time counts in every bucket whose bound it does not exceed. 0.03 s raises the
    // seven from 0.05 to 5.0, and 6 s raises none, only `inferences`.
    if (seconds <= kInferenceBuckets[i]) ++detection_.buckets[i];
  }
  detection_.detections += boxes.size();
  for (const DetectionBox& box : boxes) ++detection_.detections_by_label[box.label];
}

DetectionStatus WebStatus::Detection() const {
  DetectionStatus status;
  {
    MutexLock lock(mutex_);
    status = detection_;
  }
  // Loaded after the lock is released, so a match may be newer than the rest.
  status.match_hits = match_hits_.load(std::memory_order_relaxed);
  status.match_misses = match_misses_.load(std::memory_order_relaxed);
  return status;
}

bool WebStatus::InputUp() const {
  const int64_t last = last_picture_ms_.load(std::memory_order_relaxed);
  return last >= 0 && MonotonicMs() - last <= kInputUpMs;
}

void WebStatus::SetLiveTracks(const std::map<std::string, int>& counts) {
  MutexLock lock(mutex_);
  live_tracks_ = counts;
}

std::map<std::string, int> WebStatus::LiveTracks() const {
  MutexLock lock(mutex_);
  return live_tracks_;
}

void WebStatus::SetZoneCounts(const ZoneCounts& counts) {
  MutexLock lock(mutex_);
  zone_counts_ = counts;
}

ZoneCounts WebStatus::Zones() const {
  MutexLock lock(mutex_);
  return zone_counts_;
}

double WebStatus::InputDownSince() const {
  if (InputUp()) return -1.0;
  const int64_t last = last_picture_wall_ms_.load(std::memory_order_relaxed);
  return static_cast<double>(last >= 0 ? last : start_wall_ms_) / 1000.0;
}

double WebStatus::UptimeSeconds() const {
  return static_cast<double>(MonotonicMs() - start_ms_) / 1000.0;
}

}  // namespace velkor
