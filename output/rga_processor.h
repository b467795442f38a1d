// The 2D-engine step of picture preparation: RgaProcessor scales and converts a decoded picture
// straight into the encoder's NV12 input picture (both reached by descriptor), per resize mode,
// and then blends the on-screen RGBA image in software (output/nv12_picture.h).
//
// Every call imports, uses and releases its engine handles itself; the only state kept between
// calls is the intermediate picture of two-pass scaling, so a processor belongs to one thread
// at a time. All calls are synchronous; the picture is complete when they return.
#pragma once

#include <cstdint>
#include <vector>

#include "common/media_types.h"
#include "output/nv12_picture.h"
#include <im2d.h>

namespace brannik {

class RgaProcessor {
 public:
  // The engine's format code for an MPP frame format (low 20 bits): 0 -> 0xA00 (NV12),
  // 2 -> 0x800 (NV16), 5 -> 0xE00 (NV21), 7 -> 0xC00 (NV61); -1 for everything else.
  int ToRgaFormat(int format) const;

  // Scales `frame` into the encoder picture per `mode` (black bars for letterbox and centre crop),
  // stores the geometry in `*transform` (may be null), then blends `image` when it has pixels.
  // False without a log when the encoder picture or the frame has no descriptor; every other
  // failure is logged once here. The transform is left untouched when a size is below 1.
  bool ProcessFrame(const DecodedFrame& frame, const WatermarkImage& image,
                    const EncoderPicture& encoder, velkor::ResizeMode mode,
                    velkor::FrameTransformInfo* transform) const;
  template <typename Encoder>
  bool ProcessFrame(const DecodedFrame& frame, const WatermarkImage& image, Encoder* encoder,
                    velkor::ResizeMode mode, velkor::FrameTransformInfo* transform) const {
    if (encoder == nullptr) return false;
    return ProcessFrame(frame, image, DescribeEncoderPicture(*encoder), mode, transform);
  }

  // Scales `src_rect` of `src` into `dst_rect` of `dst` (with the format conversion the buffers
  // imply): in one engine pass within its 1/16..16 range, else in two passes through an NV12
  // picture of intermediate size, so that no branch ever loses its size for a scale factor.
  IM_STATUS ScaleInRange(const rga_buffer_t& src, const im_rect& src_rect, const rga_buffer_t& dst,
                         const im_rect& dst_rect) const;

 private:
  // The intermediate picture of two-pass scaling, kept between calls (one thread per
  // processor, as for every call of this class).
  mutable std::vector<uint8_t> scratch_;
};

}  // namespace brannik
