// PictureBuffer: one NV12 picture in memory of the media process platform (a DRM buffer, as
// the decoder's own pictures are), which the 2D engine reaches by descriptor and the CPU by
// address. The outputs take a picture drawn here exactly as they take a decoded one.
//
// Lifecycle: construct (empty) -> Allocate -> fill through addr() -> Frame() ... -> destroy
// (the buffer and its group go back). Threading: one thread at a time.
#pragma once

#include <cstdint>

#include "common/media_types.h"

namespace brannik {

class PictureBuffer {
 public:
  PictureBuffer() = default;
  ~PictureBuffer();
  PictureBuffer(const PictureBuffer&) = delete;
  PictureBuffer& operator=(const PictureBuffer&) = delete;

  // An NV12 picture of width x height (even, positive) with strides rounded up to 16, as the
  // decoder aligns its pictures. Replaces an earlier one; false (nothing held) on failure.
  bool Allocate(int width, int height);

  bool allocated() const { return buffer_ != nullptr; }
  uint8_t* addr() const { return addr_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int hor_stride() const { return hor_stride_; }
  int ver_stride() const { return ver_stride_; }

  // The picture as a decoded frame at `pts_ms` (borrowed: valid while the buffer lives).
  DecodedFrame Frame(uint64_t pts_ms) const;

 private:
  void Release();

  void* group_ = nullptr;   // MppBufferGroup
  void* buffer_ = nullptr;  // MppBuffer
  uint8_t* addr_ = nullptr;
  int fd_ = -1;
  int width_ = 0;
  int height_ = 0;
  int hor_stride_ = 0;
  int ver_stride_ = 0;
};

}  // namespace brannik
