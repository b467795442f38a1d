/*
 * Gathers frame counts, stage timings and load samples into one mutex-guarded state and turns them
 * into a text line once per interval. The public methods take the lock themselves; the line
 * builder runs under the lock MaybePrint already holds. Timings are cleared once a line is logged
 * while totals and the load sample carry over, so a line mixes counts since start with timings of
 * one interval.
 */
#include "legacy/pipeline_perf.h"

#include <iomanip>
#include <sstream>

#include "common/logger.h"

namespace brannik {
namespace {

void AppendLoad(std::ostringstream& out, const char* name, bool valid, double percent) {
  out << " " << name << "=";
  // Keeps a missing reading apart from a real zero: an idle unit prints "GPU=0.0%", one without a
  // value "GPU=N/A".
  if (valid) {
    out << std::fixed << std::setprecision(1) << percent << "%";
  } else {
    out << "N/A";
  }
}

}  // namespace

uint64_t PipelinePerf::AddCaptured() {
  velkor::MutexLock lock(mutex_);
  return ++captured_;
}

uint64_t PipelinePerf::AddDecoded(uint64_t decode_total_us, uint64_t decode_wait_us) {
  // One lock covers both timings and the count, so a line printed by another thread cannot show
  // the frame without its timings.
  velkor::MutexLock lock(mutex_);
  stages_[kDecode].Add(decode_total_us);
  stages_[kWait].Add(decode_wait_us);
  return ++decoded_;
}

uint64_t PipelinePerf::AddEncoded() {
  velkor::MutexLock lock(mutex_);
  return ++encoded_;
}

void PipelinePerf::AddTiming(Stage stage, uint64_t us) {
  // Checked before the array is indexed; kStageCount is the array's size, not a stage.
  if (stage < 0 || stage >= kStageCount) return;
  velkor::MutexLock lock(mutex_);
  stages_[stage].Add(us);
}

void PipelinePerf::StartInterval(Clock::time_point now) {
  velkor::MutexLock lock(mutex_);
  last_print_ = now;
}

void PipelinePerf::StoreSnapshot(const ResourceSnapshot& snapshot) {
  velkor::MutexLock lock(mutex_);
  snapshot_ = snapshot;
  snapshot_received_ = true;
}

bool PipelinePerf::MaybePrint(Clock::time_point now, std::string* line) {
  if (interval_ms_ <= 0) return false;
  velkor::MutexLock lock(mutex_);
  if (last_print_ == Clock::time_point{}) {
    last_print_ = now;
    return false;
  }
  if (now - last_print_ < std::chrono::milliseconds(interval_ms_)) return false;
  // The next interval runs from this call, not from the nominal end: with 1000 ms, a call at 1300
  // ms prints and the next line is due at 2300 ms.
  last_print_ = now;
  const std::string text = BuildLineLocked();
  velkor::LogMessage(velkor::Logger::kInfo, "APP") << text;
  if (line != nullptr) *line = text;
  for (PerfAccumulator& stage : stages_) stage.Clear();
  return true;
}

std::string PipelinePerf::BuildLineLocked() const {
  std::ostringstream out;
  out << "[PERF] frames cap/dec/enc=" << captured_ << "/" << decoded_ << "/" << encoded_
      << " | decode=" << FormatPerfAccumulator(stages_[kDecode])
      << " wait=" << FormatPerfAccumulator(stages_[kWait])
      << " process=" << FormatPerfAccumulator(stages_[kProcess])
      << " encode=" << FormatPerfAccumulator(stages_[kEncode])
      << " header=" << FormatPerfAccumulator(stages_[kHeader])
      << " rtsp_push=" << FormatPerfAccumulator(stages_[kRtspPush])
      << " e2e_submit=" << FormatPerfAccumulator(stages_[kE2eSubmit]);
  if (snapshot_received_) {
    out << " |";
    AppendLoad(out, "CPU", snapshot_.cpu_valid, snapshot_.cpu_percent);
    AppendLoad(out, "GPU", snapshot_.gpu_valid, snapshot_.gpu_percent);
    AppendLoad(out, "VPU", snapshot_.vpu_valid, snapshot_.vpu_percent);
    if (!snapshot_.gpu_source.empty()) out << " gpu_src=" << snapshot_.gpu_source;
    if (!snapshot_.vpu_source.empty()) out << " vpu_src=" << snapshot_.vpu_source;
  }
  out << "\n";
  return out.str();
}

uint64_t PipelinePerf::captured() const {
  velkor::MutexLock lock(mutex_);
  return captured_;
}

uint64_t PipelinePerf::decoded() const {
  velkor::MutexLock lock(mutex_);
  return decoded_;
}

uint64_t PipelinePerf::encoded() const {
  velkor::MutexLock lock(mutex_);
  return encoded_;
}

// Returns a copy, so the caller can read it without the lock; an out-of-range stage gives an empty
// accumulator.
PerfAccumulator PipelinePerf::timing(Stage stage) const {
  velkor::MutexLock lock(mutex_);
  return stage >= 0 && stage < kStageCount ? stages_[stage] : PerfAccumulator{};
}

}  // namespace brannik
