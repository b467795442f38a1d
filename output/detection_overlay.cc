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
constexpr int kLabelHeight = 20;
constexpr int kLabelAbove = 28;  // label top this far above the box when there is room
constexpr int kLabelInside = 4;  // otherwise this far below the box's top edge

// Float-to-int truncation toward zero, kept inside int range for absurd boxes.
int Trunc(float v) {
  constexpr float kLimit = 1.0e9f;
  if (!(v > -kLimit)) return -1000000000;
  if (v > kLimit) return 1000000000;
  return static_cast<int>(v);
}

}  // namespace

YuvColor OverlayColor(size_t index) {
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
  const int64_t x = box.x;
  const int64_t y = box.y;
  const int64_t x_end = x + box.width;
  const int64_t y_end = y + box.height;
  OverlayBox out;
  if (mode == ResizeMode::kCenterCrop && t.src_width > 0 && t.src_height > 0) {
    const float sx = static_cast<float>(t.dst_width) / static_cast<float>(t.src_width);
    const float sy = static_cast<float>(t.dst_height) / static_cast<float>(t.src_height);
    out.left = Trunc(static_cast<float>(x - t.src_x) * sx);
    out.right = Trunc(static_cast<float>(x_end - t.src_x) * sx);
    out.top = Trunc(static_cast<float>(y - t.src_y) * sy);
    out.bottom = Trunc(static_cast<float>(y_end - t.src_y) * sy);
  } else {
    const float fx =
        frame_width > 0 ? static_cast<float>(t.dst_width) / static_cast<float>(frame_width) : 1.0f;
    const float fy = frame_height > 0
                         ? static_cast<float>(t.dst_height) / static_cast<float>(frame_height)
                         : 1.0f;
    out.left = t.dst_x + Trunc(static_cast<float>(x) * fx);
    out.right = t.dst_x + Trunc(static_cast<float>(x_end) * fx);
    out.top = t.dst_y + Trunc(static_cast<float>(y) * fy);
    out.bottom = t.dst_y + Trunc(static_cast<float>(y_end) * fy);
  }
  out.bottom = std::min(out.bottom, output_height - 1);
  if (out.bottom <= 0) return out;
  out.top = std::max(std::min(out.top, output_height - 1), 0);
  out.left = std::max(std::min(out.left, output_width - 1), 0);
  out.right = std::max(std::min(out.right, output_width - 1), 0);
  out.visible = out.top < out.bottom && out.left < out.right;
  return out;
}

DetectionOverlay::DetectionOverlay(const brannik::WatermarkRenderer* renderer)
    : renderer_(renderer) {}

std::string DetectionOverlay::LabelText(const DetectionBox& box) {
  if (!(box.score > 0.0f)) return box.label;
  char score[16];
  std::snprintf(score, sizeof(score), " %.2f", std::min(1.0, static_cast<double>(box.score)));
  return box.label + score;
}

int DetectionOverlay::LabelScale(int output_height) {
  return std::max(1, output_height / kLabelScaleRows);
}

brannik::WatermarkImage DetectionOverlay::BuildCachedLabelWatermark(const std::string& text, int x,
                                                                    int y, int scale) {
  scale = std::max(1, scale);
  const std::string key = std::to_string(scale) + "x" + text;
  auto it = labels_.find(key);
  if (it == labels_.end()) {
    // Labels that carry a track id or a score rarely repeat for long: start afresh rather than
    // keep one image per text for the whole run.
    if (labels_.size() >= kMaxCachedLabels) labels_.clear();
    it = labels_.emplace(key, brannik::EnlargeWatermark(renderer_->RenderText(text, 0, 0), scale))
             .first;
  }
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
  FrameTransformInfo t = transform;
  if (!t.valid) {
    t = brannik::ComputeResizeGeometry(mode, detections.frame_width, detections.frame_height,
                                       output_width, output_height);
  }
  uint8_t* y_plane = picture.addr;
  uint8_t* uv_plane = picture.addr + static_cast<size_t>(picture.hor_stride) *
                                         static_cast<size_t>(picture.ver_stride);
  const int stride = picture.hor_stride;
  for (size_t i = 0; i < detections.boxes.size(); ++i) {
    const DetectionBox& box = detections.boxes[i];
    const OverlayBox b = MapDetectionBox(box, t, mode, detections.frame_width,
                                         detections.frame_height, output_width, output_height);
    if (!b.visible) continue;
    const YuvColor color = OverlayColor(i);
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
    if (box.label.empty()) continue;
    const int scale = LabelScale(output_height);
    const int above = kLabelAbove * scale;
    const int label_y = b.top >= above ? b.top - above
                                       : std::min(b.top + kLabelInside * scale,
                                                  output_height - kLabelHeight * scale);
    const brannik::WatermarkImage label =
        BuildCachedLabelWatermark(LabelText(box), b.left, label_y, scale);
    brannik::BlendRgbaOverNv12(label, picture.addr, picture.hor_stride, picture.ver_stride,
                               output_width, output_height);
  }
  return true;
}

}  // namespace velkor
