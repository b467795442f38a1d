/*
 * Takes decoded pictures to the detector and turns its results into tracks, events and overlay
 * data. Offer queues a picture; on the worker thread InferOnWorker runs the engine, caches the
 * result and passes it to Track, which updates tracker and zones and publishes to the sinks. The
 * drawing side asks DetectionsFor and OverlayShapesNow, which read the cache or state copied under
 * `tracks_mutex_` and so do not wait for an inference. Prepare belongs before Start, as it adds
 * the sinks the worker publishes to; Finish belongs after Stop, as it uses tracker and zones
 * without a lock.
 */
#include "app/detection_side.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iomanip>
#include <utility>

#include "common/clock.h"
#include "common/logger.h"
#include "events/json_lines_sink.h"
#include "events/mqtt_publisher.h"

namespace velkor {
namespace {

// With two waiting pictures at most, a detector slower than the stream loses the older ones and
// works on recent ones.
constexpr size_t kAiQueueCapacity = 2;

// The broker settings from the command line; the password comes from its file only.
bool MakeMqttSettings(const AppConfigV2& config, MqttSettings* mqtt, std::string* error) {
  if (!ParseMqttUrl(config.mqtt_url, mqtt, error) ||
      !CheckMqttTopicPrefix(config.mqtt_topic_prefix, error)) {
    return false;
  }
  if (!config.mqtt_password_file.empty()) {
    // The user comes from the URL, so this test has to follow ParseMqttUrl.
    if (mqtt->username.empty()) {
      *error = "--mqtt-password-file requires a user in --mqtt-url (mqtt://user@host)";
      return false;
    }
    if (!ReadPasswordFile(config.mqtt_password_file, &mqtt->password, error)) return false;
  }
  mqtt->topic_prefix = config.mqtt_topic_prefix;
  mqtt->camera = config.rtsp_stream;
  return true;
}

// The number to add to a monotonic time in seconds to get seconds since the epoch: at wall time
// 1000050 s and monotonic 50000 ms it is 1000000. The constructor stores it, so a later step of
// the wall clock does not shift that stored value.
double EpochOffsetSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
             .count() -
         static_cast<double>(MonotonicMs()) / 1000.0;
}

}  // namespace

// `run_id_` is the construction time in microseconds. It is stamped on each published event, so
// equal track ids from two runs can be told apart.
DetectionSide::DetectionSide(const AppConfigV2& config, Yolov8Engine* engine,
                             std::shared_ptr<WebStatus> status)
    : config_(config),
      engine_(engine),
      status_(std::move(status)),
      worker_(kAiQueueCapacity),
      cache_(config.fps),
      zones_(config.zones, config.lines),
      run_id_(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count())),
      epoch_offset_s_(EpochOffsetSeconds()) {
  TrackerSettings settings;
  // The option is in milliseconds and the tracker works in seconds: 1500 becomes 1.5.
  settings.end_after_s = static_cast<double>(config_.track_end_ms) / 1000.0;
  tracker_ = ObjectTracker(settings);
}

