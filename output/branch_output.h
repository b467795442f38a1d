// BranchOutput turns decoded pictures into one published H.264 RTSP stream (the main, sub or ai
// output): per picture it prepares the encoder's input picture (2D-engine scale and convert, or
// a plain copy once the engine has failed), blends the on-screen clock, draws detections on the
// ai branch, encodes and pushes the access unit to its own RTSP media.
//
// Lifecycle: constructed idle (nothing opened). The first ProcessFrame opens the encoder and
// publishes the media at the branch's output size; a failed opening is retried on the next
// frame, except a failure of the very first opening, which failed_for_good() reports (the
// settings can never work). Stop returns to the idle state (the destructor calls it); the
// performance counters survive Stop. Publishing itself (encoder, media, header, software switch)
// is an EncodedStream. Threading: no locks; every call, for every branch of the process, comes
// from the one thread that delivers decoded frames, the one that constructed the branch (the
// compiler holds the encoder's stream to it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/app_config.h"
#include "common/media_types.h"
#include "common/perf_accumulator.h"
#include "common/thread_annotations.h"
#include "output/detection_overlay.h"
#include "output/encoded_stream.h"
#include "output/stream_tap.h"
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
  // `shapes`, when given, are the zones and lines drawn under the detections on a branch that
  // draws detections, whether or not a result came for this picture.
  bool ProcessFrame(const brannik::DecodedFrame& frame, const DetectionFrame* detections,
                    const OverlayShapes* shapes = nullptr);
  // Frame rate the encoder and the media are opened with (the configured --fps until set);
  // takes effect at the next opening.
  void SetFrameRate(int fps) {
    if (fps > 0) config_.fps = fps;
  }
  // Stops publishing, closes the encoder, forgets the fallback switch, geometry, OSD clock,
  // measured frame rate, OSD images and label cache.
  void Stop();

  // Shows the stream to watchers outside the video thread: every picture is counted there, and
  // the published picture is copied there while someone asks for it. Set before the first frame.
  void SetTap(std::shared_ptr<StreamTap> tap) { tap_ = std::move(tap); }

  const StreamProfile& profile() const { return profile_; }
  bool ready() const {
    DCHECK_RUN_ON(&video_thread_);
    return stream_.ready();
  }
  bool software_fallback() const {
    DCHECK_RUN_ON(&video_thread_);
    return stream_.software_fallback();
  }
  // True when the branch's first opening (encoder and media at the configured settings) failed:
  // the settings can never work, so the caller ends the run instead of failing every picture.
  bool failed_for_good() const { return failed_for_good_; }
  bool header_sent() const {
    DCHECK_RUN_ON(&video_thread_);
    return stream_.header_sent();
  }
  int32_t output_width() const { return output_width_; }
  int32_t output_height() const { return output_height_; }
  const FrameTransformInfo& transform() const { return transform_; }
  double measured_fps() const { return measured_fps_; }
  uint64_t last_process_us() const { return last_process_us_; }
  uint64_t last_encode_us() const { return last_encode_us_; }
  size_t label_cache_size() const { return overlay_.label_cache_size(); }
  std::string RtspUrl() const {
    DCHECK_RUN_ON(&video_thread_);
    return stream_.RtspUrl();
  }

 private:
  bool EnsureReady(int width, int height) RUN_ON(video_thread_);
  brannik::AppConfig MakeStreamConfig() const;
  // The branch's part of the switch to software (EncodedStream::Prepare): reopened at the
  // decoded size, the switch logged.
  bool ActivateSoftwareFallback(int width, int height) RUN_ON(video_thread_);
  bool BlendWatermarkOnCurrentFrame(const brannik::WatermarkImage& image) RUN_ON(video_thread_);
  const brannik::WatermarkImage& BuildTimeWatermark(uint64_t pts_ms);
  const brannik::WatermarkImage& BuildAiPerfWatermark(uint64_t pts_ms);
  double CurrentAiOsdFps() const;
  bool DrawDetectionOverlayOnCurrentFrame(const DetectionFrame& detections) RUN_ON(video_thread_);
  void MaybePrintPerfSummary(uint64_t queue_depth, uint64_t dropped) RUN_ON(video_thread_);
  const char* role() const { return StreamRoleText(profile_.role); }

  StreamProfile profile_;
  AppConfigV2 config_;
  // The failure lines of opening and of the software copy, in this branch's words.
  const brannik::EncodedStream::FailureTexts failure_texts_;
  // The thread that delivers decoded frames (the one that constructed the branch).
  ThreadChecker video_thread_;
  // Encoder, engine step, media, header and software switch. Its picture is the one being built.
  brannik::EncodedStream stream_ GUARDED_BY(video_thread_);
  brannik::BranchOsd osd_;    // text renderer, OSD clock, cached clock and AI images
  DetectionOverlay overlay_;  // label cache; draws with osd_'s renderer

  bool opened_once_ = false;  // survives Stop
  bool failed_for_good_ = false;
  FrameTransformInfo transform_;
  int32_t output_width_ = 0;
  int32_t output_height_ = 0;
  uint64_t last_process_us_ = 0;
  uint64_t last_encode_us_ = 0;

  brannik::PerfAccumulator process_, encode_, push_, end_to_end_;
  double measured_fps_ = 0.0;
  int64_t last_summary_ns_ = 0;  // monotonic; 0: no window started yet
  int64_t window_start_ns_ = 0;
  uint64_t push_failures_ = 0;      // pictures the media refused (their log line is thinned)
  std::shared_ptr<StreamTap> tap_;  // null: nobody watches from outside
  int64_t clients_checked_ms_ = 0;  // when the tap last got the client count (monotonic)
};

}  // namespace velkor
