// The orchestrator of tesmora. main moves the parsed configuration in and calls Run() once:
// startup summary -> source -> model -> branches -> input loop -> shutdown, in that order.
//
// Threads: everything here runs on the main thread (input loop, decoding, every branch's
// rendering, encoding and publishing, dispatching) except HandleDispatchedFrame, which runs on
// the stream-branch workers and only reads its arguments, and AiInferLoop, the detection worker.
// The worker and the main thread share only the task queue (AiWorker), the detection cache
// (DetectionCache), the track copies (tracks_mutex_) and the atomic counters; no path holds two
// of their mutexes, and inference runs with none held. The application is neither copied nor moved.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ai/yolov8_engine.h"
#include "app/ai_worker.h"
#include "app/detection_cache.h"
#include "app/frame_dispatcher.h"
#include "app/stream_branch.h"
#include "common/app_config.h"
#include "common/media_types.h"
#include "common/thread_annotations.h"
#include "events/event_sink.h"
#include "events/object_tracker.h"
#include "http/http_server.h"
#include "http/web_status.h"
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

  // The detection worker. StartAiWorker starts it only when the ai role is enabled and a model is
  // loaded; StopAiWorker lets a busy worker finish its current task and drops the waiting ones.
  // EnqueueAiFrame (decoding thread) copies the picture and duplicates its descriptor, so the task
  // outlives the decoder's callback; the queue holds two tasks, oldest dropped. AiInferLoop is the
  // worker thread's body.
  using AiFrameTask = velkor::AiFrameTask;
  // The task for one frame, or null when its descriptor cannot be duplicated.
  static std::shared_ptr<AiFrameTask> MakeAiFrameTask(const brannik::DecodedFrame& frame);
  bool StartAiWorker();
  void StopAiWorker();
  bool EnqueueAiFrame(const brannik::DecodedFrame& frame);
  void AiInferLoop();

  // Replaces the engine's Infer in tests: the worker runs while one is set, as with a loaded model.
  using InferFunction =
      std::function<bool(const brannik::DecodedFrame&, DetectionFrame*, std::string* error)>;
  void SetInferFunctionForTesting(InferFunction infer);

  const Yolov8Engine& engine() const { return engine_; }
  uint64_t ai_success() const { return ai_success_.load(); }
  uint64_t ai_failures() const { return ai_failures_.load(); }
  uint64_t ai_drops() const { return ai_worker_.drops(); }
  size_t AiQueueSize() const;

  // Detection cache: results keyed by pts_ms, matched to frames within a tolerance derived
  // from --fps, evicted relative to the newest result.
  void CacheDetectionResult(const DetectionFrame& result);
  bool TryGetMatchedDetection(uint64_t pts_ms, DetectionFrame* out) const;
  uint64_t DetectionMatchToleranceMs() const;
  uint64_t DetectionCacheMaxAgeMs() const;
  size_t DetectionCacheSize() const;

  uint64_t dispatched_frames() const { return dispatched_frames_; }

  // Tracking and events, when --events-file, --mqtt-url or --overlay-tracks asks for them.
  // PrepareEvents (main thread, before the source) opens the sinks and refuses bad settings;
  // TrackDetections runs on the detection worker after each inference; FinishEvents (main
  // thread, after the worker is joined) ends the live tracks and closes the sinks.
  bool PrepareEvents();
  void TrackDetections(const DetectionFrame& result);
  void FinishEvents();
  // The confirmed tracks the latest result matched, predicted for the picture at `pts_ms` but
  // never further than two detection intervals past that result, labelled "<id> <label>"; false
  // before the tracker has seen a result.
  bool PredictTracks(uint64_t pts_ms, DetectionFrame* out) const;
  // Seconds since the epoch of a picture time (the monotonic clock's milliseconds).
  double FrameTime(uint64_t pts_ms) const {
    return epoch_offset_s_ + static_cast<double>(pts_ms) / 1000.0;
  }
  // Another consumer of the events (before Run); the application keeps it.
  void AddEventSink(std::shared_ptr<EventSink> sink);

  // The web interface (--http-port, app/web_interface.cc). StartWebInterface (main thread, after
  // the branches are prepared) shows every branch through a StreamTap and starts the server; a
  // server that cannot listen is a warning, the video goes on without it. PublishInputStatus
  // (main thread) tells it about the input; StopWebInterface ends it before the branches go.
  void StartWebInterface();
  void PublishInputStatus();
  void StopWebInterface();

 private:
  // The worker's handler: one inference, its result cached and tracked, logged.
  void InferOnWorker(const brannik::DecodedFrame& frame);
  // Detection runs when the ai role is on and a model is loaded (or a test inference is set).
  bool AiActive() const { return config_.enable_ai && (engine_.loaded() || infer_for_testing_); }
  bool RunInference(const brannik::DecodedFrame& frame, DetectionFrame* result, std::string* error);

  AppConfigV2 config_;
  std::unique_ptr<IInputSource> source_;
  // Configure/LoadModel on the main thread before the worker; Infer on the worker only.
  Yolov8Engine engine_;
  InferFunction infer_for_testing_;
  FrameDispatcher dispatcher_;
  std::vector<std::shared_ptr<StreamBranch>> branches_;
  std::vector<std::shared_ptr<BranchOutput>> outputs_;

  AiWorker ai_worker_;
  DetectionCache detections_;

  // Written by the main thread only, except ai_success_ (the worker only; atomic so that others may
  // read it while the worker runs) and ai_failures_ (both threads).
  uint64_t dispatched_frames_ = 0;
  std::atomic<uint64_t> ai_success_{0};
  std::atomic<uint64_t> ai_failures_{0};
  std::array<uint64_t, 3> branch_failures_{};  // failed ProcessFrame calls per role
  bool stop_run_ = false;  // a branch can never be published: the input loop ends, Run fails
  uint64_t match_hits_ = 0;
  uint64_t match_misses_ = 0;

  // Tracking and events. tracker_, events_ and reported_counts_ belong to the detection worker
  // while it runs and to the main thread before and after; the sinks themselves are set up
  // before the worker starts. tracks_mutex_ guards the copies the ai branch predicts from; no
  // path holds it with another mutex.
  bool TrackingActive() const { return !events_.empty() || config_.overlay_tracks; }
  ObjectTracker tracker_;
  EventFanout events_;
  std::map<std::string, int> reported_counts_;
  double epoch_offset_s_ = 0.0;  // wall-clock seconds minus monotonic seconds, taken once
  mutable Mutex tracks_mutex_;
  std::vector<TrackedObject> tracked_ GUARDED_BY(tracks_mutex_);
  int32_t tracked_width_ GUARDED_BY(tracks_mutex_) = 0;  // 0 before the first result
  int32_t tracked_height_ GUARDED_BY(tracks_mutex_) = 0;
  double tracked_lead_s_ GUARDED_BY(tracks_mutex_) = 0.0;  // how far past a result boxes go

  // The web interface: web_status_ is written by the threads named in its header; http_ belongs
  // to the main thread.
  std::shared_ptr<WebStatus> web_status_ = std::make_shared<WebStatus>();
  std::unique_ptr<HttpServer> http_;
};

}  // namespace velkor