// Builds the snapshot store and the configured sinks in turn. The first one that cannot be set up
// is logged and ends the call with false; what was added before it stays in place.
bool DetectionSide::Prepare() {
  // Events are named after the main stream, the camera's name on the server.
  const std::string camera = config_.rtsp_stream;
  if (!config_.snapshot_dir.empty()) {
    std::string error;
    if (!SnapshotStore::CheckDirectory(config_.snapshot_dir, &error)) {
      LogMessage(Logger::kError, "EVENTS") << error << "\n";
      return false;
    }
    LogMessage(Logger::kInfo, "EVENTS") << "Writing event pictures to " << config_.snapshot_dir
                                        << " (the newest " << config_.snapshot_keep << ")\n";
  }
  // Created without a snapshot directory too, with an empty path, so the status gets a store in
  // either case.
  snapshot_store_ = std::make_shared<SnapshotStore>(config_.snapshot_keep, config_.snapshot_dir);
  snapshots_ = std::make_unique<EventSnapshots>(snapshot_store_);
  status_->SetEventSnapshots(snapshot_store_);
  if (!config_.events_file.empty()) {
    auto file = std::make_shared<JsonLinesSink>(camera);
    std::string error;
    if (!file->Open(config_.events_file, &error)) {
      LogMessage(Logger::kError, "EVENTS") << error << "\n";
      return false;
    }
    events_.Add(file);
    events_file_ = file;
    LogMessage(Logger::kInfo, "EVENTS")
        << "Writing track events to " << config_.events_file << "\n";
  }
  if (!config_.mqtt_url.empty()) {
    MqttSettings mqtt;
    std::string error;
    if (!MakeMqttSettings(config_, &mqtt, &error)) {
      LogMessage(Logger::kError, "EVENTS") << error << "\n";
      return false;
    }
    auto publisher = std::make_shared<MqttPublisher>(mqtt);
    // The publisher joins the sinks only once it has started, so a failed start leaves no dead
    // sink behind.
    if (!publisher->Start(&error)) {
      LogMessage(Logger::kError, "EVENTS") << error << "\n";
      return false;
    }
    events_.Add(publisher);
    mqtt_ = publisher;
    LogMessage(Logger::kInfo, "EVENTS")
        << "Publishing track events to MQTT broker " << mqtt.host << ":" << mqtt.port << " under "
        << publisher->Topic("") << "\n";
  }
  // The sinks outlive every reader of the status: both hold them.
  status_->SetEventSinkHealth([file = events_file_, mqtt = mqtt_] {
    // A null pointer means the sink was not configured. It is reported as absent with zero drops,
    // which differs from a broker that is configured but not connected.
    EventSinkHealth health;
    health.file = file != nullptr;
    health.file_dropped = file ? file->dropped() : 0;
    health.mqtt = mqtt != nullptr;
    health.mqtt_connected = mqtt && mqtt->connected();
    health.mqtt_dropped = mqtt ? mqtt->dropped() : 0;
    return health;
  });
  // Only a warning: the rest of the program can run without detections, so Prepare still succeeds.
  if (TrackingActive() && !config_.enable_ai) {
    LogMessage(Logger::kWarn, "EVENTS")
        << "Tracking needs the ai stream (--streams with ai); no events will come\n";
  }
  return true;
}

void DetectionSide::AddSink(std::shared_ptr<EventSink> sink) { events_.Add(std::move(sink)); }

void DetectionSide::SetInferFunctionForTesting(InferFunction infer) {
  infer_for_testing_ = std::move(infer);
}

bool DetectionSide::Start() {
  // With nothing to detect there is no thread to start, and that is not an error.
  if (!Active()) return true;
  return worker_.Start([this](const brannik::DecodedFrame& frame) { InferOnWorker(frame); });
}

void DetectionSide::Stop() { worker_.Stop(); }

void DetectionSide::Offer(const brannik::DecodedFrame& frame) {
  if (!Active() || Enqueue(frame)) return;
  // The counter is shared with failed inferences in InferOnWorker, so both kinds of failure
  // advance the same log thinning.
  if (LogThinned(++ai_failures_, 5, 0)) {
    LogMessage(Logger::kError, "APP") << "[AI] enqueue failed for async inference\n";
  }
}

bool DetectionSide::DetectionsFor(uint64_t pts_ms, DetectionFrame* out) {
  // In this mode the boxes are moved to the picture's own time instead of being looked up in the
  // cache. The hit and miss counters do not move, so LogMatchSummary says nothing about it.
  if (config_.overlay_tracks) return PredictTracks(pts_ms, out);
  const bool hit = Match(pts_ms, out);
  status_->AddMatch(hit);
  if (hit) {
    ++match_hits_;
    return true;
  }
  ++match_misses_;
  if (LogThinned(match_misses_, 5, 120)) {
    LogMessage(Logger::kInfo, "APP")
        << "[AI-MATCH] miss frame_pts_ms=" << pts_ms << " tolerance_ms=" << MatchToleranceMs()
        << " cache_size=" << CacheSize() << "\n";
  }
  return false;
}

