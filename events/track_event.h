// The record of what happened to a tracked object, and its JSON form (one object per event, as
// the event file and the MQTT events topic carry it).
#pragma once

#include <cstdint>
#include <string>

namespace velkor {

enum class TrackEventType : int32_t { kNew = 0, kUpdate = 1, kEnd = 2 };
const char* TrackEventTypeText(TrackEventType type);  // "new", "update", "end"

// A box by its edges, in pixels of the analysed picture.
struct TrackBox {
  double x1 = 0.0, y1 = 0.0, x2 = 0.0, y2 = 0.0;
};
// Overlap of two boxes: intersection over union, 0 when either is empty.
double BoxIou(const TrackBox& a, const TrackBox& b);

struct TrackEvent {
  TrackEventType type = TrackEventType::kNew;
  uint64_t id = 0;
  std::string label;
  int32_t class_id = 0;
  float score = 0.0f;      // of the latest detection
  float top_score = 0.0f;  // the best of all the track's detections
  TrackBox box;
  double start_time = 0.0;  // seconds since the epoch
  double end_time = -1.0;   // negative until the track ends
  double frame_time = 0.0;
  bool has_snapshot = false;  // a picture of the track is kept (/api/events/<id>/snapshot.jpg)
};

// One line of JSON without a newline: type, id, camera, label, score, top_score,
// box [x1, y1, x2, y2] (whole pixels), start_time, end_time (null until the end), frame_time,
// has_snapshot.
std::string TrackEventJson(const TrackEvent& event, const std::string& camera);
// One line of JSON without a newline for a change of the input: {"type":"input","camera":...,
// "state":"up" or "down","time":...} (seconds since the epoch, milliseconds kept).
std::string InputStateJson(bool up, double time, const std::string& camera);

}  // namespace velkor
