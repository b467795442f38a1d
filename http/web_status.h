// WebStatus is what the web interface reports about a run: the input, the published streams
// (their StreamTaps), detection and the start time. The pipeline's threads write it, the HTTP
// threads read it.
//
// Threads: SetInput and AddMatch come from the thread that delivers decoded frames,
// AddInference and SetLiveTracks from the detection worker, NotePicture from the decoding thread,
// SetModel, AddStream, SetEventSinkHealth and SetEventSnapshots before the HTTP server starts;
// any thread reads. mutex_ guards the input record, the model, the per-label counts, the live
// tracks and the zone counts; the other
// counters are atomics. Streams are added before the server starts, then only read.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/media_types.h"
#include "common/thread_annotations.h"
#include "events/snapshot_store.h"
#include "events/track_event.h"
#include "output/stream_tap.h"

namespace velkor {

struct InputStatus {
  std::string source;    // "v4l2", "rtsp" or "localvideo"
  std::string location;  // device, file or address (the password masked)
  std::string codec;     // "H264", "H265", "MJPEG"
  int32_t width = 0;
  int32_t height = 0;
  double fps = 0.0;
  uint64_t reconnects = 0;
};

// Upper bounds, in seconds, of the inference time histogram's buckets (+Inf follows).
constexpr std::array<double, 10> kInferenceBuckets = {0.005, 0.01, 0.02, 0.05, 0.1,
                                                      0.2,   0.5,  1.0,  2.0,  5.0};

// The event sinks as the metrics show them; `mqtt` false when no broker is configured.
struct EventSinkHealth {
  bool mqtt = false;
  bool mqtt_connected = false;
  uint64_t mqtt_dropped = 0;  // events dropped from the publisher's queue
  bool file = false;
  uint64_t file_dropped = 0;  // lines the events file could not take
};

// A stream of pictures counts as up while the last picture is at most this old: a few frame
// times of a slow camera (5 fps) and well under a reconnect.
constexpr int64_t kInputUpMs = 2000;

struct DetectionStatus {
  std::string model;  // empty: no model loaded
  uint64_t inferences = 0;
  uint64_t inference_us = 0;  // sum over all inferences
  std::array<uint64_t, kInferenceBuckets.size()>
      buckets{};  // cumulative counts, as Prometheus has them
  uint64_t detections = 0;
  std::map<std::string, uint64_t> detections_by_label;
  uint64_t match_hits = 0;
  uint64_t match_misses = 0;
};

class WebStatus {
 public:
  WebStatus();
  WebStatus(const WebStatus&) = delete;
  WebStatus& operator=(const WebStatus&) = delete;

  void AddStream(std::shared_ptr<StreamTap> tap) { streams_.push_back(std::move(tap)); }
  const std::vector<std::shared_ptr<StreamTap>>& streams() const { return streams_; }
  // The enabled stream named `name`, or null.
  std::shared_ptr<StreamTap> FindStream(const std::string& name) const;

  void SetInput(const InputStatus& input);
  InputStatus Input() const;

  void SetModel(const std::string& model);
  // One finished inference: `infer_us` for preprocessing and the run, and its boxes.
  void AddInference(uint64_t infer_us, const std::vector<DetectionBox>& boxes);
  // One ai picture that found (or did not find) a detection result for its time.
  void AddMatch(bool hit) {
    (hit ? match_hits_ : match_misses_).fetch_add(1, std::memory_order_relaxed);
  }
  DetectionStatus Detection() const;

  // One decoded picture arrived (the decoding thread).
  void NotePicture() {
    last_picture_ms_.store(MonotonicMs(), std::memory_order_relaxed);
    last_picture_wall_ms_.store(WallClockMs(), std::memory_order_relaxed);
  }
  // Whether a picture arrived in the last kInputUpMs.
  bool InputUp() const;
  // While the input is down, since when (seconds since the epoch): its last picture, or the
  // start of the run when none came; negative while it is up.
  double InputDownSince() const;

  // The confirmed live tracks per label (the detection worker, after each result).
  void SetLiveTracks(const std::map<std::string, int>& counts);
  std::map<std::string, int> LiveTracks() const;
  // The zones' objects and the lines' crossings per label (the detection worker, when they
  // change); empty without --zone and --line.
  void SetZoneCounts(const ZoneCounts& counts);
  ZoneCounts Zones() const;

  // Where the sinks' health is read; set before the HTTP server starts, then only called (from
  // the HTTP threads: the function must be safe on any thread).
  void SetEventSinkHealth(std::function<EventSinkHealth()> health) {
    event_health_ = std::move(health);
  }
  EventSinkHealth EventSinks() const { return event_health_ ? event_health_() : EventSinkHealth{}; }

  // The event pictures, for /api/events/<id>/snapshot.jpg; set before the HTTP server starts,
  // null when there are none.
  void SetEventSnapshots(std::shared_ptr<const SnapshotStore> store) {
    event_snapshots_ = std::move(store);
  }
  const std::shared_ptr<const SnapshotStore>& EventSnapshots() const { return event_snapshots_; }

  double UptimeSeconds() const;

 private:
  const int64_t start_ms_;
  std::vector<std::shared_ptr<StreamTap>> streams_;
  std::atomic<uint64_t> match_hits_{0};
  std::atomic<uint64_t> match_misses_{0};
  std::atomic<int64_t> last_picture_ms_{-1};  // MonotonicMs of the latest picture, -1: none yet
  std::atomic<int64_t> last_picture_wall_ms_{-1};  // its WallClockMs
  const int64_t start_wall_ms_;
  std::function<EventSinkHealth()> event_health_;
  std::shared_ptr<const SnapshotStore> event_snapshots_;

  mutable Mutex mutex_;
  InputStatus input_ GUARDED_BY(mutex_);
  DetectionStatus detection_ GUARDED_BY(mutex_);  // its match counts are filled in on reading
  std::map<std::string, int> live_tracks_ GUARDED_BY(mutex_);
  ZoneCounts zone_counts_ GUARDED_BY(mutex_);
};

}  // namespace velkor
