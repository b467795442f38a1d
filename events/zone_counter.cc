/*
 * Follows tracks over polygons and lines and keeps the counts of both. Update is the entry point:
 * it takes each track's state out of tracks_, has Observe advance it using the geometry functions
 * above, and puts it into a new map. Whatever is left in tracks_ has ended and moves to ended_,
 * where Find still reaches it. Zone counts are rebuilt at every Update, while line totals only
 * grow.
 */
#include "events/zone_counter.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace velkor {
namespace {

// Twice the signed area of the triangle o, a, b, and 0 when the three are on one line. For (0,0),
// (10,0), (5,3) it is 30, positive because b is below the line in the picture.
double Cross(ZonePoint o, ZonePoint a, ZonePoint b) {
  return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

// `p` lies on the segment a-b (it is known to be on its line).
bool Within(ZonePoint a, ZonePoint b, ZonePoint p) {
  return std::min(a.x, b.x) <= p.x && p.x <= std::max(a.x, b.x) && std::min(a.y, b.y) <= p.y &&
         p.y <= std::max(a.y, b.y);
}

}  // namespace

bool PointInPolygon(const std::vector<ZonePoint>& polygon, ZonePoint p) {
  bool inside = false;
  const size_t n = polygon.size();
  // j trails i by one, starting at the last corner, so the closing edge is tested too. With no
  // corners the wrapped j is never used and the result is false.
  for (size_t i = 0, j = n - 1; i < n; j = i++) {
    const ZonePoint a = polygon[i];
    const ZonePoint b = polygon[j];
    if (Cross(a, b, p) == 0.0 && Within(a, b, p)) return true;  // on the edge
    // Crossings of a ray to the right of p; an edge counts at its lower end only, so that a
    // ray through a corner counts once.
    if ((a.y > p.y) != (b.y > p.y) && p.x < a.x + (p.y - a.y) * (b.x - a.x) / (b.y - a.y)) {
      inside = !inside;
    }
  }
  return inside;
}

double SignedDistance(ZonePoint a, ZonePoint b, ZonePoint p) {
  // A walker from (0,0) to (10,0) has (5,-3) on the left: the cross product is -30, the distance
  // 3. Equal end points give 0 instead of a division by zero.
  const double length = std::hypot(b.x - a.x, b.y - a.y);
  // With y pointing down, a point to the walker's left makes the cross product negative.
  return length > 0.0 ? -Cross(a, b, p) / length : 0.0;
}

bool SegmentsMeet(ZonePoint p1, ZonePoint p2, ZonePoint q1, ZonePoint q2) {
  const double d1 = Cross(q1, q2, p1);
  const double d2 = Cross(q1, q2, p2);
  const double d3 = Cross(p1, p2, q1);
  const double d4 = Cross(p1, p2, q2);
  if (((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0))) {
    return true;
  }
  // A zero product only puts the end on the other segment's endless line, so Within must confirm
  // it; collinear segments lying apart do not meet.
  return (d1 == 0 && Within(q1, q2, p1)) || (d2 == 0 && Within(q1, q2, p2)) ||
         (d3 == 0 && Within(p1, p2, q1)) || (d4 == 0 && Within(p1, p2, q2));
}

ZoneCounter::ZoneCounter(std::vector<ZoneShape> zones, std::vector<ZoneShape> lines,
                         ZoneCounterSettings settings)
    : zones_(std::move(zones)), lines_(std::move(lines)), settings_(settings) {
  // Indexing by name creates an empty entry, so the zone is listed before any object enters it.
  for (const ZoneShape& zone : zones_) counts_.zones[zone.name];
  for (const ZoneShape& line : lines_) counts_.lines[line.name];
}

void ZoneCounter::Observe(const ZoneObservation& track, TrackState* state,
                          std::vector<LineCrossing>* crossings) {
  // A fresh state has empty vectors; sizing them here gives each zone and line its slot at the
  // same index.
  const bool first = state->zones.empty() && state->lines.empty();
  if (first) {
    state->label = track.label;
    state->zones.resize(zones_.size());
    state->lines.resize(lines_.size());
  }
  for (size_t z = 0; z < zones_.size(); ++z) {
    ZoneState& zone = state->zones[z];
    const bool inside = PointInPolygon(zones_[z].points, track.place);
    if (first) {
      zone.inside = inside;
    } else if (inside == zone.inside) {
      // One agreeing result restarts the count: with inertia 3, two results outside, one inside
      // and two more outside leave the track inside.
      zone.streak = 0;
      continue;
    } else if (++zone.streak >= settings_.inertia) {
      zone.inside = inside;
      zone.streak = 0;
    }
    const std::string& name = zones_[z].name;
    if (zone.inside &&
        std::find(state->entered.begin(), state->entered.end(), name) == state->entered.end()) {
      state->entered.push_back(name);
    }
  }
  for (size_t l = 0; l < lines_.size(); ++l) {
    LineState& line = state->lines[l];
    const ZonePoint a = lines_[l].points[0];
    const ZonePoint b = lines_[l].points[1];
    const double distance = SignedDistance(a, b, track.place);
    // A place in the margin changes nothing, so last_place and a pending count wait for the next
    // clear result.
    if (std::fabs(distance) <= settings_.line_margin_px) continue;  // on the line: no side
    const int side = distance > 0 ? 1 : -1;
    // The first clear side is only a starting point and counts no crossing; a return to the old
    // side cancels a pending one.
    if (line.side == 0 || side == line.side) {
      line.side = side;
      line.last_place = track.place;
      line.pending = 0;
      continue;
    }
    // On the other side: the first such result says whether the move went across the segment
    // (and not round its end); the side changes once it has held for `inertia` results.
    if (line.pending++ == 0) line.crossed = SegmentsMeet(line.last_place, track.place, a, b);
    // For the line (0,0) to (10,0) and margin 4, (5,6) is side -1, (5,2) is skipped and (5,-5) is
    // side +1. The move from (5,6) meets the segment, and with inertia 3 it counts as "in" at the
    // third result on that side.
    if (line.pending < settings_.inertia) continue;
    if (line.crossed) {
      const bool in = side > 0;
      LineTotals& totals = counts_.lines[lines_[l].name][track.label];
      ++(in ? totals.in : totals.out);
      crossings->push_back({lines_[l].name, track.id, track.label, in});
    }
    // The side changes even when the move went round the end, so the next crossing is judged from
    // here.
    line.side = side;
    line.last_place = track.place;
    line.pending = 0;
  }
}

void ZoneCounter::Update(const std::vector<ZoneObservation>& tracks,
                         std::vector<LineCrossing>* crossings) {
  std::map<uint64_t, TrackState> live;
  for (const ZoneObservation& track : tracks) {
    auto it = tracks_.find(track.id);
    TrackState state;
    if (it != tracks_.end()) state = std::move(it->second);
    // A new track is observed even when unseen, so that its state is sized and has its zones.
    if (track.seen || it == tracks_.end()) Observe(track, &state, crossings);
    // Erasing leaves only ended tracks behind. Ids must be distinct within tracks: a repeat would
    // start from a fresh state that emplace then discards.
    if (it != tracks_.end()) tracks_.erase(it);
    live.emplace(track.id, std::move(state));
  }
  // This must come before tracks_ is overwritten; it also discards the tracks that ended one
  // Update earlier.
  ended_ = std::move(tracks_);
  tracks_ = std::move(live);

  for (auto& [name, labels] : counts_.zones) {
    for (auto& [label, count] : labels) count = 0;
  }
  for (const auto& [id, state] : tracks_) {
    for (size_t z = 0; z < state.zones.size(); ++z) {
      if (state.zones[z].inside) ++counts_.zones[zones_[z].name][state.label];
    }
  }
}

// The pointer goes into the maps and must not be kept past the next Update.
const ZoneCounter::TrackState* ZoneCounter::Find(uint64_t id) const {
  auto it = tracks_.find(id);
  if (it != tracks_.end()) return &it->second;
  it = ended_.find(id);
  return it != ended_.end() ? &it->second : nullptr;
}

std::vector<std::string> ZoneCounter::ZonesOf(uint64_t id) const {
  std::vector<std::string> names;
  const TrackState* state = Find(id);
  if (state == nullptr) return names;
  for (size_t z = 0; z < state->zones.size(); ++z) {
    // A track that has just ended still lists its last zones here, though the counts no longer
    // include it.
    if (state->zones[z].inside) names.push_back(zones_[z].name);
  }
  return names;
}

std::vector<std::string> ZoneCounter::EnteredZonesOf(uint64_t id) const {
  const TrackState* state = Find(id);
  return state != nullptr ? state->entered : std::vector<std::string>();
}

}  // namespace velkor
