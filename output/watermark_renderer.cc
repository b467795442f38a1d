/*
 * Turns frame presentation times into clock text and that text into RGBA images ready to overlay.
 * BranchOsd maps a presentation time to wall time through an anchor, FormatOsdClock makes the
 * string, and Cached calls the renderer only if the string differs from the one last drawn. The
 * clock image and the clock-plus-rate image have separate caches but share one anchor, so a call
 * for either can move the time base of both.
 */
#include "output/watermark_renderer.h"

#include <cctype>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <utility>

#include "common/clock.h"

namespace brannik {

namespace {

// Five glyph columns plus one blank column between characters.
constexpr int kGlyphAdvance = 6;
constexpr int kMargin = 6;
// Leaves 6 rows above the 7-row glyphs and 7 below.
constexpr int kImageHeight = 20;
constexpr int kOsdPosition = 24;
constexpr uint8_t kBackground[4] = {0, 0, 0, 96};
constexpr uint8_t kInk[4] = {255, 255, 255, 255};

struct GlyphEntry {
  char c;
  std::array<uint8_t, 7> rows;  // bit 4 is the leftmost column, row 0 the top
};

// Letters are stored in upper case only, so a lower-case character finds no glyph unless the
// caller converts it first, as RenderText does.
constexpr GlyphEntry kGlyphs[] = {
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0E}},
    {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'J', {0x01, 0x01, 0x01, 0x01, 0x11, 0x11, 0x0E}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'N', {0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}},
    {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x0A, 0x04, 0x04, 0x04, 0x04}},
    {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1E, 0x01, 0x01, 0x06, 0x01, 0x01, 0x1E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {':', {0x00, 0x04, 0x04, 0x00, 0x04, 0x04, 0x00}},
    {' ', {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
};

}  // namespace

WatermarkRenderer::WatermarkRenderer() {
  for (const GlyphEntry& entry : kGlyphs) glyphs_.emplace(entry.c, entry.rows);
}

WatermarkImage WatermarkRenderer::RenderText(const std::string& text, int x, int y) const {
  WatermarkImage image;
  // Rounds odd coordinates up to even ones: 5 becomes 6, while 24 stays 24.
  image.x = (x + 1) & ~1;
  image.y = (y + 1) & ~1;
  image.text = text;
  // A 19-character clock gives 6 * 19 + 12 = 126 pixels. Empty text still yields a 12-pixel-wide
  // background, so a rendered image never has an empty buffer.
  image.width = kGlyphAdvance * static_cast<int>(text.size()) + 2 * kMargin;
  image.height = kImageHeight;
  image.rgba.resize(static_cast<size_t>(image.width) * image.height * 4);
  for (size_t i = 0; i < image.rgba.size(); i += 4) {
    image.rgba[i] = kBackground[0];
    image.rgba[i + 1] = kBackground[1];
    image.rgba[i + 2] = kBackground[2];
    image.rgba[i + 3] = kBackground[3];
  }
  for (size_t i = 0; i < text.size(); ++i) {
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, which a signed char can hold.
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    DrawGlyph(image.rgba.data(), image.width, image.height,
              kMargin + kGlyphAdvance * static_cast<int>(i), kMargin, c);
  }
  return image;
}

WatermarkImage WatermarkRenderer::Render(uint64_t epoch_ms) const {
  return RenderText(FormatOsdClock(epoch_ms), kOsdPosition, kOsdPosition);
}

void WatermarkRenderer::DrawGlyph(uint8_t* rgba, int width, int height, int x, int y,
                                  char c) const {
  const auto it = glyphs_.find(c);
  if (it == glyphs_.end() || rgba == nullptr) return;
  for (int r = 0; r < 7; ++r) {
    const int py = y + r;
    if (py < 0 || py >= height) continue;
    for (int k = 0; k < 5; ++k) {
      const int px = x + k;
      // The mask moves from bit 4 at k = 0 to bit 0 at k = 4, left to right. Unset bits leave the
      // background untouched; set bits replace it, alpha included, with no blending.
      if ((it->second[r] & (0x10 >> k)) == 0 || px < 0 || px >= width) continue;
      uint8_t* p = rgba + (static_cast<size_t>(py) * width + px) * 4;
      p[0] = kInk[0];
      p[1] = kInk[1];
      p[2] = kInk[2];
      p[3] = kInk[3];
    }
  }
}

WatermarkImage EnlargeWatermark(const WatermarkImage& image, int scale) {
  if (scale <= 1 || image.rgba.empty()) return image;
  // Copying first carries over the text and the x, y position, which are not scaled; only the size
  // and pixels change.
  WatermarkImage big = image;
  big.width = image.width * scale;
  big.height = image.height * scale;
  big.rgba.assign(static_cast<size_t>(big.width) * big.height * 4, 0);
  for (int y = 0; y < big.height; ++y) {
    // Integer division picks the nearest source pixel: at scale 2, output columns 4 and 5 both
    // read source column 2.
    const uint8_t* src = image.rgba.data() + static_cast<size_t>(y / scale) * image.width * 4;
    uint8_t* dst = big.rgba.data() + static_cast<size_t>(y) * big.width * 4;
    for (int x = 0; x < big.width; ++x) std::memcpy(dst + x * 4, src + (x / scale) * 4, 4);
  }
  return big;
}

std::string FormatOsdClock(uint64_t epoch_ms) {
  const std::time_t seconds = static_cast<std::time_t>(epoch_ms / 1000);
  std::tm local{};
  // A time that cannot be converted gives an empty string, which callers then render as a bare
  // background.
  if (localtime_r(&seconds, &local) == nullptr) return std::string();
  char text[64];
  const size_t n = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, n);
}

