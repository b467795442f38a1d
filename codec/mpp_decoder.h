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
#include <memory>

#include "common/media_types.h"

namespace brannik {

class MppDecoder {
 public:
  using FrameCallback = std::function<void(const DecodedFrame&)>;

  MppDecoder();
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
  uint64_t broken_pictures_count() const;

 private:
  struct Impl;  // the decoder's state and its platform handles, kept out of this header
  std::unique_ptr<Impl> impl_;  // never null
};

}  // namespace brannik
