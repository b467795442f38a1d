// The orchestrator of tesmora. main moves the parsed configuration in and calls Run() once:
// startup summary -> source -> model -> branches -> input loop -> shutdown, in that order. The
// detection side (DetectionSide: worker, cache, tracker, events) and the web interface
// (WebInterface) are parts it owns and drives; the detection methods below stand for theirs.
//
// Threads: everything here runs on the main thread (input loop, decoding, every branch's
// rendering, encoding and publishing, dispatching) except HandleDispatchedFrame, which runs on
// the stream-branch workers and only reads its arguments, and AiInferLoop, the detection worker.
// The fields of the main thread are guarded by main_thread_, so that the compiler refuses a use
// from elsewhere. The application is neither copied nor moved.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ai/yolov8_engine.h"
#include "app/detection_side.h"
#include "app/frame_dispatcher.h"
#include "app/stream_branch.h"
#include "app/web_interface.h"
#include "common/app_config.h"
#include "common/media_types.h"
#include "common/service_notify.h"
#include "common/thread_annotations.h"
#include "output/no_signal_picture.h"
#include "source/input_source.h"

namespace velkor {

class BranchOutput;

// Where the service keeps its model (its state directory's model/): searched after ./model, so
// that tesmora run from any folder finds the model the board guide says to put there.
inline constexpr char kServiceModelDir[] = "/var/lib/tesmora/model";

// The first of model/yolov8n, s, m _rk3588.rknn found in `folders`, in that order; "" when none.
std::string FindDefaultModel(const std::vector<std::string>& folders);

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

  // The detection worker (the detection side's, DetectionSide). StartAiWorker starts it only
  // when the ai role is enabled and a model is loaded; StopAiWorker lets a busy worker finish its
  // current task and drops the waiting ones. EnqueueAiFrame (decoding thread) copies the picture
  // and duplicates its descriptor, so the task outlives the decoder's callback; the queue holds
  // two tasks, oldest dropped. AiInferLoop is the worker thread's body.
  using AiFrameTask = velkor::AiFrameTask;
  // The task for one frame, or null when its descriptor cannot be duplicated.
  static std::shared_ptr<AiFrameTask> MakeAiFrameTask(const brannik::DecodedFrame& frame);
  bool StartAiWorker() { return detection_.Start(); }
  void StopAiWorker() { detection_.Stop(); }
  bool EnqueueAiFrame(const brannik::DecodedFrame& frame) { return detection_.Enqueue(frame); }
  void AiInferLoop() { detection_.Serve(); }

  // Detection cache: results keyed by pts_ms, matched to frames within a tolerance derived
  // from --fps, evicted relative to the newest result.
  void CacheDetectionResult(const DetectionFrame& result) { detection_.CacheResult(result); }
  bool TryGetMatchedDetection(uint64_t pts_ms, DetectionFrame* out) const {
    return detection_.Match(pts_ms, out);
  }
  uint64_t DetectionMatchToleranceMs() const { return detection_.MatchToleranceMs(); }
  uint64_t DetectionCacheMaxAgeMs() const { return detection_.CacheMaxAgeMs(); }

  // The detection side itself: its counters, its test inference, its sinks.
  DetectionSide& detection() { return detection_; }

 private:
  // The service manager hears that the run is up (the first picture went out) and alive.
  void TellServiceManager();
  // A decoded picture of the input (stamped): kept for the fillers, then handled.
  void OnInputPicture(const brannik::DecodedFrame& frame);
  // The frame to every output; the ai branch draws the detections for its time when asked.
  void PublishToOutputs(const brannik::DecodedFrame& frame, bool with_detections);
  // One filler picture while the input is silent for `silent_ms`; `input_silent` when no
  // packets come either (the loop itself is alive then).
  void PublishFiller(int64_t silent_ms, uint64_t pts_ms, bool input_silent);
  // The input came back or was lost (its last picture at `at_ms`, MonotonicMs): the log, the
  // sinks.
  void SetInputUp(bool up, int64_t at_ms);

  AppConfigV2 config_;
  // The thread that constructed the application and runs it.
  ThreadChecker main_thread_;
  // Used by the input reader's thread alone while the reader runs.
  std::unique_ptr<IInputSource> source_ GUARDED_BY(main_thread_);
  SourceDescriptor source_descriptor_ GUARDED_BY(main_thread_);
  // Configure/LoadModel on the main thread before the worker; Infer on the worker only.
  Yolov8Engine engine_;
  FrameDispatcher dispatcher_;
  std::vector<std::shared_ptr<StreamBranch>> branches_ GUARDED_BY(main_thread_);
  std::vector<std::shared_ptr<BranchOutput>> outputs_ GUARDED_BY(main_thread_);

  uint64_t dispatched_frames_ GUARDED_BY(main_thread_) = 0;
  std::array<uint64_t, 3> branch_failures_ GUARDED_BY(main_thread_){};  // per role
  // A branch can never be published: the input loop ends, Run fails.
  bool stop_run_ GUARDED_BY(main_thread_) = false;
  // Ready once the first picture went out, alive at every picture after it.
  ServiceNotifier service_ GUARDED_BY(main_thread_);
  bool service_ready_ GUARDED_BY(main_thread_) = false;

  // The input's pictures and outages (compressed input).
  std::unique_ptr<NoSignalPicture> no_signal_ GUARDED_BY(main_thread_);
  int64_t last_picture_ms_ GUARDED_BY(main_thread_) = 0;
  bool input_up_known_ GUARDED_BY(main_thread_) = false;
  bool input_up_ GUARDED_BY(main_thread_) = false;
  int64_t input_down_at_ms_ GUARDED_BY(main_thread_) = 0;

  // The web interface before the detection side, which reports to its status.
  WebInterface web_;
  DetectionSide detection_;
};

}  // namespace velkor
