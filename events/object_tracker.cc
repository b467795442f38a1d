/*
 * Turns each detection result into track events by predicting, pairing, correcting and ageing a
 * list of tracks held between calls. Update carries every track's filters to the picture's time,
 * corrects those paired with a detection, drops tracks unseen too long and starts new ones from
 * the detections left over. The pairing and event code read boxes through BoxAt, so the filter
 * state is the one source of position. Results should come in time order, since a filter is never
 * moved backwards. EndAll closes the events still open when the input stops.
 */
#include "events/object_tracker.h"

#include <algorithm>
#include <tuple>

namespace velkor {
namespace {

// Filter tuning, in pixels and seconds: detections are accurate to a few pixels, objects change
// speed smoothly, and a new track's speed is unknown until its second detection.
constexpr double kMeasurementVar = 16.0;      // (4 px)^2
constexpr double kInitialRateVar = 250000.0;  // (500 px/s)^2
constexpr double kPositionNoise = 5000.0;     // acceleration noise of the centre, px^2/s^3
constexpr double kSizeNoise = 500.0;          // sizes change more slowly than places
// Weight of the newest gap in the smoothed detection interval.
constexpr double kIntervalWeight = 0.2;

TrackBox BoxFromDetection(const DetectionBox& d) {
  return {static_cast<double>(d.x), static_cast<double>(d.y), static_cast<double>(d.x) + d.width,
          static_cast<double>(d.y) + d.height};
}

}  // namespace

// The rate starts at 0 with a large variance, so the first correction sets it almost entirely from
// the data. With dt 0.5 s and a detection 10 px further on, the rate becomes about 20 px/s.
void KalmanAxis::Init(double measured, double measurement_var, double rate_var) {
  position = measured;
  rate = 0.0;
  p00 = measurement_var;
  p01 = 0.0;
  p11 = rate_var;
}

void KalmanAxis::Predict(double dt, double process_noise) {
  // A repeated or earlier time leaves the filter as it is; growing the covariance with a negative
  // dt would make it meaningless.
  if (dt <= 0.0) return;
  position += rate * dt;
  // P = F P F' + Q with F = [1 dt; 0 1] and the white-acceleration Q.
  p00 += dt * (2.0 * p01 + dt * p11) + process_noise * dt * dt * dt / 3.0;
  // The order matters: p00 needs the old p01 and p11, and p01 the old p11, so p11 is updated last.
  p01 += dt * p11 + process_noise * dt * dt / 2.0;
  p11 += process_noise * dt;
}

// Blends prediction and measurement by their variances: p00 equal to the measurement variance
// moves the position halfway. The rate is corrected through p01, though only positions are
// measured.
void KalmanAxis::Correct(double measured, double measurement_var) {
  const double s = p00 + measurement_var;
  const double k0 = p00 / s;
  const double k1 = p01 / s;
  const double innovation = measured - position;
  position += k0 * innovation;
  rate += k1 * innovation;
  // p11 must be reduced before p01 is overwritten, as it needs the value from before the
  // correction.
  p11 -= k1 * p01;
  p01 -= k0 * p01;
  p00 -= k0 * p00;
}

TrackBox TrackedObject::BoxAt(double time_s) const {
  const double dt = time_s - time;
  const double cx = axes[0].At(dt);
  const double cy = axes[1].At(dt);
  // A shrinking size extrapolated far enough would turn negative: width 20 at -30 px/s gives -10
  // after one second. The floor of 1 px keeps the corners in order.
  const double w = std::max(1.0, axes[2].At(dt));
  const double h = std::max(1.0, axes[3].At(dt));
  return {cx - w / 2.0, cy - h / 2.0, cx + w / 2.0, cy + h / 2.0};
}

ObjectTracker::ObjectTracker(TrackerSettings settings) : settings_(settings) {}

// With slow detection the setting alone could end a track after a single miss: at 0.8 s between
// results, a 1 s setting becomes 1.6 s. Before the second result the interval is 0 and the setting
// applies.
double ObjectTracker::EndAfter() const { return std::max(settings_.end_after_s, 2.0 * interval_); }

TrackEvent ObjectTracker::MakeEvent(TrackEventType type, const Track& track,
                                    double frame_time) const {
  TrackEvent event;
  event.type = type;
  event.id = track.object.id;
  event.label = track.object.label;
  event.class_id = track.object.class_id;
  event.score = track.object.score;
  event.top_score = track.top_score;
  // The filter runs on its rate alone since the last detection, so this is the box as last seen.
  event.box = track.object.BoxAt(track.object.last_seen);
  event.start_time = track.start_time;
  event.frame_time = frame_time;
  if (type == TrackEventType::kEnd) event.end_time = frame_time;
  return event;
}

void ObjectTracker::Update(const std::vector<DetectionBox>& detections, double frame_time,
                           std::vector<TrackEvent>* events) {
  if (last_update_ > 0.0 && frame_time > last_update_) {
    const double gap = frame_time - last_update_;
    // The first gap is taken whole; later ones move the average by a fifth of the difference, so
    // 0.5 s followed by a 1 s gap gives 0.6 s.
    interval_ = interval_ == 0.0 ? gap : interval_ + kIntervalWeight * (gap - interval_);
  }
  if (frame_time > last_update_) last_update_ = frame_time;

  // Every track moves to this result's time, then detections are paired with tracks of their
  // label, the best overlap first.
  for (Track& track : tracks_) {
    const double dt = frame_time - track.object.time;
    for (int i = 0; i < 4; ++i)
      track.object.axes[i].Predict(dt, i < 2 ? kPositionNoise : kSizeNoise);
    if (dt > 0.0) track.object.time = frame_time;
  }
  // The indices stay valid because tracks_ is neither reordered nor resized until the pairing is
  // done.
  std::vector<std::tuple<double, size_t, size_t>> pairs;  // overlap, track, detection
  for (size_t t = 0; t < tracks_.size(); ++t) {
    const TrackBox predicted = tracks_[t].object.BoxAt(frame_time);
    for (size_t d = 0; d < detections.size(); ++d) {
      if (detections[d].label != tracks_[t].object.label) continue;
      const double iou = BoxIou(predicted, BoxFromDetection(detections[d]));
      if (iou >= settings_.match_iou) pairs.emplace_back(iou, t, d);
    }
  }
  std::sort(pairs.begin(), pairs.end(),
            [](const auto& a, const auto& b) { return std::get<0>(a) > std::get<0>(b); });
  std::vector<bool> track_matched(tracks_.size(), false);
  std::vector<bool> detection_matched(detections.size(), false);
  for (const auto& [iou, t, d] : pairs) {
    // Greedy, one to one: if tracks A and B overlap a detection by 0.7 and 0.6, A takes it and B
    // can still get another detection further down the list.
    if (track_matched[t] || detection_matched[d]) continue;
    track_matched[t] = detection_matched[d] = true;
    Track& track = tracks_[t];
    const DetectionBox& detection = detections[d];
    const TrackBox measured = BoxFromDetection(detection);
    const double values[4] = {(measured.x1 + measured.x2) / 2.0, (measured.y1 + measured.y2) / 2.0,
                              measured.x2 - measured.x1, measured.y2 - measured.y1};
    for (int i = 0; i < 4; ++i) track.object.axes[i].Correct(values[i], kMeasurementVar);
    track.object.score = detection.score;
    track.object.last_seen = frame_time;
    track.top_score = std::max(track.top_score, detection.score);
    ++track.hits;

    if (!track.confirmed) {
      // Hits add up over the track's life; a missed result doesn't reset them.
      if (track.hits < settings_.confirm_hits) continue;
      track.confirmed = true;
      events->push_back(MakeEvent(TrackEventType::kNew, track, frame_time));
    } else {
      const TrackBox box = track.object.BoxAt(frame_time);
      // The comparison is with the last reported box, not the previous picture's, so slow drift
      // adds up until it is reported. A change that comes too early for the interval is likewise
      // still seen at a later match.
      const bool moved = BoxIou(box, track.reported_box) < settings_.update_moved_iou;
      const bool better = track.top_score > track.reported_top_score;
      if (frame_time - track.reported_time < settings_.update_interval_s || !(moved || better))
        continue;
      events->push_back(MakeEvent(TrackEventType::kUpdate, track, frame_time));
    }
    track.reported_time = frame_time;
    track.reported_box = track.object.BoxAt(frame_time);
    track.reported_top_score = track.top_score;
  }

  // Tracks left unmatched too long end; the others wait for their object to come back.
  const double end_after = EndAfter();
  std::vector<Track> kept;
  kept.reserve(tracks_.size() + detections.size());
  for (Track& track : tracks_) {
    // A track matched in this result has a difference of 0 and stays. An unconfirmed one goes
    // silently, since no "new" was ever sent for it.
    if (frame_time - track.object.last_seen > end_after) {
      if (track.confirmed) events->push_back(MakeEvent(TrackEventType::kEnd, track, frame_time));
      continue;
    }
    kept.push_back(std::move(track));
  }
  tracks_ = std::move(kept);

  for (size_t d = 0; d < detections.size(); ++d) {
    if (detection_matched[d]) continue;
    Track track;
    // Unconfirmed tracks use up ids too, so the ids seen in events can have gaps.
    track.object.id = next_id_++;
    track.object.label = detections[d].label;
    track.object.class_id = detections[d].class_id;
    track.object.score = detections[d].score;
    track.object.time = frame_time;
    track.object.last_seen = frame_time;
    const TrackBox box = BoxFromDetection(detections[d]);
    const double values[4] = {(box.x1 + box.x2) / 2.0, (box.y1 + box.y2) / 2.0, box.x2 - box.x1,
                              box.y2 - box.y1};
    for (int i = 0; i < 4; ++i)
      track.object.axes[i].Init(values[i], kMeasurementVar, kInitialRateVar);
    track.top_score = detections[d].score;
    track.hits = 1;
    track.start_time = frame_time;
    // When one detection is enough, "new" must be sent here, because the matching loop won't reach
    // this track before the next result.
    if (settings_.confirm_hits <= 1) {
      track.confirmed = true;
      events->push_back(MakeEvent(TrackEventType::kNew, track, frame_time));
      track.reported_time = frame_time;
      track.reported_box = box;
      track.reported_top_score = track.top_score;
    }
    tracks_.push_back(std::move(track));
  }
}

// Unconfirmed tracks are cleared without an event. The id counter carries on, so later tracks get
// fresh ids.
void ObjectTracker::EndAll(double time, std::vector<TrackEvent>* events) {
  for (const Track& track : tracks_) {
    if (track.confirmed) events->push_back(MakeEvent(TrackEventType::kEnd, track, time));
  }
  tracks_.clear();
}

std::vector<TrackedObject> ObjectTracker::ConfirmedTracks() const {
  std::vector<TrackedObject> objects;
  for (const Track& track : tracks_) {
    if (track.confirmed) objects.push_back(track.object);
  }
  return objects;
}

// A label whose last confirmed track has ended is missing from the map, so a caller has to read
// absence as 0.
std::map<std::string, int> ObjectTracker::LiveCounts() const {
  std::map<std::string, int> counts;
  for (const Track& track : tracks_) {
    if (track.confirmed) ++counts[track.object.label];
  }
  return counts;
}

}  // namespace velkor
