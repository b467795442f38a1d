// Picture helpers of the model-input preparation: the letterbox geometry, the MPP to
// librga format table and the CPU's BT.601 conversion of one pixel. Plain functions of their
// arguments; the engine strings them together.
#pragma once

#include <cstdint>
#include <string>

#include "common/media_types.h"

namespace velkor {

// The geometry of one letterbox, handed from preprocessing to output decoding.
struct LetterboxInfo {
  float scale = 1.0f;         // model-input pixels per source pixel
  int32_t pad_x = 0;          // columns of padding left of the picture
  int32_t pad_y = 0;          // rows of padding above it
  int32_t resized_width = 0;  // the scaled picture, model-input pixels
  int32_t resized_height = 0;
};

// Padding value of the model input, in all three channels.
constexpr uint8_t kLetterboxPadValue = 114;

// The whole `width` x `height` frame scaled uniformly and centred in `input_width` x
// `input_height` (single-precision arithmetic; an odd remainder goes right or bottom).
LetterboxInfo ComputeLetterbox(int32_t width, int32_t height, int32_t input_width,
                               int32_t input_height);

// librga format code of an MPP frame format (low 20 bits used): 0 -> NV12, 2 -> NV16, 5 -> NV21,
// 7 -> NV61; -1 for every other code.
int32_t ToRgaFormat(uint32_t mpp_format);

// Limited-range BT.601 in integer form, each channel clamped to 0..255.
inline void Bt601ToRgb(int32_t y, int32_t u, int32_t v, uint8_t* r, uint8_t* g, uint8_t* b) {
  const int32_t c = y - 16, d = u - 128, e = v - 128;
  auto clamp = [](int32_t x) { return static_cast<uint8_t>(x < 0 ? 0 : (x > 255 ? 255 : x)); };
  *r = clamp((298 * c + 409 * e + 128) >> 8);
  *g = clamp((298 * c - 100 * d - 208 * e + 128) >> 8);
  *b = clamp((298 * c + 516 * d + 128) >> 8);
}

// Converts the source pixel (x, y) of a semi-planar frame. False with `error` set for a frame
// without CPU address, a null output pointer or an unsupported format.
bool SampleRgbPixel(const brannik::DecodedFrame& frame, int32_t x, int32_t y, uint8_t* r,
                    uint8_t* g, uint8_t* b, std::string* error);

}  // namespace velkor
