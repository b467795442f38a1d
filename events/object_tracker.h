// ObjectTracker gives every object the detector finds an id that it keeps across pictures, and
// tells when an object appears, changes and leaves, as TrackEvents.
//
// Each track holds a constant-velocity Kalman filter over its box (centre, width, height, each
// with its rate of change). A detection result is matched to the live tracks of the same label by
// the overlap (IoU) of each detection with the track's box predicted for the result's time,
// highest overlap first; an unmatched detection starts a track, and a track left unmatched for
// longer than the end time (the setting, and at least two detection intervals) ends. A track is
// confirmed, and reported "new", once it has been seen in `confirm_hits` results, so that a single
// stray detection makes no event. Ids count from 1 within a tracker and are never reused.
//
// Times are seconds since the epoch (the picture's time); boxes are in the analysed picture's
// pixels. Threading: one thread (the detection worker); ConfirmedTracks returns copies that other
// threads may predict from.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/media_types.h"
#include "events/track_event.h"

namespace velkor {

struct TrackerSettings {
  double end_after_s = 1.0;        // unmatched this long: the track ends (at least two intervals)
  double match_iou = 0.2;          // least overlap of a detection with a track's predicted box
  int confirm_hits = 2;            // detections that make a track confirmed ("new")
  double update_interval_s = 1.0;  // at most one "update" per track in this time
  double update_moved_iou = 0.8;   // "update" when the box overlaps its last reported one less
};

// One coordinate of a box under a constant-velocity model: position and rate, with their
// covariance. Units are pixels and pixels per second.
struct KalmanAxis {
  double position = 0.0;
  double rate = 0.0;
  double p00 = 0.0, p01 = 0.0, p11 = 0.0;

  void Init(double measured, double measurement_var, double rate_var);
  void Predict(double dt, double process_noise);
  void Correct(double measured, double measurement_var);
  double At(double dt) const { return position + rate * dt; }
};

// A live track as its filter last saw it; BoxAt extrapolates it to another time.
struct TrackedObject {
  uint64_t id = 0;
  std::string label;
  int32_t class_id = 0;
  float score = 0.0f;
  double time = 0.0;       // the filter's time
  double last_seen = 0.0;  // time of the last matched detection
  KalmanAxis axes[4];      // centre x, centre y, width, height

  TrackBox BoxAt(double time_s) const;
};

class ObjectTracker {
 public:
  explicit ObjectTracker(TrackerSettings settings = TrackerSettings());

  // One detection result for the picture at `frame_time`; the events it causes are appended to
  // `events` in the order new/update for matched tracks, new tracks, then ends.
  void Update(const std::vector<DetectionBox>& detections, double frame_time,
              std::vector<TrackEvent>* events);
  // Ends every live track at `time` (a clean stop): an "end" event for each confirmed one.
  void EndAll(double time, std::vector<TrackEvent>* events);

  // The confirmed live tracks.
  std::vector<TrackedObject> ConfirmedTracks() const;
  // The number of confirmed live tracks per label (labels without one are absent).
  std::map<std::string, int> LiveCounts() const;
  // Unmatched this long, a track ends: the setting, or two detection intervals when longer.
  double EndAfter() const;
  // The smoothed time between results, seconds; 0 before the second result.
  double interval() const { return interval_; }
  size_t live_tracks() const { return tracks_.size(); }

 private:
  struct Track {
    TrackedObject object;
    float top_score = 0.0f;
    int hits = 0;
    bool confirmed = false;
    double start_time = 0.0;
    double reported_time = 0.0;  // of the last "new" or "update"
    TrackBox reported_box;
    float reported_top_score = 0.0f;
  };
  TrackEvent MakeEvent(TrackEventType type, const Track& track, double frame_time) const;

  TrackerSettings settings_;
  std::vector<Track> tracks_;
  uint64_t next_id_ = 1;
  double last_update_ = 0.0;  // time of the previous result, 0 before the first
  double interval_ = 0.0;     // smoothed time between results
};

}  // namespace velkor
