// Hardware video encoder on the media process platform for NV12 pictures of a fixed size,
// producing H.264, H.265 or MJPEG.
//
// Lifecycle: Open, then per picture write the picture into the input buffer (through input_fd()
// or input_addr(), laid out with hor_stride() x ver_stride() luma rows followed by the interleaved
// chroma rows) and call EncodeCurrentFrame; Close (or the destructor) releases everything. To
// change size or codec, Close and Open again; Open does not close an open encoder. A failed Open
// leaves the encoder as constructed. Used by one thread at a time; holds no lock; the input
// buffer must not be written while EncodeCurrentFrame runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/media_types.h"

namespace brannik {

class MppEncoder {
 public:
  MppEncoder();
  ~MppEncoder();
  MppEncoder(const MppEncoder&) = delete;
  MppEncoder& operator=(const MppEncoder&) = delete;

  // `bitrate` in bits per second; `fps` also sets the GOP (2 seconds) and the level.
  bool Open(int width, int height, int fps, int bitrate, InputCodec codec);
  // Parameter sets (H.264/H.265); MJPEG has none: true with `out` empty.
  bool GetHeader(std::vector<uint8_t>* out);
  // Encodes what the input buffer holds now into `out` (one access unit or JPEG picture).
  // `encode_us` receives the microseconds spent in the submit and wait calls.
  bool EncodeCurrentFrame(uint64_t pts, std::vector<uint8_t>* out, uint64_t* encode_us);
  void Close();

  // Descriptor and CPU address of the input picture buffer; -1 / null when not open.
  int input_fd() const;
  uint8_t* input_addr() const;

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  int32_t hor_stride() const { return hor_stride_; }
  int32_t ver_stride() const { return ver_stride_; }
  size_t frame_size() const { return frame_size_; }
  size_t motion_size() const { return motion_size_; }
  InputCodec codec() const { return codec_; }

 private:
  struct MppHandles;  // the platform's handles, kept out of this header

  bool SetupConfig(int fps, int bitrate);
  bool NeedMotionBuffer() const { return codec_ != InputCodec::kMjpeg; }

  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t hor_stride_ = 0;
  int32_t ver_stride_ = 0;
  size_t frame_size_ = 0;
  size_t motion_size_ = 0;
  std::unique_ptr<MppHandles> mpp_;  // never null
  InputCodec codec_ = InputCodec::kH264;
};

}  // namespace brannik
