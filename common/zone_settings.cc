/*
 * Turns the text of one zone or line option into a checked ZoneShape. ParseZoneShape takes the
 * name before the first '=', reads the points one by one and checks each against the picture, then
 * applies the rules on how many points the kind needs. It builds the result in a local shape, so
 * the caller's shape is written only on success; each failure sets the error and returns false.
 */
#include "common/zone_settings.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace velkor {
namespace {

const char* OptionName(ZoneShapeKind kind) {
  return kind == ZoneShapeKind::kZone ? "--zone" : "--line";
}

// A coordinate as typed: a plain decimal number, nothing before or after it.
bool ReadNumber(const std::string& text, double* value) {
  // Keeps out what strtod would also take: leading spaces, hex, exponents, inf and nan. Signs pass
  // here, and the end check below refuses forms such as 1-2 or 1.2.3.
  if (text.empty() || text.find_first_not_of("0123456789.-+") != std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  *value = std::strtod(text.c_str(), &end);
  return errno == 0 && end == text.c_str() + text.size() && std::isfinite(*value);
}

std::string Number(double value) {
  std::string text = std::to_string(value);
  // to_string writes six decimals: 12.500000 becomes 12.5, and 100.000000 becomes 100, as the
  // decimal point stops the erase before the whole part.
  text.erase(text.find_last_not_of('0') + 1);
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

bool ValidZoneName(const std::string& name) {
  // The length 4 makes the NUL part of the set; without it the string would end before it.
  return !name.empty() && name.find_first_of(std::string("/+#\0", 4)) == std::string::npos;
}

bool ParseZoneShape(ZoneShapeKind kind, const std::string& text, int32_t width, int32_t height,
                    ZoneShape* shape, std::string* error) {
  const std::string option = OptionName(kind);
  const std::string form =
      kind == ZoneShapeKind::kZone ? "NAME=x1,y1;x2,y2;x3,y3[;...]" : "NAME=x1,y1;x2,y2";
  const size_t equals = text.find('=');
  if (equals == std::string::npos) {
    *error = option + " must be " + form + ": " + text;
    return false;
  }
  ZoneShape read;
  read.name = text.substr(0, equals);
  if (!ValidZoneName(read.name)) {
    *error = option + " name must be non-empty, without '/', '+' or '#': " + text;
    return false;
  }
  const std::string points = text.substr(equals + 1);
  size_t begin = 0;
  // The <= lets an empty last piece be read, so "NAME=" and a trailing ';' are refused as a bad
  // point.
  while (begin <= points.size()) {
    size_t end = points.find(';', begin);
    if (end == std::string::npos) end = points.size();
    const std::string pair = points.substr(begin, end - begin);
    begin = end + 1;
    const size_t comma = pair.find(',');
    ZonePoint point;
    if (comma == std::string::npos || !ReadNumber(pair.substr(0, comma), &point.x) ||
        !ReadNumber(pair.substr(comma + 1), &point.y)) {
      *error = option + " " + read.name + ": point " + std::to_string(read.points.size() + 1) +
               " is not a pair of numbers x,y: '" + pair + "'";
      return false;
    }
    if (point.x < 0 || point.y < 0 || point.x > width || point.y > height) {
      *error = option + " " + read.name + ": point " + std::to_string(read.points.size() + 1) +
               " (" + Number(point.x) + "," + Number(point.y) + ") is outside the " +
               std::to_string(width) + "x" + std::to_string(height) +
               " input picture (--camera-width, --camera-height)";
      return false;
    }
    read.points.push_back(point);
    // Stops at the 33rd point instead of reading a long list to its end, which is why the zone
    // message says "more" and not a number.
    if (read.points.size() > kZoneMaxPoints) break;
  }
  const size_t n = read.points.size();
  if (kind == ZoneShapeKind::kZone && (n < kZoneMinPoints || n > kZoneMaxPoints)) {
    *error = option + " " + read.name + ": a zone needs " + std::to_string(kZoneMinPoints) +
             " to " + std::to_string(kZoneMaxPoints) + " points, " +
             (n > kZoneMaxPoints ? "more" : std::to_string(n)) + " given";
    return false;
  }
  if (kind == ZoneShapeKind::kLine && n != 2) {
    *error = option + " " + read.name + ": a line needs 2 points, " + std::to_string(n) + " given";
    return false;
  }
  if (kind == ZoneShapeKind::kLine && read.points[0].x == read.points[1].x &&
      read.points[0].y == read.points[1].y) {
    *error = option + " " + read.name + ": its two points are the same";
    return false;
  }
  *shape = std::move(read);
  return true;
}

}  // namespace velkor
