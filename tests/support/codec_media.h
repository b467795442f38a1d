// Media for the codec tests and benchmarks: the lavfi source their clips are made from, its raw
// NV12 reference pictures, a painted input picture and the PSNR of a decoded one. Header-only.
// Making, caching and probing media is in tests/support/media.h.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/media.h"
#include "tests/support/process.h"

namespace testing_support {

// The lavfi source every clip is made from: moving test pattern, `frames` pictures.
inline std::string Source(int width, int height, int frames, int rate = 25) {
  return "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
         ":rate=" + std::to_string(rate) + ",trim=end_frame=" + std::to_string(frames);
}

// Raw NV12 pictures of the source, tightly packed (width x height luma, then chroma).
inline std::vector<uint8_t> RawNv12(const std::string& dir, int width, int height, int frames) {
  const std::string path =
      dir + "/ref_" + std::to_string(width) + "x" + std::to_string(height) + ".nv12";
  if (!Ffmpeg({"-f", "lavfi", "-i", Source(width, height, frames), "-pix_fmt", "nv12", "-f",
               "rawvideo", path})) {
    return {};
  }
  return ReadBytes(path);
}

// PSNR in dB of `width` x `height` luma+chroma of an NV12 picture with strides against a packed
// reference picture. 99 for identical pictures.
inline double PsnrNv12(const uint8_t* picture, int hor_stride, int ver_stride, const uint8_t* ref,
                       int width, int height) {
  double sse = 0;
  size_t count = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double d = double(picture[size_t(y) * hor_stride + x]) - ref[size_t(y) * width + x];
      sse += d * d;
      ++count;
    }
  }
  const uint8_t* uv = picture + size_t(hor_stride) * ver_stride;
  const uint8_t* ref_uv = ref + size_t(width) * height;
  for (int y = 0; y < height / 2; ++y) {
    for (int x = 0; x < width; ++x) {
      const double d = double(uv[size_t(y) * hor_stride + x]) - ref_uv[size_t(y) * width + x];
      sse += d * d;
      ++count;
    }
  }
  if (sse == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * double(count) / sse);
}

// Fills an NV12 picture with a moving diagonal ramp (frame `index`).
inline void PaintNv12(uint8_t* dst, int width, int height, int hor_stride, int ver_stride,
                      int index) {
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      dst[size_t(y) * hor_stride + x] = uint8_t((5 * index + 2 * y + 3 * x) & 0xFF);
    }
  }
  uint8_t* uv = dst + size_t(hor_stride) * ver_stride;
  for (int y = 0; y < height / 2; ++y) {
    for (int x = 0; x + 1 < width; x += 2) {
      uv[size_t(y) * hor_stride + x] = uint8_t(96 + ((3 * index + x / 2) % 64));
      uv[size_t(y) * hor_stride + x + 1] = uint8_t(160 - ((2 * index + y) % 64));
    }
  }
}

}  // namespace testing_support
