// NoSignalPicture: what the published streams show while the input is away, so that viewers and
// recorders stay connected and see the outage instead of a disconnect. The owner hands it every
// decoded picture (Keep copies one now and then), and while none come it asks for fillers at the
// stream's rate: first the last kept picture as it was (a freeze over a short gap), then, once
// the input counts as down, that picture darkened, with "NO SIGNAL" and the time since the last
// picture in the OSD's font. With nothing kept (an input down from the start) the filler is a
// dark picture of the configured size with the same text.
//
// The filler is an NV12 picture in the media platform's memory (PictureBuffer), drawn again only
// when its text changes (once a second). Threading: one thread (the video loop).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/picture_buffer.h"
#include "common/media_types.h"
#include "output/watermark_renderer.h"

namespace velkor {

class NoSignalPicture {
 public:
  // Every this many pictures one is copied (a filler's picture is at most that old).
  static constexpr uint64_t kKeepEvery = 5;

  // The size of the dark picture shown before any picture came (even, positive).
  NoSignalPicture(int fallback_width, int fallback_height);

  // A decoded picture; the first one and every kKeepEvery-th are copied.
  void Keep(const brannik::DecodedFrame& frame);

  // The filler picture at `pts_ms`: the kept picture as it is while `down` is false, else the
  // NO SIGNAL picture saying `lost_ms` (milliseconds since the last picture). Borrowed until
  // the next call; null when no picture memory can be had.
  const brannik::DecodedFrame* Filler(bool down, int64_t lost_ms, uint64_t pts_ms);

  // "NO SIGNAL HH:MM:SS" for `lost_ms` (hours grow past 99 as needed).
  static std::string Text(int64_t lost_ms);

 private:
  // Draws the buffer for `down` and `text` from the kept picture (or dark).
  void Draw(bool down, const std::string& text);

  const int fallback_width_;
  const int fallback_height_;
  brannik::WatermarkRenderer renderer_;
  uint64_t offered_ = 0;
  std::vector<uint8_t> kept_;  // NV12, rows of kept_width_ bytes; empty before the first picture
  int kept_width_ = 0;
  int kept_height_ = 0;
  uint64_t kept_serial_ = 0;  // grows with every copy, so a newer picture is drawn again
  brannik::PictureBuffer buffer_;
  bool drawn_ = false;
  bool drawn_down_ = false;
  std::string drawn_text_;
  uint64_t drawn_serial_ = 0;
  brannik::DecodedFrame frame_;
};

}  // namespace velkor
