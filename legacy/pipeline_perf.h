// The capture pipeline's performance state and its periodic "[PERF]" line: frame totals since
// start, per-stage timings of the current interval, and the last load sample of the resource
// monitor.
//
// Threading: the capture thread adds totals and timings; the monitor thread stores snapshots;
// either thread may print. All state sits behind one mutex that every operation holds for its
// whole duration (check, print and reset included), so one interval is never printed twice and
// a snapshot is never read half-copied.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/perf_accumulator.h"
#include "common/thread_annotations.h"
#include "legacy/system_monitor.h"

namespace brannik {

class PipelinePerf {
 public:
  using Clock = std::chrono::steady_clock;
  enum Stage : int {
    kDecode = 0,
    kWait,
    kProcess,
    kEncode,
    kHeader,
    kRtspPush,
    kE2eSubmit,
    kStageCount
  };

  // `interval_ms` <= 0 switches the summary off.
  explicit PipelinePerf(int32_t interval_ms) : interval_ms_(interval_ms) {}

  // Each returns the new total.
  uint64_t AddCaptured();
  // One decoded frame: its total decode time and its wait time.
  uint64_t AddDecoded(uint64_t decode_total_us, uint64_t decode_wait_us);
  uint64_t AddEncoded();
  void AddTiming(Stage stage, uint64_t us);

  // Starts the first interval at `now`.
  void StartInterval(Clock::time_point now);
  // Copies the load sample (kept until the next one replaces it).
  void StoreSnapshot(const ResourceSnapshot& snapshot);
  // Logs the line (INFO, "APP") when the interval has elapsed at `now`, then starts a new
  // interval and clears the timings (totals and snapshot stay). The first call without a
  // started interval only starts it. True when a line was logged; `line` receives its text.
  bool MaybePrint(Clock::time_point now, std::string* line = nullptr);

  uint64_t captured() const;
  uint64_t decoded() const;
  uint64_t encoded() const;
  PerfAccumulator timing(Stage stage) const;

 private:
  std::string BuildLineLocked() const REQUIRES(mutex_);

  const int32_t interval_ms_;
  mutable velkor::Mutex mutex_;
  uint64_t captured_ GUARDED_BY(mutex_) = 0;
  uint64_t decoded_ GUARDED_BY(mutex_) = 0;
  uint64_t encoded_ GUARDED_BY(mutex_) = 0;
  PerfAccumulator stages_[kStageCount] GUARDED_BY(mutex_);
  Clock::time_point last_print_ GUARDED_BY(mutex_){};  // epoch value: no interval started
  bool snapshot_received_ GUARDED_BY(mutex_) = false;
  ResourceSnapshot snapshot_ GUARDED_BY(mutex_);
};

}  // namespace brannik
