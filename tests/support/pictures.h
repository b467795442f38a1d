// Test pictures: real frames from ffmpeg's lavfi sources, packed into the four semi-planar layouts
// with arbitrary strides, memfd-backed buffers and decoded pictures in them, ffmpeg-scaled
// references and PSNR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/media_types.h"

namespace testing_support {

enum class Layout { kNv12, kNv21, kNv16, kNv61 };

const char* LayoutName(Layout layout);
int RgaFormatOf(Layout layout);       // 0xA00, 0xE00, 0x800, 0xC00
uint32_t MppFormatOf(Layout layout);  // 0, 5, 2, 7
bool Is422(Layout layout);
bool IsCrFirst(Layout layout);
// Bytes of a semi-planar picture with these strides (luma plane + chroma plane).
size_t SemiPlanarBytes(Layout layout, int hor_stride, int ver_stride);

// A planar YUV picture (4:2:0 or 4:2:2), limited range.
struct PlanarPicture {
  int width = 0;
  int height = 0;
  bool is422 = false;
  std::vector<uint8_t> y, u, v;
  int chroma_width() const { return (width + 1) / 2; }
  int chroma_height() const { return is422 ? height : (height + 1) / 2; }
};

// One frame of the lavfi `source` (e.g. "testsrc2", "smptebars", "color=c=0x303030") at
// width x height.
bool MakePicture(const std::string& source, int width, int height, bool is422, PlanarPicture* out,
                 std::string* error);

// Writes `picture` into `dst` in `layout` with the given strides; padding bytes are left as they
// were. The picture's subsampling must match the layout's.
void PackSemiPlanar(const PlanarPicture& picture, Layout layout, int hor_stride, int ver_stride,
                    uint8_t* dst);

// Reads an NV12 rectangle out of a picture buffer as planar 4:2:0 (x, y even).
PlanarPicture ExtractNv12(const uint8_t* base, int hor_stride, int ver_stride, int x, int y,
                          int width, int height);

// Runs ffmpeg on `input` with the filter chain `filter` and returns its output frame as raw
// `out_pix_fmt` ("yuv420p" or "rgb24") of out_width x out_height.
bool FfmpegReference(const PlanarPicture& input, const std::string& filter, int out_width,
                     int out_height, const std::string& out_pix_fmt, std::vector<uint8_t>* out,
                     std::string* error);

// PSNR in dB of two equally long byte runs (99 when identical).
double Psnr(const uint8_t* a, const uint8_t* b, size_t count);
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// A shared-memory buffer with a real descriptor (the stand-ins' dma-buf memory), mapped for the
// test's CPU access. Zero-filled.
class MemfdBuffer {
 public:
  explicit MemfdBuffer(size_t size);
  ~MemfdBuffer();
  MemfdBuffer(const MemfdBuffer&) = delete;
  MemfdBuffer& operator=(const MemfdBuffer&) = delete;
  bool ok() const { return data_ != nullptr; }
  int fd() const { return fd_; }
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  int fd_ = -1;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// A decoded picture as the decoder stand-in hands it over: a semi-planar picture in a memfd
// buffer and the frame record that points at it (descriptor and mapping). `frame` is the test's
// to change; the buffer lives as long as this object.
class DecodedPicture {
 public:
  // A zeroed picture in the MPP format `mpp_format` (4:2:2 when its low 20 bits are 2 or 7,
  // 4:2:0 otherwise).
  DecodedPicture(int width, int height, int hor_stride, int ver_stride, uint32_t mpp_format);
  // `picture` packed in `layout` with strides aligned to 16, as the decoder allocates them.
  DecodedPicture(const PlanarPicture& picture, Layout layout);

  // The frame record with this presentation time.
  brannik::DecodedFrame At(uint64_t pts_ms) const;
  uint8_t* data() const { return memory_.data(); }
  size_t size() const { return memory_.size(); }

  brannik::DecodedFrame frame;

 private:
  MemfdBuffer memory_;
};

}  // namespace testing_support
