// The detection side of a run: the detection worker and its queue (AiWorker), the results waiting
// for their pictures (DetectionCache), the tracker, the event sinks it feeds, and the predicted
// tracks that --overlay-tracks draws. The application hands it every decoded picture and asks it
// what the ai branch draws; everything else flows one way from here: worker -> inference ->
// cache, tracker -> sinks, and the tracks' copy for the overlay.
//
// Lifecycle: construct -> Prepare (opens the sinks, refuses bad settings) -> AddSink for other
// consumers -> Start -> Offer / DetectionsFor per picture -> Stop -> Finish (the end events, the
// sinks closed). The engine is loaded, or not, by its owner before Start.
//
// Threads: the owner's thread (the decoding thread, which is the main thread) calls everything
// but Serve, which is the worker's body; the worker runs the inference with no lock held and
// then caches, tracks and publishes. The two share only the worker's queue, the cache, the
// tracks' copy (tracks_mutex_) and the atomic counters; no path holds two of their mutexes.
#pragma once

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
#include "app/event_snapshots.h"
#include "common/app_config.h"
#include "common/media_types.h"
#include "common/thread_annotations.h"
#include "events/event_sink.h"
#include "events/json_lines_sink.h"
#include "events/mqtt_publisher.h"
#include "events/object_tracker.h"
#include "events/snapshot_store.h"
#include "events/zone_counter.h"
#include "http/web_status.h"
#include "output/detection_overlay.h"

namespace velkor {

class DetectionSide {
 public:
  // Stands in for the engine's Infer in tests: the worker runs while one is set.
  using InferFunction =
      std::function<bool(const brannik::DecodedFrame&, DetectionFrame*, std::string* error)>;

  // `engine` and `config` outlive the detection side; `status` counts inferences and matches for
  // the web interface.
  DetectionSide(const AppConfigV2& config, Yolov8Engine* engine, std::shared_ptr<WebStatus> status);
  ~DetectionSide() { Stop(); }
  DetectionSide(const DetectionSide&) = delete;
  DetectionSide& operator=(const DetectionSide&) = delete;

  // Opens the event file and the MQTT publisher that the settings ask for, and the store of event
  // pictures (its directory checked); false (logged) on a setting or a sink that cannot be used.
  // Before the source is opened.
  bool Prepare();
  // Another consumer of the events, before Start; kept for the run.
  void AddSink(std::shared_ptr<EventSink> sink);
  void SetInferFunctionForTesting(InferFunction infer);

  // Detection runs when the ai role is on and a model is loaded (or a test inference is set).
  bool Active() const {
    return config_.enable_ai && (engine_->loaded() || infer_for_testing_ != nullptr);
  }
  // Starts the worker when detection is active; true otherwise too.
  bool Start();
  // Lets a busy worker finish its task and drops the waiting ones; no task is taken after it.
  void Stop();
  // One decoded picture, on the decoding thread: queued for the worker when detection is active;
  // a picture that cannot be queued is counted as a failure and logged (thinned).
  void Offer(const brannik::DecodedFrame& frame);
  // What the ai branch draws on the picture at `pts_ms`: the cached result that matches it
  // (counted as a hit or a miss, a miss logged thinned) or, with --overlay-tracks, the tracks
  // the latest result matched, predicted for that time. False when there is nothing to draw.
  bool DetectionsFor(uint64_t pts_ms, DetectionFrame* out);
  // The zones and lines of the settings, and their counts as the latest result left them (the
  // ai branch draws both); any thread.
  const std::vector<ZoneShape>& Zones() const { return zones_.zones(); }
  const std::vector<ZoneShape>& Lines() const { return zones_.lines(); }
  ZoneCounts ZoneCountsNow() const;
  // What the ai stream draws of them: each zone with its name and the objects in it, each line
  // with its name and its totals in and out (all labels together). False without zones and
  // lines.
  bool OverlayShapesNow(OverlayShapes* out) const;
  // The hit rate so far, one INFO line.
  void LogMatchSummary() const;
  // The input came back or was lost (the video loop's thread): every sink hears of it.
  void InputState(bool up, double time) { events_.OnInputState(up, time); }
  // After Stop: the live tracks end, the last counts go out, the sinks close.
  void Finish();

  // The pieces the application's own names stand for.
  bool Enqueue(const brannik::DecodedFrame& frame) { return worker_.Enqueue(frame); }
  void Serve() { worker_.Serve(); }
  void CacheResult(const DetectionFrame& result) { cache_.Add(result); }
  bool Match(uint64_t pts_ms, DetectionFrame* out) const { return cache_.Match(pts_ms, out); }
  uint64_t MatchToleranceMs() const { return cache_.MatchToleranceMs(); }
  uint64_t CacheMaxAgeMs() const { return cache_.MaxAgeMs(); }