void DetectionSide::LogMatchSummary() const {
  const uint64_t total = match_hits_ + match_misses_;
  // Without any lookup the rate is 0 rather than a division by zero; 90 hits and 10 misses give
  // 90.0.
  const double rate =
      total == 0 ? 0.0 : 100.0 * static_cast<double>(match_hits_) / static_cast<double>(total);
  LogMessage(Logger::kInfo, "APP").stream()
      << "[AI-MATCH-PERF]"
      << " hit=" << match_hits_ << " miss=" << match_misses_ << " hit_rate=" << std::fixed
      << std::setprecision(1) << rate << "%"
      << " tolerance_ms=" << MatchToleranceMs() << " cache_size=" << CacheSize() << "\n";
}

bool DetectionSide::RunInference(const brannik::DecodedFrame& frame, DetectionFrame* result,
                                 std::string* error) {
  // A function set for testing takes the place of the engine, which is then not touched.
  if (infer_for_testing_) return infer_for_testing_(frame, result, error);
  const bool ok = engine_->Infer(frame, result);
  if (!ok) *error = engine_->last_error();
  return ok;
}

void DetectionSide::InferOnWorker(const brannik::DecodedFrame& frame) {
  DetectionFrame result;
  std::string error;
  if (!RunInference(frame, &result, &error)) {
    if (LogThinned(++ai_failures_, 5, 0)) {
      LogMessage(Logger::kError, "APP") << "[AI] inference failed: " << error << "\n";
    }
    return;
  }
  // Cached before tracking, so a picture waiting for its boxes can match them without waiting for
  // the sinks.
  CacheResult(result);
  status_->AddInference(static_cast<uint64_t>(result.preprocess_us + result.npu_us), result.boxes);
  if (TrackingActive()) Track(frame, result);
  const uint64_t n = ++ai_success_;
  if (!LogThinned(n, 5, 30)) return;
  LogMessage line(Logger::kInfo, "APP");
  line << "[AI] frame #" << n << " input=" << result.input_width << "x" << result.input_height
       << " pts_ms=" << result.pts_ms << " preprocess=" << result.preprocess_us << "us"
       << " npu=" << result.npu_us << "us"
       << " boxes=" << result.boxes.size();
  if (!result.boxes.empty()) {
    const DetectionBox& first = result.boxes.front();
    line << " first=" << first.label << "@(" << first.x << "," << first.y << "," << first.width
         << "," << first.height << ") score=" << first.score;
  }
  line << "\n";
}

void DetectionSide::Track(const brannik::DecodedFrame& frame, const DetectionFrame& result) {
  // The one time value of this pass. Tracker, zones and events all get it, and the comparisons
  // with `last_seen` here and in Places depend on it being the same number.
  const double time = FrameTime(result.pts_ms);
  std::vector<TrackEvent> events;
  tracker_.Update(result.boxes, time, &events);
  std::vector<LineCrossing> crossings;
  // The zones work on the tracks' positions, so the tracker must have been updated first.
  if (!zones_.empty()) {
    zones_.Update(Places(time, result.frame_width, result.frame_height), &crossings);
  }
  Publish(&events, crossings, time, &frame, result.frame_width, result.frame_height);
  std::map<std::string, int> counts = tracker_.LiveCounts();
  // A label that was counted stays in the report with 0 once its last track is gone.
  for (const auto& [label, count] : reported_counts_) counts.emplace(label, 0);
  // emplace does not overwrite a live label. After a report of person 2 and car 1, a pass with
  // person 2 alone gives person 2 and car 0, which differs and is sent; the same counts on the
  // next pass send nothing.
  if (counts != reported_counts_) {
    status_->SetLiveTracks(counts);
    events_.OnCounts(counts);
    reported_counts_ = std::move(counts);
  }
  if (!config_.overlay_tracks) return;
  // Only what this pass saw is drawn: a track it did not match is an object that left, or one
  // that moved where its filter did not expect it, and its box would be drawn on nothing.
  std::vector<TrackedObject> tracked;
  for (TrackedObject& track : tracker_.ConfirmedTracks()) {
    // An exact comparison of doubles: `time` must be the value given to the tracker above, not one
    // computed in another way.
    if (track.last_seen == time) tracked.push_back(std::move(track));
  }
  // A result stays the latest for about one interval after it arrives, and arrives about one
  // interval after its picture (the worker is busy all the time with a slow detector): the boxes
  // follow their objects that far and stop there rather than run ahead of them.
  const double lead = 2.0 * tracker_.interval();
  // Boxes, picture size and lead change together under the lock, so PredictTracks cannot combine
  // two passes. The list was built beforehand, which keeps the lock short.
  MutexLock lock(tracks_mutex_);
  tracked_ = std::move(tracked);
  tracked_width_ = result.frame_width;
  tracked_height_ = result.frame_height;
  tracked_lead_s_ = lead;
}

