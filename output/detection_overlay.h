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

#include "common/media_types.h"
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
