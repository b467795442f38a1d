// BranchOutput turns decoded pictures into one published H.264 RTSP stream (the main, sub or ai
// output): per picture it prepares the encoder's input picture (2D-engine scale and convert, or
// a plain copy once the engine has failed), blends the on-screen clock, draws detections on the
// ai branch, encodes and pushes the access unit to its own RTSP media.
//
// Lifecycle: constructed idle (nothing opened). The first ProcessFrame opens the encoder and
// publishes the media at the branch's output size; a failed opening is retried on the next
// frame, except a failure of the very first opening, which failed_for_good() reports (the
// settings can never work). Stop returns to the idle state (the destructor calls it); the
// performance counters survive Stop. Threading: no locks; every call, for every branch of the process, comes from the
// one thread that delivers decoded frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/mpp_encoder.h"
#include "common/app_config.h"
#include "common/media_types.h"
#include "output/detection_overlay.h"
#include "output/rga_processor.h"
#include "output/rtsp_server.h"
#include "output/watermark_renderer.h"

namespace velkor {

class BranchOutput {
 public:
  BranchOutput(StreamProfile profile, const AppConfigV2& config);
  ~BranchOutput();
  BranchOutput(const BranchOutput&) = delete;
  BranchOutput& operator=(const BranchOutput&) = delete;

  // Produces and publishes one picture. `detections` (may be null) is drawn on a branch that
  // draws detections. False when the frame has no size or a step failed (logged by that step);
  // the next frame is processed normally.
  bool ProcessFrame(const brannik::DecodedFrame& frame, const DetectionFrame* detections);
  // Frame rate the encoder and the media are opened with (the configured --fps until set);
  // takes effect at the next opening.
  void SetFrameRate(int fps) {
    if (fps > 0) config_.fps = fps;
  }
  // Stops publishing, closes the encoder, forgets the fallback switch, geometry, OSD clock,
  // measured frame rate, OSD images and label cache.
  void Stop();

  const StreamProfile& profile() const { return profile_; }
  bool ready() const { return ready_; }
  bool software_fallback() const { return fallback_.active(); }
  // True when the branch's first opening (encoder and media at the configured settings) failed:
  // the settings can never work, so the caller ends the run instead of failing every picture.
  bool failed_for_good() const { return failed_for_good_; }
  bool header_sent() const { return header_sent_; }
  int32_t output_width() const { return output_width_; }
  int32_t output_height() const { return output_height_; }
  const FrameTransformInfo& transform() const { return transform_; }
  double measured_fps() const { return measured_fps_; }
  uint64_t last_process_us() const { return last_process_us_; }
  uint64_t last_encode_us() const { return last_encode_us_; }
  size_t label_cache_size() const { return overlay_.label_cache_size(); }
  std::string RtspUrl() const { return rtsp_.RtspUrl(); }

 private:
  // Count, sum and maximum of one timing since the last summary line.
  struct WindowStat {
    uint64_t count = 0;
    uint64_t sum_us = 0;
    uint64_t max_us = 0;
    void Add(uint64_t us);
    std::string Text() const;  // "avg=Nus max=Mus" or "avg=N/A max=N/A"
  };
  using SteadyTime = std::chrono::steady_clock::time_point;

  bool EnsureReady(int width, int height);
  brannik::AppConfig MakeStreamConfig() const;
  bool PrepareFrameWithoutRga(const brannik::DecodedFrame& frame);
  bool ActivateSoftwareFallback(const brannik::DecodedFrame& frame);
  bool BlendWatermarkOnCurrentFrame(const brannik::WatermarkImage& image);
  const brannik::WatermarkImage& BuildTimeWatermark(uint64_t pts_ms);
  const brannik::WatermarkImage& BuildAiPerfWatermark(uint64_t pts_ms);
  double CurrentAiOsdFps() const;
  bool DrawDetectionOverlayOnCurrentFrame(const DetectionFrame& detections);
  void MaybePrintPerfSummary(uint64_t queue_depth, uint64_t dropped);
  static uint64_t ToMicroseconds(std::chrono::steady_clock::duration duration);
  brannik::EncoderPicture CurrentPicture() const;
  const char* role() const { return StreamRoleText(profile_.role); }

  StreamProfile profile_;
  AppConfigV2 config_;
  brannik::MppEncoder encoder_;
  brannik::RgaProcessor rga_;
  brannik::BranchOsd osd_;  // text renderer, OSD clock, cached clock and AI images
  DetectionOverlay overlay_;  // label cache; draws with osd_'s renderer
  brannik::RtspServer rtsp_;

  bool header_sent_ = false;
  bool ready_ = false;
  bool opened_once_ = false;     // survives Stop
  bool failed_for_good_ = false;
  brannik::SoftwareFallback fallback_;
  FrameTransformInfo transform_;
  int32_t output_width_ = 0;
  int32_t output_height_ = 0;
  uint64_t last_process_us_ = 0;
  uint64_t last_encode_us_ = 0;
  std::vector<uint8_t> packet_;  // reused for every encoded picture

  WindowStat process_, encode_, push_, end_to_end_;
  double measured_fps_ = 0.0;
  SteadyTime last_summary_{};  // epoch value: no window started yet
  SteadyTime window_start_{};
  uint64_t dropped_frames_ = 0;  // reported only; nothing here drops frames
  uint64_t push_failures_ = 0;   // pictures the media refused (their log line is thinned)
};

}  // namespace velkor
