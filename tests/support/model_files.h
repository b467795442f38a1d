// Test helpers for the detection engine and the NPU-runtime stand-in: the models made at build
// time under build/model/, the stand-in's container written with any presentation, and pictures with
// strongly coloured rectangles (what the demo detector finds) in NV12. Header-only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.h"

namespace testing_support {

// A file of the build's model folder, which it fills with the demo detector
// (tools/models/make_models.py).
inline std::string ModelPath(const std::string& name) {
  return std::string(TESMORA_MODEL_DIR) + "/" + name;
}

// A random-weight YOLOv8 model the build makes for timing ("yolov8n_rk3588.rknn", ...).
inline std::string RandomModelPath(const std::string& name) {
  return std::string(TESMORA_RANDOM_MODEL_DIR) + "/" + name;
}

// How a container presents the tensors (codes of rknn_api.h).
struct Presentation {
  uint8_t input_fmt = 1;                         // NHWC
  uint8_t input_type = 3;                        // UINT8
  uint8_t output_fmt = 0;                        // NCHW
  uint8_t output_type = 0;                       // FP32
  std::vector<std::pair<int32_t, float>> quant;  // one (zero point, scale) per output
};

// The container of the stand-in's rknn_api.h around `onnx`.
inline std::vector<uint8_t> Container(const std::vector<uint8_t>& onnx, const Presentation& p) {
  std::vector<uint8_t> out = {'T', 'S', 'R', 'K', 'N', 'N', '0', '1'};
  auto u32 = [&out](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  u32(static_cast<uint32_t>(24 + 8 * p.quant.size()));
  u32(1);
  out.insert(out.end(), {p.input_fmt, p.input_type, p.output_fmt, p.output_type});
  u32(static_cast<uint32_t>(p.quant.size()));
  for (const auto& [zp, scale] : p.quant) {
    u32(static_cast<uint32_t>(zp));
    uint32_t bits = 0;
    std::memcpy(&bits, &scale, 4);
    u32(bits);
  }
  out.insert(out.end(), onnx.begin(), onnx.end());
  return out;
}

// The demo detector's INT8 quantisation (as make_models.py writes it): box logits -12..0, class
// scores and score sums 0..1.
inline std::vector<std::pair<int32_t, float>> DemoQuant() {
  std::vector<std::pair<int32_t, float>> q;
  for (int b = 0; b < 3; ++b) {
    q.push_back({127, 12.0f / 255.0f});
    q.push_back({-128, 1.0f / 255.0f});
    q.push_back({-128, 1.0f / 255.0f});
  }
  return q;
}

struct Rect {
  int x, y, width, height;
  uint8_t r, g, b;
};

// BT.601 limited range, the inverse of the engine's conversion.
inline void RgbToYuv(int r, int g, int b, uint8_t* y, uint8_t* u, uint8_t* v) {
  auto clamp = [](int x) { return static_cast<uint8_t>(x < 0 ? 0 : (x > 255 ? 255 : x)); };
  *y = clamp(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
  *u = clamp(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
  *v = clamp(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

// An NV12 picture (luma rows of `hor_stride` bytes, `ver_stride` rows, then chroma) of a grey
// ramp background with the rectangles painted over it. Rectangle edges should be even.
inline std::vector<uint8_t> SceneNv12(int width, int height, int hor_stride, int ver_stride,
                                      const std::vector<Rect>& rects) {
  std::vector<uint8_t> pic(static_cast<size_t>(hor_stride) * ver_stride * 3 / 2, 0);
  uint8_t* chroma = pic.data() + static_cast<size_t>(hor_stride) * ver_stride;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int r = 60 + (x * 120) / width, g = r, b = r;  // grey: no colour
      for (const Rect& rect : rects) {
        if (x >= rect.x && x < rect.x + rect.width && y >= rect.y && y < rect.y + rect.height) {
          r = rect.r;
          g = rect.g;
          b = rect.b;
        }
      }
      uint8_t yy, u, v;
      RgbToYuv(r, g, b, &yy, &u, &v);
      pic[static_cast<size_t>(y) * hor_stride + x] = yy;
      if (y % 2 == 0 && x % 2 == 0) {
        chroma[static_cast<size_t>(y / 2) * hor_stride + x] = u;
        chroma[static_cast<size_t>(y / 2) * hor_stride + x + 1] = v;
      }
    }
  }
  return pic;
}

// Intersection over union of two boxes given as x, y, width, height.
inline double BoxIoU(double ax, double ay, double aw, double ah, double bx, double by, double bw,
                     double bh) {
  const double w = std::max(0.0, std::min(ax + aw, bx + bw) - std::max(ax, bx));
  const double h = std::max(0.0, std::min(ay + ah, by + bh) - std::max(ay, by));
  const double inter = w * h;
  const double uni = aw * ah + bw * bh - inter;
  return uni <= 0 ? 0 : inter / uni;
}

}  // namespace testing_support
