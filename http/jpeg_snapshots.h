// JpegSnapshots makes JPEG pictures of one stream's published pictures on demand, through the
// codec's JPEG encoder (the media process platform's MJPEG coding: the board's hardware
// encoder), and keeps the last one for kCacheMs, so that many requests cost one encode.
//
// Threads: any HTTP thread; encode_mutex_ serializes the encoder and guards the cache. The video
// thread is never involved beyond its copy of the picture into the StreamTap.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codec/mpp_encoder.h"
#include "common/thread_annotations.h"
#include "output/stream_tap.h"

namespace velkor {

struct JpegPicture {
  uint64_t sequence = 0;  // the StreamTap picture it shows
  int32_t width = 0;
  int32_t height = 0;
  int64_t made_ms = 0;  // monotonic
  std::vector<uint8_t> bytes;
};

// Encodes `picture` as one JPEG into `jpeg` through `encoder`, which is opened (again) at the
// picture's size when it is not open at that size. False with `error` set when the encoder
// refuses the size or the encoding fails. The caller serializes the encoder.
bool EncodeJpeg(brannik::MppEncoder* encoder, const Nv12Snapshot& picture,
                std::vector<uint8_t>* jpeg, std::string* error);

class JpegSnapshots {
 public:
  // A JPEG younger than this is served again instead of encoding a newer picture.
  static constexpr int64_t kCacheMs = 150;

  explicit JpegSnapshots(std::shared_ptr<StreamTap> tap);
  JpegSnapshots(const JpegSnapshots&) = delete;
  JpegSnapshots& operator=(const JpegSnapshots&) = delete;

  // The latest published picture as JPEG. When nobody asked for pictures lately, waits at most
  // `wait_ms` for the next one. Null with `error` set when there is none or encoding failed.
  std::shared_ptr<const JpegPicture> Latest(int wait_ms, std::string* error);
  // Whether Latest would wait, without waiting: true when nobody asked for pictures lately (the
  // picture held may be old) or none is held; `after` is then the sequence a newer picture
  // passes. Counts as asking.
  bool WouldWait(uint64_t* after);
  // The sequence of the picture held now, 0 for none.
  uint64_t HeldSequence() const;
  // A picture newer than `after` (a sequence number) as JPEG, never waiting for one: null when
  // there is none yet or encoding failed.
  std::shared_ptr<const JpegPicture> Newer(uint64_t after);
  // JPEG encodes done so far.
  uint64_t encodes() const;

 private:
  std::shared_ptr<const JpegPicture> Encode(const std::shared_ptr<const Nv12Snapshot>& picture,
                                            std::string* error);

  const std::shared_ptr<StreamTap> tap_;
  mutable Mutex encode_mutex_;
  brannik::MppEncoder encoder_ GUARDED_BY(encode_mutex_);
  std::shared_ptr<const JpegPicture> cached_ GUARDED_BY(encode_mutex_);
  uint64_t encodes_ GUARDED_BY(encode_mutex_) = 0;
};

}  // namespace velkor
