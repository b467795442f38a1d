/*
 * Draws detection boxes with their labels, and zones or counting lines with their texts, straight
 * into an NV12 picture in memory. Draw and DrawShapes take coordinates in source pixels, map them
 * to output pixels through the frame's geometry, then change the luma and chroma planes in place.
 * Box outlines are painted through FillRectNv12, while shape edges are half blended pixel by
 * pixel. Both take their text images from one shared cache, filled on first use through the
 * renderer given at construction. The mapping functions touch no pixels and keep no state.
 */
#include "output/detection_overlay.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "output/resize_geometry.h"

namespace velkor {

using brannik::FillRectNv12;

namespace {

struct Rgb {
  int r, g, b;
};

constexpr Rgb kOverlayColors[kOverlayColorCount] = {
    {255, 0, 0},    // red
    {255, 165, 0},  // orange
    {255, 255, 0},  // yellow
    {0, 255, 0},    // green
    {0, 255, 255},  // cyan
    {0, 0, 255},    // blue
    {128, 0, 255},  // purple
};

constexpr int kOutlineThickness = 2;
constexpr int kLabelScaleRows = 540;  // rows of picture per step of label enlargement
// Rows set aside for a label at scale 1 when its top is held above the picture's bottom edge.
constexpr int kLabelHeight = 20;
constexpr int kLabelAbove = 28;  // label top this far above the box when there is room
constexpr int kLabelInside = 4;  // otherwise this far below the box's top edge

// Float-to-int truncation toward zero, kept inside int range for absurd boxes.
int Trunc(float v) {
  constexpr float kLimit = 1.0e9f;
  // Written as a negated comparison so that NaN, which fails every ordering test, also ends here
  // instead of reaching the cast, where it would be undefined behaviour.
  if (!(v > -kLimit)) return -1000000000;
  if (v > kLimit) return 1000000000;
  return static_cast<int>(v);
}

// Blends `color` half into one pixel's luma and into its 2x2 chroma block unless that block is
// `*last_block` (the previous pixel of the line), so that a block is not blended twice in a row.
void BlendPixel(uint8_t* y_plane, uint8_t* uv_plane, int stride, int x, int y,
                const YuvColor& color, int64_t* last_block) {
  uint8_t& luma = y_plane[static_cast<size_t>(y) * stride + x];
  // Rounded average of old and new: luma 16 under a colour of 145 gives (16 + 145 + 1) / 2 = 81.
  // The caller has already checked that x and y lie inside the picture.
  luma = static_cast<uint8_t>((luma + color.y + 1) / 2);
  // Byte offset of the U,V pair shared by a 2x2 block: (4, 2) and (5, 3) both give stride + 4.
  const int64_t block = static_cast<int64_t>(y / 2) * stride + (x / 2) * 2;
  if (block == *last_block) return;
  *last_block = block;
  uint8_t* uv = uv_plane + block;
  uv[0] = static_cast<uint8_t>((uv[0] + color.u + 1) / 2);
  uv[1] = static_cast<uint8_t>((uv[1] + color.v + 1) / 2);
}

// A one-pixel line from (x0, y0) to (x1, y1) (Bresenham), the pixels outside width x height
// skipped; the end point is left out so that joined edges blend their corner once.
void BlendLineNv12(uint8_t* y_plane, uint8_t* uv_plane, int stride, int width, int height, int x0,
                   int y0, int x1, int y1, const YuvColor& color) {
  const int dx = std::abs(x1 - x0);
  const int dy = -std::abs(y1 - y0);
  const int sx = x0 < x1 ? 1 : -1;
  const int sy = y0 < y1 ? 1 : -1;
  // Combined error for both axes, with dy held negative. From (0, 0) to (4, 2) it starts at 4 - 2
  // = 2, and the loop draws (0, 0), (1, 1), (2, 1) and (3, 2).
  int error = dx + dy;
  // Real offsets start at 0, so -1 lets the first visible pixel blend its chroma.
  int64_t last_block = -1;
  // Equal end points draw nothing at all.
  while (x0 != x1 || y0 != y1) {
    // Clipping is per pixel, so the loop still walks the hidden part of a line; PixelOf keeps that
    // walk bounded.
    if (x0 >= 0 && y0 >= 0 && x0 < width && y0 < height) {
      BlendPixel(y_plane, uv_plane, stride, x0, y0, color, &last_block);
    }
    // Taken once, before either update, so that both tests judge the same error and a diagonal
    // step can move x and y together.
    const int twice = 2 * error;
    if (twice >= dy) {
      error += dy;
      x0 += sx;
    }
    if (twice <= dx) {
      error += dx;
      y0 += sy;
    }
  }
}

// Output coordinates far outside the picture are cut to a bound the line loop can walk.
int PixelOf(double v) {
  // Limits an edge to about 131072 steps per axis, and keeps the value within what an int can hold
  // after rounding.
  constexpr double kLimit = 65536.0;
  return static_cast<int>(std::lround(std::max(-kLimit, std::min(kLimit, v))));
}

}  // namespace

YuvColor OverlayColor(size_t index) {
  // The modulo accepts any index: box 7 is red again, box 8 orange.
  const Rgb& rgb = kOverlayColors[index % kOverlayColorCount];
  return brannik::RgbToYuvColor(rgb.r, rgb.g, rgb.b);
}

OverlayBox MapDetectionBox(const DetectionBox& box, const FrameTransformInfo& transform_in,
                           ResizeMode mode, int frame_width, int frame_height, int output_width,
                           int output_height) {
  FrameTransformInfo t = transform_in;
  if (!t.valid) {
    t = brannik::ComputeResizeGeometry(mode, frame_width, frame_height, output_width,
                                       output_height);
  }
  // Widened to 64 bits first, so that the far edges are not summed in a narrower type.
  const int64_t x = box.x;
  const int64_t y = box.y;
  const int64_t x_end = x + box.width;
  const int64_t y_end = y + box.height;
  OverlayBox out;
  // A crop shows only a window of the source, so the window's origin is subtracted before scaling:
  // with src_x 420, src_width 1080 and dst_width 540, x = 960 lands on (960 - 420) * 0.5 = 270. An
  // empty window would divide by zero and takes the other branch.
  if (mode == ResizeMode::kCenterCrop && t.src_width > 0 && t.src_height > 0) {
    const float sx = static_cast<float>(t.dst_width) / static_cast<float>(t.src_width);
    const float sy = static_cast<float>(t.dst_height) / static_cast<float>(t.src_height);
    out.left = Trunc(static_cast<float>(x - t.src_x) * sx);
    out.right = Trunc(static_cast<float>(x_end - t.src_x) * sx);
    out.top = Trunc(static_cast<float>(y - t.src_y) * sy);
    out.bottom = Trunc(static_cast<float>(y_end - t.src_y) * sy);
  } else {
    // Otherwise the whole frame is scaled into the destination rectangle and then shifted by its
    // origin. A 720-row frame shown 360 rows high at dst_y 140 puts y = 360 on 140 + 180 = 320.
    const float fx =
        frame_width > 0 ? static_cast<float>(t.dst_width) / static_cast<float>(frame_width) : 1.0f;
    const float fy = frame_height > 0
                         ? static_cast<float>(t.dst_height) / static_cast<float>(frame_height)
                         : 1.0f;
    // The offset is added after truncation, which matters for negative values: -1.5 becomes -1
    // before the shift, whatever the offset.
    out.left = t.dst_x + Trunc(static_cast<float>(x) * fx);
    out.right = t.dst_x + Trunc(static_cast<float>(x_end) * fx);
    out.top = t.dst_y + Trunc(static_cast<float>(y) * fy);
    out.bottom = t.dst_y + Trunc(static_cast<float>(y_end) * fy);
  }
  // The bottom edge goes first because it decides the early return; past that test it is known to
  // be positive and needs no lower clamp. On that return the other edges stay unclamped.
  out.bottom = std::min(out.bottom, output_height - 1);
  if (out.bottom <= 0) return out;
  out.top = std::max(std::min(out.top, output_height - 1), 0);
  out.left = std::max(std::min(out.left, output_width - 1), 0);
  out.right = std::max(std::min(out.right, output_width - 1), 0);
  // Clamping collapses a box that lies wholly beside the picture: 700 to 760 on a 640-pixel output
  // becomes 639 to 639, which fails the strict comparison.
  out.visible = out.top < out.bottom && out.left < out.right;
  return out;
}

ZonePoint MapOverlayPoint(ZonePoint point, const FrameTransformInfo& transform_in, ResizeMode mode,
                          int frame_width, int frame_height, int output_width, int output_height) {
  FrameTransformInfo t = transform_in;
  if (!t.valid) {
    t = brannik::ComputeResizeGeometry(mode, frame_width, frame_height, output_width,
                                       output_height);
  }
  // The same choice of branch as in MapDetectionBox, so shapes and boxes stay aligned, but in
  // double precision and left fractional; PixelOf rounds later.
  if (mode == ResizeMode::kCenterCrop && t.src_width > 0 && t.src_height > 0) {
    return {(point.x - t.src_x) * t.dst_width / t.src_width,
            (point.y - t.src_y) * t.dst_height / t.src_height};
  }
  const double fx = frame_width > 0 ? static_cast<double>(t.dst_width) / frame_width : 1.0;
  const double fy = frame_height > 0 ? static_cast<double>(t.dst_height) / frame_height : 1.0;
  return {t.dst_x + point.x * fx, t.dst_y + point.y * fy};
}

DetectionOverlay::DetectionOverlay(const brannik::WatermarkRenderer* renderer)
    : renderer_(renderer) {}

std::string DetectionOverlay::LabelText(const DetectionBox& box) {
  // Zero, negative and NaN scores all leave the label without a number.
  if (!(box.score > 0.0f)) return box.label;
  char score[16];
  // The cap at 1.0 bounds the text to five characters, such as " 1.00", well within the buffer.
  std::snprintf(score, sizeof(score), " %.2f", std::min(1.0, static_cast<double>(box.score)));
  return box.label + score;
}

int DetectionOverlay::LabelScale(int output_height) {
  return std::max(1, output_height / kLabelScaleRows);
}

brannik::WatermarkImage DetectionOverlay::BuildCachedLabelWatermark(const std::string& text, int x,
                                                                    int y, int scale) {
  // Raised before the key is built, so scales 0 and 1 share one entry.
  scale = std::max(1, scale);
  // The scale's digits end at the first "x", so the same text at two scales, or a text that itself
  // begins with digits, cannot collide.
  const std::string key = std::to_string(scale) + "x" + text;
  auto it = labels_.find(key);
  if (it == labels_.end()) {
    // Labels that carry a track id or a score rarely repeat for long: start afresh rather than
    // keep one image per text for the whole run.
    if (labels_.size() >= kMaxCachedLabels) labels_.clear();
    it = labels_.emplace(key, brannik::EnlargeWatermark(renderer_->RenderText(text, 0, 0), scale))
             .first;
  }
  // A copy, so that placing it leaves the cached entry at (0, 0) and a later clearing of the cache
  // does not affect the caller.
  brannik::WatermarkImage image = it->second;
  image.x = x;
  image.y = y;
  return image;
}

bool DetectionOverlay::Draw(const DetectionFrame& detections,
                            const brannik::EncoderPicture& picture, int output_width,
                            int output_height, ResizeMode mode,
                            const FrameTransformInfo& transform) {
  if (picture.addr == nullptr) return false;
  if (detections.frame_width <= 0 || detections.frame_height <= 0) return true;
  // Settled ahead of the loop, so that the geometry is worked out from the detection frame's size
  // at this one place for all boxes.
  FrameTransformInfo t = transform;
  if (!t.valid) {
    t = brannik::ComputeResizeGeometry(mode, detections.frame_width, detections.frame_height,
                                       output_width, output_height);
  }
  uint8_t* y_plane = picture.addr;
  // Chroma begins after ver_stride rows, padding included, not after the visible rows: strides of
  // 1920 x 1088 put it at byte 2088960 even when 1080 rows are shown.
  uint8_t* uv_plane = picture.addr + static_cast<size_t>(picture.hor_stride) *
                                         static_cast<size_t>(picture.ver_stride);
  const int stride = picture.hor_stride;
  for (size_t i = 0; i < detections.boxes.size(); ++i) {
    const DetectionBox& box = detections.boxes[i];
    const OverlayBox b = MapDetectionBox(box, t, mode, detections.frame_width,
                                         detections.frame_height, output_width, output_height);
    if (!b.visible) continue;
    // The colour follows the position in the list, so a skipped box does not shift the colours of
    // those after it.
    const YuvColor color = OverlayColor(i);
    // The outline thickens inwards: top 10 and bottom 50 paint rows 10, 11, 50 and 49. The + 1
    // turns OverlayBox's inclusive edges into ends one past the last pixel.
    for (int k = 0; k < kOutlineThickness; ++k) {
      FillRectNv12(y_plane, uv_plane, stride, output_width, output_height, b.left, b.top + k,
                   b.right + 1, b.top + k + 1, color);
      FillRectNv12(y_plane, uv_plane, stride, output_width, output_height, b.left, b.bottom - k,
                   b.right + 1, b.bottom - k + 1, color);
      FillRectNv12(y_plane, uv_plane, stride, output_width, output_height, b.left + k, b.top,
                   b.left + k + 1, b.bottom + 1, color);
      FillRectNv12(y_plane, uv_plane, stride, output_width, output_height, b.right - k, b.top,
                   b.right - k + 1, b.bottom + 1, color);
    }
    // A box without a label gets its outline but no score either.
    if (box.label.empty()) continue;
    const int scale = LabelScale(output_height);
    const int above = kLabelAbove * scale;
    // At 1080 rows the scale is 2 and the margin 56: a box top at 100 puts the label at 44, while
    // a top at 30 leaves no room and puts it inside at 38. The bottom limit matters only on very
    // short pictures.
    const int label_y = b.top >= above ? b.top - above
                                       : std::min(b.top + kLabelInside * scale,
                                                  output_height - kLabelHeight * scale);
    // Blended after the outline, so the label covers it; later boxes in turn draw over earlier
    // labels.
    const brannik::WatermarkImage label =
        BuildCachedLabelWatermark(LabelText(box), b.left, label_y, scale);
    brannik::BlendRgbaOverNv12(label, picture.addr, picture.hor_stride, picture.ver_stride,
                               output_width, output_height);
  }
  return true;
}

bool DetectionOverlay::DrawShapes(const OverlayShapes& shapes, int frame_width, int frame_height,
                                  const brannik::EncoderPicture& picture, int output_width,
                                  int output_height, ResizeMode mode,
                                  const FrameTransformInfo& transform) {
  if (picture.addr == nullptr) return false;
  // The shapes' own size is a divisor below, so zero has to leave here.
  if (frame_width <= 0 || frame_height <= 0 || shapes.width <= 0 || shapes.height <= 0) {
    return true;
  }
  uint8_t* y_plane = picture.addr;
  uint8_t* uv_plane = picture.addr + static_cast<size_t>(picture.hor_stride) *
                                         static_cast<size_t>(picture.ver_stride);
  // First of two scalings, from the settings' picture to the decoded one: with shapes given for
  // 1920 columns and a decoded width of 960, x = 800 becomes 400. MapOverlayPoint then takes it to
  // the output.
  const double sx = static_cast<double>(frame_width) / shapes.width;
  const double sy = static_cast<double>(frame_height) / shapes.height;
  static const YuvColor kZoneColor = brannik::RgbToYuvColor(0, 255, 255);
  static const YuvColor kLineColor = brannik::RgbToYuvColor(255, 255, 0);
  const int scale = LabelScale(output_height);
  for (const OverlayShape& shape : shapes.shapes) {
    // Also guarantees that points[1] exists for the text position of an open line.
    if (shape.points.size() < 2) continue;
    std::vector<ZonePoint> points;
    for (const ZonePoint& p : shape.points) {
      points.push_back(MapOverlayPoint({p.x * sx, p.y * sy}, transform, mode, frame_width,
                                       frame_height, output_width, output_height));
    }
    const YuvColor& color = shape.closed ? kZoneColor : kLineColor;
    // Four points give four edges when closed, the last wrapping to point 0 through the modulo
    // below, and three when open.
    const size_t edges = shape.closed ? points.size() : points.size() - 1;
    for (size_t i = 0; i < edges; ++i) {
      const ZonePoint& a = points[i];
      const ZonePoint& b = points[(i + 1) % points.size()];
      BlendLineNv12(y_plane, uv_plane, picture.hor_stride, output_width, output_height,
                    PixelOf(a.x), PixelOf(a.y), PixelOf(b.x), PixelOf(b.y), color);
    }
    if (shape.text.empty()) continue;
    // For an open shape with more than two points this is the middle of its first segment.
    const ZonePoint at = shape.closed ? points[0]
                                      : ZonePoint{(points[0].x + points[1].x) / 2.0,
                                                  (points[0].y + points[1].y) / 2.0};
    // Inside the picture, on even offsets as the blend wants them.
    const int x = std::max(0, std::min(PixelOf(at.x) + 4, output_width - 8)) & ~1;
    // With 1080 rows and scale 2 the limit is 1040, so a point at row 1075 puts its text there,
    // and one at 101 gives 105, evened to 104. The outer max wins when the label is taller than
    // the picture.
    const int y =
        std::max(0, std::min(PixelOf(at.y) + 4, output_height - kLabelHeight * scale)) & ~1;
    const brannik::WatermarkImage label = BuildCachedLabelWatermark(shape.text, x, y, scale);
    brannik::BlendRgbaOverNv12(label, picture.addr, picture.hor_stride, picture.ver_stride,
                               output_width, output_height);
  }
  return true;
}

}  // namespace velkor
