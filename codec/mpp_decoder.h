// Hardware video decoder on the media process platform: H.264/H.265 elementary-stream chunks of
// any size (split-parse mode, output into an external DRM buffer group sized at the first info
// change) and whole JPEG pictures (task interface, one reusable output buffer).
//
// Lifecycle: Open once, then any number of Decode calls, then Close (the destructor closes too).
// Not thread-safe: one thread calls Open, Decode and Close. The callback runs inside Decode on
// that thread; the picture's descriptor and address are valid only while it runs, so a consumer
// that keeps the picture copies the bytes or dup()s the descriptor before returning.
// A failed Open leaves nothing allocated; a false Decode means the decoder cannot go on. A
// picture the decoder marks as broken is dropped and counted; Decode still returns true.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/media_types.h"
#include "platform/mpp/rk_mpi.h"

namespace brannik {

class MppDecoder {
 public:
  using FrameCallback = std::function<void(const DecodedFrame&)>;

  MppDecoder() = default;
  ~MppDecoder();
  MppDecoder(const MppDecoder&) = delete;
  MppDecoder& operator=(const MppDecoder&) = delete;

  // `width`/`height` size the first MJPEG output buffer, which grows to the size each JPEG's
  // header announces; `fps` is kept as a hint only.
  bool Open(InputCodec codec, int fps, int width, int height, FrameCallback callback);
  // `data` must stay valid until Decode returns. Delivers every picture the bytes complete.
  bool Decode(const uint8_t* data, size_t size, bool eos, uint64_t pts_ms);
  void Close();
  void Reset();

  // Pictures dropped since Open because the decoder marked them broken (errinfo/discard, or
  // no picture at all).
  uint64_t broken_pictures_count() const { return broken_pictures; }

 private:
  bool SetupMjpegResources(size_t min_output_size);
  bool CreateInputPacket(const uint8_t* data, size_t size, bool eos, uint64_t pts_ms,
                         MppPacket* out);
  static ::MppCodingType ToMppCodingType(InputCodec codec);
  bool DecodeSplit(MppPacket packet, bool eos, uint64_t pts_ms, bool sampled, int64_t start_us);
  bool DecodeMjpeg(MppPacket packet, uint64_t pts_ms, int64_t start_us);
  bool HandleInfoChange(MppFrame frame);
  void Deliver(MppFrame frame, uint64_t pts_ms, uint64_t put_us, uint64_t wait_us,
               int64_t start_us);
  const char* CodecName() const;

  MppCtx ctx = nullptr;
  MppApi* mpi = nullptr;
  MppBufferGroup frame_group = nullptr;
  MppBufferGroup input_group = nullptr;
  MppFrame mjpeg_frame = nullptr;
  FrameCallback callback;
  InputCodec codec = InputCodec::kMjpeg;
  bool use_external_group = false;
  int fps = 30;
  int width = 0;
  int height = 0;
  size_t mjpeg_frame_size = 0;
  uint64_t packet_count = 0;
  uint64_t frame_count = 0;
  uint64_t broken_pictures = 0;
};

}  // namespace brannik