  uint64_t ai_success() const { return ai_success_.load(); }
  uint64_t ai_failures() const { return ai_failures_.load(); }
  uint64_t ai_drops() const { return worker_.drops(); }
  size_t QueueSize() const { return worker_.QueueSize(); }
  size_t CacheSize() const { return cache_.Size(); }
  // The pictures of the events (set by Prepare; null before).
  const std::shared_ptr<SnapshotStore>& snapshot_store() const { return snapshot_store_; }
  // Seconds since the epoch of a picture time (the monotonic clock's milliseconds).
  double FrameTime(uint64_t pts_ms) const {
    return epoch_offset_s_ + static_cast<double>(pts_ms) / 1000.0;
  }

 private:
  // The worker's handler: one inference, its result cached, counted, tracked and logged.
  void InferOnWorker(const brannik::DecodedFrame& frame);
  bool RunInference(const brannik::DecodedFrame& frame, DetectionFrame* result, std::string* error);
  bool TrackingActive() const {
    return !events_.empty() || config_.overlay_tracks || !zones_.empty();
  }
  // On the worker, after each inference: tracks updated, their zones and crossings found, their
  // pictures of their events taken, the events and changed counts sent, the copy for
  // --overlay-tracks replaced.
  void Track(const brannik::DecodedFrame& frame, const DetectionFrame& result);
  // The tracker's events and the crossings, with their zones and the run's id, to every sink;
  // then the zone counts when they changed.
  // `frame` (null at the end of the run) is the picture the events' pictures are taken from.
  void Publish(std::vector<TrackEvent>* events, const std::vector<LineCrossing>& crossings,
               double time, const brannik::DecodedFrame* frame, int32_t width, int32_t height);
  // The confirmed tracks' places for the zone counter, in the zones' pixels (the input picture
  // as --camera-width and --camera-height give it) from a result's of `width` x `height`.
  std::vector<ZoneObservation> Places(double time, int32_t width, int32_t height) const;
  // The confirmed tracks the latest result matched, predicted for the picture at `pts_ms` but
  // never further than two detection intervals past that result, labelled "<id> <label>"; false
  // before the tracker has seen a result.
  bool PredictTracks(uint64_t pts_ms, DetectionFrame* out) const;

  const AppConfigV2& config_;
  // Loaded on the owner's thread before Start; Infer on the worker only.
  Yolov8Engine* const engine_;
  const std::shared_ptr<WebStatus> status_;
  InferFunction infer_for_testing_;

  AiWorker worker_;
  DetectionCache cache_;

  // ai_success_ is written by the worker, ai_failures_ by both threads; the match counts by the
  // decoding thread only.
  std::atomic<uint64_t> ai_success_{0};
  std::atomic<uint64_t> ai_failures_{0};
  uint64_t match_hits_ = 0;
  uint64_t match_misses_ = 0;

  // tracker_, events_, reported_counts_, zones_ and reported_zone_counts_ belong to the worker while it runs and to the owner's
  // thread before and after; the sinks are all added before the worker starts.
  ObjectTracker tracker_;
  EventFanout events_;
  std::map<std::string, int> reported_counts_;
  ZoneCounter zones_;
  ZoneCounts reported_zone_counts_;
  const uint64_t run_id_;  // the run's start, microseconds since the epoch: events' ids add it
  // The event pictures: taken on the worker (as tracker_), read by the HTTP threads.
  std::shared_ptr<SnapshotStore> snapshot_store_;
  std::unique_ptr<EventSnapshots> snapshots_;
  // The two sinks of the settings, for their health on the web interface (set by Prepare).
  std::shared_ptr<JsonLinesSink> events_file_;
  std::shared_ptr<MqttPublisher> mqtt_;
  double epoch_offset_s_ = 0.0;  // wall-clock seconds minus monotonic seconds, taken once

  // The copy the ai branch predicts from; no path holds tracks_mutex_ with another mutex.
  mutable Mutex tracks_mutex_;
  std::vector<TrackedObject> tracked_ GUARDED_BY(tracks_mutex_);
  int32_t tracked_width_ GUARDED_BY(tracks_mutex_) = 0;  // 0 before the first result
  int32_t tracked_height_ GUARDED_BY(tracks_mutex_) = 0;
  double tracked_lead_s_ GUARDED_BY(tracks_mutex_) = 0.0;   // how far past a result boxes go
  ZoneCounts drawn_zone_counts_ GUARDED_BY(tracks_mutex_);  // what the ai stream writes
};

}  // namespace velkor
