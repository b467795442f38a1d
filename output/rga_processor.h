// Picture preparation for the branch outputs: the 2D engine scales and converts a decoded picture
// straight into the encoder's NV12 input picture, and the on-screen RGBA image is blended in
// software. Also the software path used once the engine has failed: a plain plane copy with
// chroma-order and 4:2:2 conversion, no scaling.
//
// RgaProcessor has no state: every call imports, uses and releases its engine handles itself,
// so one processor may be shared by any number of callers. All calls are synchronous; the
// picture is complete when they return.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/media_types.h"
#include "platform/rga/im2d.h"

namespace brannik {

// The encoder's NV12 input picture as the 2D engine (descriptor) and the CPU (address) reach it:
// a luma plane of hor_stride x ver_stride bytes followed by the interleaved Cb/Cr plane.
// `fd` is -1 and `addr` null when the picture is not reachable that way.
struct EncoderPicture {
  int fd = -1;
  uint8_t* addr = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  int32_t hor_stride = 0;
  int32_t ver_stride = 0;
};

// Reads the picture description of an open encoder (MppEncoder or a test double with the same
// accessors). The descriptor and address are asked for once.
template <typename Encoder>
EncoderPicture DescribeEncoderPicture(const Encoder& encoder) {
  EncoderPicture picture;
  picture.fd = encoder.input_fd();
  picture.addr = encoder.input_addr();
  picture.width = encoder.width();
  picture.height = encoder.height();
  picture.hor_stride = encoder.hor_stride();
  picture.ver_stride = encoder.ver_stride();
  return picture;
}

// Where a source of src_width x src_height lands in an output of out_width x out_height for a
// resize mode: the source rectangle read, the destination rectangle written, the output size,
// valid = true. Rectangle offsets are even; sizes are even unless they span the whole picture.
// Any size below 1 gives an all-zero record with valid = false.
velkor::FrameTransformInfo ComputeResizeGeometry(velkor::ResizeMode mode, int src_width,
                                                 int src_height, int out_width, int out_height);

// Sets an NV12 picture to black: hor_stride x ver_stride luma bytes to 0, then half as many
// chroma bytes to 128. A null address does nothing.
void ClearNv12ToBlack(uint8_t* addr, int hor_stride, int ver_stride);

// Blends an RGBA image (straight alpha) over an NV12 picture in place: luma per pixel, chroma per
// 2x2 block with the block's averaged colour and alpha, BT.601 limited-range integer formulas.
// Only pixels inside both the image and [0, clip_width) x [0, clip_height) change; a chroma
// block cut by an odd clip edge is left alone. Returns false when the picture address is null or
// the image's rgba holds fewer than width*height*4 bytes; an empty image is nothing to do (true).
bool BlendRgbaOverNv12(const WatermarkImage& image, uint8_t* addr, int hor_stride, int ver_stride,
                       int clip_width, int clip_height);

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

  // Blends `image` over the encoder picture, clipped to the encoder's width and height. False
  // when the picture has no CPU address (or the image is malformed); true for an empty image.
  bool BlendWatermarkOnNv12(const WatermarkImage& image, const EncoderPicture& encoder) const;
  template <typename Encoder>
  bool BlendWatermarkOnNv12(const WatermarkImage& image, Encoder* encoder) const {
    if (encoder == nullptr) return false;
    return BlendWatermarkOnNv12(image, DescribeEncoderPicture(*encoder));
  }

 private:
  // The intermediate picture of two-pass scaling, kept between calls (one thread per
  // processor, as for every call of this class).
  mutable std::vector<uint8_t> scratch_;
};

// Software preparation for a branch whose engine path failed: copies `frame` into the encoder
// picture at the same size, converting NV21/NV16/NV61 to NV12 (4:2:2 keeps every second chroma
// row). False without a log when either side has no CPU address; a size mismatch or an
// unsupported format is logged under "[V2][<role>]" and returns false.
bool PrepareFrameWithoutRga(const DecodedFrame& frame, const EncoderPicture& encoder,
                            const std::string& role);

// The branch's one-way switch to the software path. Activate sets it (for good, even when
// re-initialisation fails), re-initialises the branch at the decoded size through `ensure_ready`
// and logs the switch once, when that succeeds. Reset is for the branch's Stop.
class SoftwareFallback {
 public:
  bool active() const { return active_; }
  template <typename EnsureReady>
  bool Activate(const DecodedFrame& frame, const std::string& role, EnsureReady&& ensure_ready) {
    if (active_) return true;
    active_ = true;
    const bool ready = ensure_ready(frame.width, frame.height);
    if (ready) LogActivated(role, frame.width, frame.height);
    return ready;
  }
  void Reset() { active_ = false; }

 private:
  static void LogActivated(const std::string& role, int width, int height);
  bool active_ = false;
};

}  // namespace brannik