std::vector<ZoneObservation> DetectionSide::Places(double time, int32_t width,
                                                   int32_t height) const {
  // Converts from pixels of the detected picture to camera pixels, the units OverlayShapesNow
  // gives for the zones. With a camera width of 1920 and a picture width of 960 the factor is 2;
  // an unknown size leaves coordinates as they are.
  const double sx = width > 0 ? static_cast<double>(config_.camera_width) / width : 1.0;
  const double sy = height > 0 ? static_cast<double>(config_.camera_height) / height : 1.0;
  std::vector<ZoneObservation> places;
  for (const TrackedObject& track : tracker_.ConfirmedTracks()) {
    const TrackBox box = track.BoxAt(track.last_seen);
    // An object stands where the bottom centre of its box is: x1 = 100, x2 = 140 and y2 = 300 with
    // factors of 2 give (240, 600). Tracks not matched in this pass are passed on too, with the
    // last field false.
    places.push_back({track.id,
                      track.label,
                      {(box.x1 + box.x2) / 2.0 * sx, box.y2 * sy},
                      track.last_seen == time});
  }
  return places;
}

void DetectionSide::Publish(std::vector<TrackEvent>* events,
                            const std::vector<LineCrossing>& crossings, double time,
                            const brannik::DecodedFrame* frame, int32_t width, int32_t height) {
  // The events are completed in place, so run id and zones are set before a sink sees them.
  for (TrackEvent& event : *events) {
    event.run_id = run_id_;
    event.zones = zones_.ZonesOf(event.id);
    event.entered_zones = zones_.EnteredZonesOf(event.id);
    if (snapshots_) {
      // Gets a pointer to the event and runs before events_.OnEvent, so anything it writes there
      // is part of what the sinks receive. An empty frame stands for "no picture" when Finish
      // calls.
      const std::shared_ptr<const JpegBytes> jpeg = snapshots_->OnEvent(
          frame != nullptr ? *frame : brannik::DecodedFrame{}, width, height, &event);
      if (jpeg) events_.OnSnapshot(event, jpeg);
    }
    events_.OnEvent(event);
  }
  if (zones_.empty()) return;
  const std::vector<TrackedObject> tracks = tracker_.ConfirmedTracks();
  for (const LineCrossing& crossing : crossings) {
    TrackEvent event;
    event.type = TrackEventType::kCross;
    event.id = crossing.id;
    event.run_id = run_id_;
    event.label = crossing.label;
    event.line = crossing.line;
    event.in = crossing.in;
    event.frame_time = time;
    // A crossing carries the id but no box, so the box is looked up among the confirmed tracks. If
    // the track is not among them, the event keeps its default box.
    for (const TrackedObject& track : tracks) {
      if (track.id == crossing.id) event.box = track.BoxAt(track.last_seen);
    }
    events_.OnEvent(event);
    LogMessage(Logger::kInfo, "EVENTS")
        << crossing.label << " #" << crossing.id << " crossed " << crossing.line << " "
        << (crossing.in ? "in" : "out") << "\n";
  }
  const ZoneCounts counts = zones_.Counts();
  // Sent only when changed. `reported_zone_counts_` serves this comparison without a lock, while
  // the copy in `drawn_zone_counts_` is for the drawing thread; its lock is taken after the sinks
  // have returned, so a slow sink does not block drawing.
  if (counts != reported_zone_counts_) {
    status_->SetZoneCounts(counts);
    events_.OnZoneCounts(counts);
    reported_zone_counts_ = counts;
    MutexLock lock(tracks_mutex_);
    drawn_zone_counts_ = counts;
  }
}