uint64_t SystemWallClockMs() { return static_cast<uint64_t>(velkor::WallClockMs()); }

double CurrentAiOsdFps(double measured_fps, int32_t configured_fps) {
  // A measured rate of 0 or NaN fails this test and falls through to the configured rate.
  if (measured_fps > 0) return measured_fps;
  return configured_fps < 0 ? 0.0 : static_cast<double>(configured_fps);
}

// The function must not be empty: ResolveOsdTimestampMs calls it for every frame, and an empty
// std::function throws.
BranchOsd::BranchOsd(WallClock wall_clock) : wall_clock_(std::move(wall_clock)) {}

uint64_t BranchOsd::ResolveOsdTimestampMs(uint64_t pts_ms) {
  const uint64_t now = wall_clock_();
  // With an anchor at pts 1000 and wall time 500000, pts 1040 shows 500040. At pts 61000 the
  // candidate is 560000, no longer below the window's end, so the anchor moves to the current wall
  // time. Until then a change of the system clock does not show, and the displayed time may jump
  // when it does.
  if (anchored_ && pts_ms >= anchor_pts_ms_) {
    const uint64_t candidate = pts_ms + anchor_wall_ms_ - anchor_pts_ms_;
    if (candidate < window_start_ms_ + kReanchorWindowMs) return candidate;
  }
  anchor_pts_ms_ = pts_ms;
  anchor_wall_ms_ = now;
  window_start_ms_ = now;
  anchored_ = true;
  return now;
}

std::string BranchOsd::BuildOsdTimestampText(uint64_t pts_ms) {
  return FormatOsdClock(ResolveOsdTimestampMs(pts_ms));
}

const WatermarkImage& BranchOsd::Cached(const std::string& text, std::string* cached_text,
                                        WatermarkImage* cached_image) {
  // The empty-buffer test forces the first render even when the text is empty and so equals the
  // initial cached text. The returned reference is to the caller's cache member, whose content
  // changes at the next re-render or Reset.
  if (text != *cached_text || cached_image->rgba.empty()) {
    *cached_text = text;
    *cached_image = renderer_.RenderText(text, kOsdPosition, kOsdPosition);
  }
  return *cached_image;
}

const WatermarkImage& BranchOsd::BuildTimeWatermark(uint64_t pts_ms) {
  return Cached(BuildOsdTimestampText(pts_ms), &time_text_, &time_image_);
}

const WatermarkImage& BranchOsd::BuildAiPerfWatermark(uint64_t pts_ms, double fps) {
  std::ostringstream text;
  // Rounding to one decimal before the comparison means that a rate moving from 24.96 to 25.04
  // keeps the text at 25.0 and causes no redraw.
  text << BuildOsdTimestampText(pts_ms) << " FPS " << std::fixed << std::setprecision(1) << fps;
  return Cached(text.str(), &ai_text_, &ai_image_);
}

void BranchOsd::Reset() {
  // Clearing this flag alone makes the next frame take a new anchor; emptying the images makes the
  // next build of each render again.
  anchored_ = false;
  anchor_pts_ms_ = 0;
  anchor_wall_ms_ = 0;
  window_start_ms_ = 0;
  time_text_.clear();
  time_image_ = WatermarkImage{};
  ai_text_.clear();
  ai_image_ = WatermarkImage{};
}

}  // namespace brannik
