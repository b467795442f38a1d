// ZoneCounter tells which zones each tracked object stands in and counts the objects that cross
// the counting lines. An object's place is the bottom centre of its box (where it touches the
// ground); the owner hands it the confirmed tracks after each detection result, in the zones'
// own coordinates (the input picture's pixels).
//
// Zones: an object is in a zone when its place is inside the polygon (a point on an edge is
// inside). A track takes the state it is first seen with; after that it enters, or leaves, only
// when `inertia` results in a row agree, so that a box flickering over the edge is counted once.
// Lines: a track's side of a line is the sign of its place's distance from the line, read only
// beyond `line_margin_px`; a crossing counts when the place moved from one side to the other
// across the segment itself, and the new side held for `inertia` results. A box that jitters on
// the line stays in the margin, or goes back before its new side holds, and counts nothing.
// Walking along the picture from a line's first point to its second, "in" is a crossing to the
// walker's left hand, "out" to the right.
//
// Threading: one thread (the detection worker); Counts returns a copy.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/zone_settings.h"
#include "events/track_event.h"

namespace velkor {

// Whether `p` lies inside the polygon or on its border. Any simple polygon, convex or not.
bool PointInPolygon(const std::vector<ZonePoint>& polygon, ZonePoint p);
// Which side of the line from `a` to `b` the point is on, as the picture shows it: positive to
// the left of a walker going from a to b (the picture's y grows downwards), in pixels.
double SignedDistance(ZonePoint a, ZonePoint b, ZonePoint p);
// Whether the segments p1-p2 and q1-q2 meet (touching counts).
bool SegmentsMeet(ZonePoint p1, ZonePoint p2, ZonePoint q1, ZonePoint q2);

struct ZoneCounterSettings {
  int inertia = 3;              // results in a row that make a track enter, leave or cross
  double line_margin_px = 4.0;  // nearer the line than this, a place is on no side
};

// Where a confirmed track is at one result; `seen` false for a track the result did not match
// (it keeps its zones and sides until it is seen again or ends).
struct ZoneObservation {
  uint64_t id = 0;
  std::string label;
  ZonePoint place;
  bool seen = true;
};

// A track that crossed a line at this result.
struct LineCrossing {
  std::string line;
  uint64_t id = 0;
  std::string label;
  bool in = false;
};

class ZoneCounter {
 public:
  ZoneCounter(std::vector<ZoneShape> zones, std::vector<ZoneShape> lines,
              ZoneCounterSettings settings = ZoneCounterSettings());

  bool empty() const { return zones_.empty() && lines_.empty(); }
  const std::vector<ZoneShape>& zones() const { return zones_; }
  const std::vector<ZoneShape>& lines() const { return lines_; }

  // One result: every confirmed live track. Tracks missing from `tracks` have ended: they leave
  // their zones (their state stays readable until the next Update, for their "end" event).
  // Crossings are appended to `crossings`.
  void Update(const std::vector<ZoneObservation>& tracks, std::vector<LineCrossing>* crossings);

  // The zones the track stands in now, in the order of the settings, and every zone it has been
  // in since it started, in the order it entered them.
  std::vector<std::string> ZonesOf(uint64_t id) const;
  std::vector<std::string> EnteredZonesOf(uint64_t id) const;

  // Objects per zone and label now, and the crossings per line and label since the start. Every
  // zone and line is present; a label stays once counted (with 0 when none is left).
  ZoneCounts Counts() const { return counts_; }

 private:
  struct ZoneState {
    bool inside = false;
    int streak = 0;  // results in a row that disagree with `inside`
  };
  struct LineState {
    int side = 0;          // -1, +1; 0 before the track was first seen off the line
    ZonePoint last_place;  // the last place on `side`
    int pending = 0;       // results in a row on the other side
    bool crossed = false;  // the move to the other side went across the segment
  };
  struct TrackState {
    std::string label;
    std::vector<ZoneState> zones;  // one per zone
    std::vector<LineState> lines;  // one per line
    std::vector<std::string> entered;
  };
  void Observe(const ZoneObservation& track, TrackState* state,
               std::vector<LineCrossing>* crossings);
  const TrackState* Find(uint64_t id) const;  // live or just ended; null for neither

  const std::vector<ZoneShape> zones_;
  const std::vector<ZoneShape> lines_;
  const ZoneCounterSettings settings_;
  std::map<uint64_t, TrackState> tracks_;
  std::map<uint64_t, TrackState> ended_;  // the tracks that ended at the latest Update
  ZoneCounts counts_;
};

}  // namespace velkor
