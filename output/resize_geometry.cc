/*
 * Computes source and destination rectangles from the two width and height ratios. Both start as
 * whole pictures; letterbox then shrinks the destination, centre crop shrinks the source, and
 * stretch changes neither.
 */
#include "output/resize_geometry.h"

#include <algorithm>
#include <cmath>

namespace brannik {

using velkor::FrameTransformInfo;
using velkor::ResizeMode;

int EvenSize(long value) {
  if (value <= 1) return 1;
  return static_cast<int>(value & ~1L);
}

FrameTransformInfo ComputeResizeGeometry(ResizeMode mode, int src_width, int src_height,
                                         int out_width, int out_height) {
  FrameTransformInfo t;
  if (src_width < 1 || src_height < 1 || out_width < 1 || out_height < 1) return t;
  t.mode = static_cast<int32_t>(mode);
  t.src_width = src_width;
  t.src_height = src_height;
  t.dst_width = out_width;
  t.dst_height = out_height;
  const double sx = static_cast<double>(out_width) / src_width;
  const double sy = static_cast<double>(out_height) / src_height;
  if (mode == ResizeMode::kLetterbox) {
    // The smaller ratio makes both sides fit: 1920x1080 into 640x640 scales by 1/3 to 640x360,
    // placed at (0, 140).
    const double scale = std::min(sx, sy);
    t.dst_width = std::min(out_width, EvenSize(std::lround(src_width * scale)));
    t.dst_height = std::min(out_height, EvenSize(std::lround(src_height * scale)));
    t.dst_x = ((out_width - t.dst_width) / 2) & ~1;
    t.dst_y = ((out_height - t.dst_height) / 2) & ~1;
  } else if (mode == ResizeMode::kCenterCrop) {
    // The larger ratio fills the output, so the source is cut instead: 1920x1080 into 640x640
    // reads 1080x1080 from (420, 0).
    const double scale = std::max(sx, sy);
    t.src_width = std::min(src_width, EvenSize(std::lround(out_width / scale)));
    t.src_height = std::min(src_height, EvenSize(std::lround(out_height / scale)));
    t.src_x = ((src_width - t.src_width) / 2) & ~1;
    t.src_y = ((src_height - t.src_height) / 2) & ~1;
  }
  t.output_width = out_width;
  t.output_height = out_height;
  t.valid = true;
  return t;
}

}  // namespace brannik