ZoneCounts DetectionSide::ZoneCountsNow() const {
  MutexLock lock(tracks_mutex_);
  return drawn_zone_counts_;
}

bool DetectionSide::OverlayShapesNow(OverlayShapes* out) const {
  if (zones_.empty()) return false;
  // One copy serves all shapes, so the numbers in a picture come from the same pass.
  const ZoneCounts counts = ZoneCountsNow();
  out->width = config_.camera_width;
  out->height = config_.camera_height;
  out->shapes.clear();
  for (const ZoneShape& zone : zones_.zones()) {
    // Sums over the labels: 2 persons and 1 car in zone "gate" are drawn as "gate 3". A zone
    // without an entry shows 0.
    int objects = 0;
    const auto it = counts.zones.find(zone.name);
    if (it != counts.zones.end()) {
      for (const auto& [label, count] : it->second) objects += count;
    }
    out->shapes.push_back({zone.points, true, zone.name + " " + std::to_string(objects)});
  }
  for (const ZoneShape& line : zones_.lines()) {
    LineTotals totals;
    const auto it = counts.lines.find(line.name);
    if (it != counts.lines.end()) {
      for (const auto& [label, crossings] : it->second) {
        totals.in += crossings.in;
        totals.out += crossings.out;
      }
    }
    out->shapes.push_back(
        {line.points, false,
         line.name + " in " + std::to_string(totals.in) + " out " + std::to_string(totals.out)});
  }
  return true;
}

void DetectionSide::Finish() {
  if (events_.empty() && zones_.empty()) return;
  std::vector<TrackEvent> events;
  // Open tracks end at the present monotonic time, not at the time of the last picture.
  tracker_.EndAll(FrameTime(static_cast<uint64_t>(MonotonicMs())), &events);
  std::vector<LineCrossing> crossings;
  // An empty list tells the zones that no object is there any more; it comes before Publish, which
  // reads their counts.
  if (!zones_.empty()) zones_.Update({}, &crossings);
  // An end: no picture.
  Publish(&events, crossings, FrameTime(static_cast<uint64_t>(MonotonicMs())), nullptr, 0, 0);
  // The known labels go out once more with 0, so a receiver is not left with the last live
  // numbers. Close comes after this, as the sinks still have to take it.
  for (auto& [label, count] : reported_counts_) count = 0;
  if (!reported_counts_.empty()) events_.OnCounts(reported_counts_);
  events_.Close();
}

bool DetectionSide::PredictTracks(uint64_t pts_ms, DetectionFrame* out) const {
  MutexLock lock(tracks_mutex_);
  // No tracking pass has stored a picture size yet, so there is nothing to draw and `out` is left
  // as it was.
  if (tracked_width_ <= 0) return false;
  out->pts_ms = pts_ms;
  out->frame_width = tracked_width_;
  out->frame_height = tracked_height_;
  out->boxes.clear();
  const double time = FrameTime(pts_ms);
  for (const TrackedObject& track : tracked_) {
    // Limits how far a box runs ahead. With last_seen 10.0 and a lead of 0.4, a picture at 10.3
    // gets the box for 10.3 and one at 11.0 the box for 10.4.
    const TrackBox b = track.BoxAt(std::min(time, track.last_seen + tracked_lead_s_));
    DetectionBox box;
    box.x = static_cast<int32_t>(std::lround(b.x1));
    box.y = static_cast<int32_t>(std::lround(b.y1));
    // Rounds the difference, not the two edges: x1 = 10.4 and x2 = 20.6 give x 10 and width 10.
    // The size thus does not flicker by a pixel while a box of constant size moves.
    box.width = static_cast<int32_t>(std::lround(b.x2 - b.x1));
    box.height = static_cast<int32_t>(std::lround(b.y2 - b.y1));
    box.class_id = track.class_id;
    box.score = track.score;
    box.label = std::to_string(track.id) + " " + track.label;
    out->boxes.push_back(std::move(box));
  }
  return true;
}

}  // namespace velkor
