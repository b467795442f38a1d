// Cuts a byte stream of concatenated JPEG pictures (ffmpeg's "-f mjpeg" output) into whole
// pictures, each from its start-of-image marker (FF D8) through its end-of-image marker
// (FF D9). Bytes before a start marker are never part of a picture and are discarded.
//
// The buffer is bounded: a picture that has not ended after `max_picture_bytes` bytes cannot
// be decoded by anything downstream, so its bytes are dropped (and counted) up to the next
// start marker and the splitter keeps going. Well-formed pictures smaller than the bound come
// out exactly as they arrived, one per call, in arrival order.
//
// Not thread-safe; owned by one reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkor {

class MjpegSplitter {
 public:
  // Large enough for an 8K picture at high quality; a bound, not an expected size.
  static constexpr size_t kDefaultMaxPictureBytes = 64u * 1024u * 1024u;

  explicit MjpegSplitter(size_t max_picture_bytes = kDefaultMaxPictureBytes);

  // Moves the next complete picture into `picture` (new storage) and removes it, and everything
  // before it, from the buffer. False when no complete picture is buffered.
  bool NextPicture(std::vector<uint8_t>* picture);
  // Appends bytes read from the stream; applies the bound afterwards.
  void Append(const uint8_t* data, size_t size);
  void Clear();

  size_t buffered() const { return buffer_.size(); }
  // Bytes discarded because they were not inside a picture or a picture exceeded the bound.
  uint64_t dropped_bytes() const { return dropped_bytes_; }
  // Pictures discarded because they exceeded the bound.
  uint64_t dropped_pictures() const { return dropped_pictures_; }

 private:
  void DropFront(size_t count);
  void EnforceBound();

  size_t max_picture_bytes_;
  std::vector<uint8_t> buffer_;
  uint64_t dropped_bytes_ = 0;
  uint64_t dropped_pictures_ = 0;
};

}  // namespace velkor
