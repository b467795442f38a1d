// Zones and counting lines as the command line gives them: --zone NAME=x1,y1;x2,y2;x3,y3[;...]
// (a polygon of 3 to 32 points) and --line NAME=x1,y1;x2,y2 (a segment), in pixels of the input
// picture (--camera-width x --camera-height). ParseZoneShape reads and checks one; the names are
// topic levels of the MQTT state topics, so they hold no '/', '+' or '#', and a zone and a line
// never share one. Plain functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velkor {

struct ZonePoint {
  double x = 0.0;
  double y = 0.0;
};

struct ZoneShape {
  std::string name;
  std::vector<ZonePoint> points;  // a zone's corners in order, or a line's two ends
};

enum class ZoneShapeKind { kZone, kLine };

// Points a zone may have: three make the smallest polygon, and 32 draw any door or lane while
// keeping the test per object and result short.
constexpr size_t kZoneMinPoints = 3;
constexpr size_t kZoneMaxPoints = 32;

// Reads `text` ("NAME=x1,y1;x2,y2;...") for the option of `kind` and checks it against the
// picture of `width` x `height` (a point may lie on its border). False with `error` set to one
// line that names the option, the setting and what is wrong with it.
bool ParseZoneShape(ZoneShapeKind kind, const std::string& text, int32_t width, int32_t height,
                    ZoneShape* shape, std::string* error);

// A zone or line name that can be a topic level: not empty, without '/', '+', '#' or NUL.
bool ValidZoneName(const std::string& name);

}  // namespace velkor
