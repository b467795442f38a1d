/*
 * Turns track events and input changes into single-line JSON and measures how far two boxes
 * overlap. Both JSON functions fill an ordered object, so the keys come out in the order they are
 * assigned here. TrackEventJson writes the fields shared by the event types first; a crossing then
 * adds its line and direction and returns early, while the others go on to scores, times and
 * zones.
 */
#include "events/track_event.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace velkor {

const char* TrackEventTypeText(TrackEventType type) {
  switch (type) {
    case TrackEventType::kNew:
      return "new";
    case TrackEventType::kUpdate:
      return "update";
    case TrackEventType::kEnd:
      return "end";
    case TrackEventType::kCross:
      return "cross";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

double BoxIou(const TrackBox& a, const TrackBox& b) {
  const double iw = std::min(a.x2, b.x2) - std::max(a.x1, b.x1);
  const double ih = std::min(a.y2, b.y2) - std::max(a.y1, b.y1);
  // Tested before multiplying: boxes apart on both axes, say by -5 and -4, would otherwise give an
  // area of 20.
  if (iw <= 0.0 || ih <= 0.0) return 0.0;
  const double inter = iw * ih;
  // The shared area is in both box areas, so it is taken off once: two 10 by 10 boxes shifted by 5
  // give 50 / 150, a third.
  const double uni = (a.x2 - a.x1) * (a.y2 - a.y1) + (b.x2 - b.x1) * (b.y2 - b.y1) - inter;
  return uni > 0.0 ? inter / uni : 0.0;
}

namespace {

// Scores with three decimals, times with milliseconds: enough for the readers and stable text.
double Rounded(double value, double scale) { return std::round(value * scale) / scale; }

}  // namespace

std::string TrackEventJson(const TrackEvent& event, const std::string& camera) {
  nlohmann::ordered_json json;
  json["type"] = TrackEventTypeText(event.type);
  json["id"] = event.public_id();
  json["track"] = event.id;
  json["camera"] = camera;
  json["label"] = event.label;
  const auto box =
      nlohmann::ordered_json::array({std::lround(event.box.x1), std::lround(event.box.y1),
                                     std::lround(event.box.x2), std::lround(event.box.y2)});
  if (event.type == TrackEventType::kCross) {
    json["line"] = event.line;
    json["direction"] = event.in ? "in" : "out";
    json["box"] = box;
    json["frame_time"] = Rounded(event.frame_time, 1000.0);
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  // Widening a float shows its error, 0.9f as 0.89999998; rounding in double brings back 0.9.
  json["score"] = Rounded(event.score, 1000.0);
  json["top_score"] = Rounded(event.top_score, 1000.0);
  json["box"] = box;
  json["start_time"] = Rounded(event.start_time, 1000.0);
  // A default-constructed value prints as null; an end time of exactly 0 would still be a number.
  json["end_time"] = event.end_time < 0.0 ? nlohmann::ordered_json()
                                          : nlohmann::ordered_json(Rounded(event.end_time, 1000.0));
  json["frame_time"] = Rounded(event.frame_time, 1000.0);
  json["zones"] = event.zones;
  json["entered_zones"] = event.entered_zones;
  json["has_snapshot"] = event.has_snapshot;
  // A label is the model's text; replace rather than throw on bytes that are not UTF-8.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string InputStateJson(bool up, double time, const std::string& camera) {
  nlohmann::ordered_json json;
  json["type"] = "input";
  json["camera"] = camera;
  json["state"] = up ? "up" : "down";
  json["time"] = Rounded(time, 1000.0);
  // Indent -1 keeps the object on one line, and a newline inside the camera name is escaped.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace velkor
