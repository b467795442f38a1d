// The record of what happened to a tracked object, and its JSON form (one object per event, as
// the event file and the MQTT events topic carry it).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velkor {

// kCross: the track crossed a counting line (events/zone_counter.h).
enum class TrackEventType : int32_t { kNew = 0, kUpdate = 1, kEnd = 2, kCross = 3 };
const char* TrackEventTypeText(TrackEventType type);  // "new", "update", "end", "cross"

// A box by its edges, in pixels of the analysed picture.
struct TrackBox {
  double x1 = 0.0, y1 = 0.0, x2 = 0.0, y2 = 0.0;
};
// Overlap of two boxes: intersection over union, 0 when either is empty.
double BoxIou(const TrackBox& a, const TrackBox& b);

struct TrackEvent {
  TrackEventType type = TrackEventType::kNew;
  uint64_t id = 0;      // the track's number in the run, from 1
  uint64_t run_id = 0;  // the run's start, microseconds since the epoch; 0 in tests
  std::string label;
  int32_t class_id = 0;
  float score = 0.0f;      // of the latest detection
  float top_score = 0.0f;  // the best of all the track's detections
  TrackBox box;
  double start_time = 0.0;  // seconds since the epoch
  double end_time = -1.0;   // negative until the track ends
  double frame_time = 0.0;
  std::vector<std::string> zones;          // the zones the object stands in now
  std::vector<std::string> entered_zones;  // every zone it has been in, in order of entry
  // A crossing (kCross): the line, and whether the object crossed it "in" or "out".
  std::string line;
  bool in = false;
  bool has_snapshot = false;  // a picture of the track is kept (/api/events/<id>/snapshot.jpg)

  // The id the event goes out with: the run's id plus the track's number.
  uint64_t public_id() const { return run_id + id; }
};

// Crossings of a line in each direction.
struct LineTotals {
  uint64_t in = 0;
  uint64_t out = 0;
  bool operator==(const LineTotals& other) const { return in == other.in && out == other.out; }
  bool operator!=(const LineTotals& other) const { return !(*this == other); }
};

// The counts of the zones and lines: objects per zone and label now, crossings per line and
// label since the start of the run.
struct ZoneCounts {
  std::map<std::string, std::map<std::string, int>> zones;
  std::map<std::string, std::map<std::string, LineTotals>> lines;
  bool operator==(const ZoneCounts& other) const {
    return zones == other.zones && lines == other.lines;
  }
  bool operator!=(const ZoneCounts& other) const { return !(*this == other); }
};

// One line of JSON without a newline: type, id, track, camera, label, score, top_score,
// box [x1, y1, x2, y2] (whole pixels), start_time, end_time (null until the end), frame_time,
// zones, entered_zones, has_snapshot. A crossing has type "cross", id, track, camera, label, line, direction
// ("in" or "out"), box and frame_time. `id` is run_id + the track's number: unique across runs
// (a run lasts longer than a microsecond per track), and a number below 2^53 that JSON readers
// keep exactly; `track` is the number alone, as the ai stream labels its boxes.
std::string TrackEventJson(const TrackEvent& event, const std::string& camera);
// One line of JSON without a newline for a change of the input: {"type":"input","camera":...,
// "state":"up" or "down","time":...} (seconds since the epoch, milliseconds kept).
std::string InputStateJson(bool up, double time, const std::string& camera);

}  // namespace velkor
