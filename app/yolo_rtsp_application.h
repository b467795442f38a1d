// The orchestrator of tesmora. main moves the parsed configuration in and calls Run() once:
// startup summary -> source -> model -> branches -> input loop -> shutdown, in that order.
//
// Threads: everything here runs on the main thread (input loop, decoding, every branch's
// rendering, encoding and publishing, dispatching) except HandleDispatchedFrame, which runs on
// the stream-branch workers and only reads its arguments. The detection cache has its own mutex.
// The application is neither copied nor moved.
#pragma once

#include <array>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/frame_dispatcher.h"
#include "app/stream_branch.h"
#include "common/app_config.h"
#include "common/media_types.h"
#include "source/input_source.h"

namespace velkor {

class BranchOutput;

class YoloRtspApplication {
 public:
  explicit YoloRtspApplication(AppConfigV2 config);
  ~YoloRtspApplication();
  YoloRtspApplication(const YoloRtspApplication&) = delete;
  YoloRtspApplication& operator=(const YoloRtspApplication&) = delete;

  // The whole program; true on a normal end (frame limit reached).
  bool Run();

  bool PrintStartupSummary() const;
  bool PrepareSource();
  bool PrepareModel();
  std::string ResolveModelPath() const;
  std::vector<StreamProfile> BuildStreamProfiles() const;
  bool PrepareBranches();
  bool RunCompatibilityBaseline();
  bool RunCompressedInputPipeline();
  brannik::AppConfig MakeLegacyConfig() const;

  // The per-frame handler of both run modes, on the decoding thread.
  void OnCompatibilityDecodedFrame(const brannik::DecodedFrame& frame);
  UnifiedFrame ConvertDecodedFrame(const brannik::DecodedFrame& frame) const;
  // Installed on every StreamBranch; runs on its worker and only traces.
  void HandleDispatchedFrame(const UnifiedFrame& frame, const StreamProfile& profile);

  // Detection cache: results keyed by pts_ms, matched to frames within a tolerance derived
  // from --fps, evicted relative to the newest result.
  void CacheDetectionResult(const DetectionFrame& result);
  bool TryGetMatchedDetection(uint64_t pts_ms, DetectionFrame* out) const;
  uint64_t DetectionMatchToleranceMs() const;
  uint64_t DetectionCacheMaxAgeMs() const;
  size_t DetectionCacheSize() const;

  uint64_t dispatched_frames() const { return dispatched_frames_; }

 private:
  void CleanupDetectionCacheLocked(uint64_t pts_ms);
  bool ModelLoaded() const { return false; }  // no detection engine in this build yet

  AppConfigV2 config_;
  std::unique_ptr<IInputSource> source_;
  FrameDispatcher dispatcher_;
  std::vector<std::shared_ptr<StreamBranch>> branches_;
  std::vector<std::shared_ptr<BranchOutput>> outputs_;

  mutable std::mutex cache_mutex_;
  std::unordered_map<uint64_t, DetectionFrame> detection_cache_;  // guarded by cache_mutex_

  // Written by the main thread only.
  uint64_t dispatched_frames_ = 0;
  std::array<uint64_t, 3> branch_failures_{};  // failed ProcessFrame calls per role
  bool stop_run_ = false;  // a branch can never be published: the input loop ends, Run fails
  uint64_t match_hits_ = 0;
  uint64_t match_misses_ = 0;
};

}  // namespace velkor
