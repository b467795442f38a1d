#include "output/no_signal_picture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "output/nv12_picture.h"

namespace velkor {
namespace {

// Darkening of the kept picture: luma above black and the colour's distance from grey kept at
// a quarter, so that the brightest picture stays well below the text.
uint8_t DarkLuma(uint8_t y) { return static_cast<uint8_t>(16 + (std::max(16, int{y}) - 16) / 4); }
// Division truncates toward zero, so both sides of grey shrink alike: 200 becomes 146 and 56
// becomes 110.
uint8_t DarkChroma(uint8_t c) { return static_cast<uint8_t>(128 + (int{c} - 128) / 4); }

}  // namespace

// NV12 shares one chroma pair per 2x2 block, so sizes are made even and at least 2: 641 x 0
// becomes 640 x 2.
NoSignalPicture::NoSignalPicture(int fallback_width, int fallback_height)
    : fallback_width_(std::max(2, fallback_width & ~1)),
      fallback_height_(std::max(2, fallback_height & ~1)) {}

void NoSignalPicture::Keep(const brannik::DecodedFrame& frame) {
  // Counts every offer, usable or not; the first one is always tried.
  if (offered_++ % kKeepEvery != 0) return;
  const int width = frame.width & ~1;
  const int height = frame.height & ~1;
  if (frame.virt_addr == nullptr || width < 2 || height < 2) return;
  // Luma plus half as much chroma, without row padding: 640 x 480 takes 460800 bytes.
  kept_.resize(static_cast<size_t>(width) * height * 3 / 2);
  if (!brannik::CopySemiPlanarToNv12(frame.virt_addr, frame.hor_stride, frame.ver_stride,
                                     frame.format, kept_.data(), width, height, width, height)) {
    // The buffer was already resized, so it is emptied rather than left holding something that is
    // not a picture; Filler then uses the fallback size.
    kept_.clear();
    return;
  }
  kept_width_ = width;
  kept_height_ = height;
  // Tells Filler that the content changed even when the size did not.
  ++kept_serial_;
}

std::string NoSignalPicture::Text(int64_t lost_ms) {
  // Negative times count as zero. 3725000 ms gives 01:02:05, and hours run on past 99 without
  // wrapping.
  const int64_t s = std::max<int64_t>(0, lost_ms) / 1000;
  char text[48];
  std::snprintf(text, sizeof(text), "NO SIGNAL %02lld:%02lld:%02lld",
                static_cast<long long>(s / 3600), static_cast<long long>(s / 60 % 60),
                static_cast<long long>(s % 60));
  return text;
}

const brannik::DecodedFrame* NoSignalPicture::Filler(bool down, int64_t lost_ms, uint64_t pts_ms) {
  const bool have_kept = !kept_.empty();
  const int width = have_kept ? kept_width_ : fallback_width_;
  const int height = have_kept ? kept_height_ : fallback_height_;
  if (!buffer_.allocated() || buffer_.width() != width || buffer_.height() != height) {
    // A new buffer holds no drawing, so this forces Draw below.
    drawn_ = false;
    if (!buffer_.Allocate(width, height)) return nullptr;
  }
  // Before any picture there is nothing to freeze: the dark picture says so at once.
  const bool dark = down || !have_kept;
  const std::string text = dark ? Text(lost_ms) : std::string();
  // The text changes once a second, so a dark picture is not redrawn for every frame; a frozen one
  // has no text and ignores lost_ms.
  if (!drawn_ || drawn_down_ != dark || drawn_text_ != text || drawn_serial_ != kept_serial_) {
    Draw(dark, text);
  }
  // Made anew on each call, since the time stamp moves on even when the pixels stay.
  frame_ = buffer_.Frame(pts_ms);
  return &frame_;
}

void NoSignalPicture::Draw(bool down, const std::string& text) {
  const int width = buffer_.width();
  const int height = buffer_.height();
  const int stride = buffer_.hor_stride();
  uint8_t* y_plane = buffer_.addr();
  uint8_t* uv_plane = y_plane + static_cast<size_t>(stride) * buffer_.ver_stride();
  if (kept_.empty()) {
    brannik::ClearNv12ToBlack(y_plane, stride, buffer_.ver_stride());
  } else {
    // Filler has sized the buffer to the kept picture, so width and height also describe kept_.
    const uint8_t* src_y = kept_.data();
    const uint8_t* src_uv = src_y + static_cast<size_t>(width) * height;
    // Copied row by row because the buffer's stride may exceed the packed width.
    for (int row = 0; row < height; ++row) {
      uint8_t* dst = y_plane + static_cast<size_t>(row) * stride;
      const uint8_t* src = src_y + static_cast<size_t>(row) * width;
      if (!down) {
        std::memcpy(dst, src, width);
      } else {
        for (int x = 0; x < width; ++x) dst[x] = DarkLuma(src[x]);
      }
    }
    // Half the rows but the full width in bytes, as U and V alternate.
    for (int row = 0; row < height / 2; ++row) {
      uint8_t* dst = uv_plane + static_cast<size_t>(row) * stride;
      const uint8_t* src = src_uv + static_cast<size_t>(row) * width;
      if (!down) {
        std::memcpy(dst, src, width);
      } else {
        for (int x = 0; x < width; ++x) dst[x] = DarkChroma(src[x]);
      }
    }
  }
  if (!text.empty()) {
    // The OSD's font, enlarged with the picture (9x at 1080p: half the width), centred.
    const int scale = std::max(1, height / 120);
    brannik::WatermarkImage image =
        brannik::EnlargeWatermark(renderer_.RenderText(text, 0, 0), scale);
    // Centred on even offsets; a text wider than the picture starts at column 0.
    image.x = std::max(0, (width - image.width) / 2) & ~1;
    image.y = std::max(0, (height - image.height) / 2) & ~1;
    brannik::BlendRgbaOverNv12(image, y_plane, stride, buffer_.ver_stride(), width, height);
  }
  // Remembers what the buffer now shows, for Filler's comparison.
  drawn_ = true;
  drawn_down_ = down;
  drawn_text_ = text;
  drawn_serial_ = kept_serial_;
}

}  // namespace velkor
