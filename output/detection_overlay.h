// Detection boxes and labels drawn straight into a branch's NV12 encoder picture. Boxes arrive
// in the pixel space of the decoded picture and are mapped through the geometry the picture was
// prepared with, so they follow letterboxing and cropping.
//
// Threading: a DetectionOverlay belongs to one branch and is used by that branch's processing
// thread only (its label cache is unguarded).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/media_types.h"
#include "common/zone_settings.h"
#include "output/nv12_picture.h"
#include "output/watermark_renderer.h"

namespace velkor {

using brannik::YuvColor;

// Colour of box `index`: red, orange, yellow, green, cyan, blue, purple, then red again.
YuvColor OverlayColor(size_t index);
constexpr size_t kOverlayColorCount = 7;

// A detection box in output pixels: inclusive edges; `visible` false when it was skipped.
struct OverlayBox {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  bool visible = false;
};

// Maps a box of a frame_width x frame_height picture into the output through `transform`
// (computed from the sizes and `mode` when not valid), then clamps it to the output; boxes that
// end above the picture or collapse are not visible. Single-precision, truncating.
OverlayBox MapDetectionBox(const DetectionBox& box, const FrameTransformInfo& transform,
                           ResizeMode mode, int frame_width, int frame_height, int output_width,
                           int output_height);

// A zone (closed polygon) or a counting line as the ai stream draws it, with its text (its name
// and counts).
struct OverlayShape {
  std::vector<ZonePoint> points;
  bool closed = true;
  std::string text;
};

// The shapes of a run, their points in the pixels of a `width` x `height` picture (the input
// picture as the settings give it; a decoded picture of another size is scaled to it).
struct OverlayShapes {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<OverlayShape> shapes;
};

// Maps a point of a frame_width x frame_height picture into the output as MapDetectionBox maps
// a box's corner (not clamped).
ZonePoint MapOverlayPoint(ZonePoint point, const FrameTransformInfo& transform, ResizeMode mode,
                          int frame_width, int frame_height, int output_width, int output_height);

class DetectionOverlay {
 public:
  // `renderer` draws the labels and must outlive the overlay.
  explicit DetectionOverlay(const brannik::WatermarkRenderer* renderer);

  // Draws every box of `detections` as a two-pixel outline in its palette colour, with its label
  // and score ("PERSON 0.87", LabelText) above it (inside the box near the top edge), the label
  // enlarged LabelScale times so that it stays readable on large pictures. `transform` is the geometry of the current
  // picture; output size and mode are the branch's. False only when the picture has no CPU
  // address; a detection frame without a size draws nothing and succeeds.
  bool Draw(const DetectionFrame& detections, const brannik::EncoderPicture& picture,
            int output_width, int output_height, ResizeMode mode,
            const FrameTransformInfo& transform);

  // Draws every shape as a one-pixel line half blended into the picture (luma per pixel, chroma
  // once per 2x2 block it crosses), zones in cyan and lines in yellow, its text beside its first
  // point (a line's at its middle). `frame_width` x `frame_height` is the decoded picture's size.
  // False only when the picture has no CPU address.
  bool DrawShapes(const OverlayShapes& shapes, int frame_width, int frame_height,
                  const brannik::EncoderPicture& picture, int output_width, int output_height,
                  ResizeMode mode, const FrameTransformInfo& transform);

  // The label rendered once per distinct text and scale (at (0, 0), each font pixel `scale` x
  // `scale` pixels) and returned placed at (x, y) as is. The cache holds at most
  // kMaxCachedLabels texts; a new one beyond that empties it first.
  static constexpr size_t kMaxCachedLabels = 256;
  brannik::WatermarkImage BuildCachedLabelWatermark(const std::string& text, int x, int y,
                                                    int scale = 1);

  // The text drawn for a box: its label, then its score with two decimals when it has one.
  static std::string LabelText(const DetectionBox& box);
  // How many times the 5x7 font is enlarged on a picture `output_height` rows high: once per 540
  // rows (1 up to 1079 rows, 2 at 1080p, 4 at 2160p), so a label keeps about the same share of
  // the picture.
  static int LabelScale(int output_height);

  size_t label_cache_size() const { return labels_.size(); }
  void Clear() { labels_.clear(); }

 private:
  const brannik::WatermarkRenderer* renderer_;
  std::unordered_map<std::string, brannik::WatermarkImage> labels_;
};

}  // namespace velkor
