// FrameStamper gives decoded pictures evenly spaced presentation times at the input's frame
// rate: the first picture keeps its own time, picture k gets first + k x (1000 / fps) ms,
// rounded. Pictures read from a pipe or a network carry their arrival times, which jitter, jump
// at every loop of a local file and restart at every reconnect; the published streams need
// strictly increasing times at the rate the input plays at, across all of these.
// Threading: one thread (the decoding thread).
#pragma once

#include <cmath>
#include <cstdint>

namespace velkor {

class FrameStamper {
 public:
  // `fps` at or below 0 falls back to 30.
  explicit FrameStamper(double fps) : period_ms_(1000.0 / (fps > 0 ? fps : 30.0)) {}

  // From the next picture on, pictures `fps` apart (30 at or below 0), the times going on
  // from the last one given.
  void SetRate(double fps) {
    const double period_ms = 1000.0 / (fps > 0 ? fps : 30.0);
    if (count_ > 0) {
      base_ms_ += static_cast<uint64_t>(std::llround(static_cast<double>(count_ - 1) * period_ms_));
      base_ms_ += static_cast<uint64_t>(std::llround(period_ms));
      count_ = 0;
    }
    period_ms_ = period_ms;
  }

  // The time of the next picture; `own_pts_ms` is used for the first one only.
  uint64_t Next(uint64_t own_pts_ms) {
    if (count_ == 0 && !started_) base_ms_ = own_pts_ms;
    started_ = true;
    return base_ms_ +
           static_cast<uint64_t>(std::llround(static_cast<double>(count_++) * period_ms_));
  }

 private:
  double period_ms_;
  uint64_t base_ms_ = 0;
  uint64_t count_ = 0;
  bool started_ = false;
};

}  // namespace velkor
