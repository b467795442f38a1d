// On-screen text: a built-in 5x7 bitmap font drawn into RGBA images (WatermarkImage) with a
// translucent black background, and the per-branch OSD state that turns presentation times into
// a wall-clock text and keeps the rendered images until their text changes.
//
// Threading: a renderer is immutable after construction and may be shared; a BranchOsd belongs
// to one branch and is used by that branch's processing thread only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "common/media_types.h"

namespace brannik {

class WatermarkRenderer {
 public:
  // Builds the glyph table (A-Z, 0-9, full stop, hyphen, colon, space).
  WatermarkRenderer();

  // The text in upper case at ((x+1)&~1, (y+1)&~1): 6*length+12 by 20 pixels of (0,0,0,96)
  // background, glyph i drawn in opaque white at (6+6i, 6). Characters without a glyph stay
  // blank but take their 6 pixels.
  WatermarkImage RenderText(const std::string& text, int x, int y) const;
  // The local date and time of `epoch_ms` ("%Y-%m-%d %H:%M:%S") rendered at (24, 24).
  WatermarkImage Render(uint64_t epoch_ms) const;
  // Draws character `c` (as given, no case change) with its top-left at (x, y) into an RGBA
  // image of width x height; pixels outside the image are skipped.
  void DrawGlyph(uint8_t* rgba, int width, int height, int x, int y, char c) const;

 private:
  std::unordered_map<char, std::array<uint8_t, 7>> glyphs_;
};

// `image` with each pixel repeated `scale` times in both directions (as it is for a scale of 1
// or less, or an empty image).
WatermarkImage EnlargeWatermark(const WatermarkImage& image, int scale);

// Local time of `epoch_ms` (whole seconds) as "%Y-%m-%d %H:%M:%S".
std::string FormatOsdClock(uint64_t epoch_ms);

// Milliseconds since the Unix epoch from the system clock.
uint64_t SystemWallClockMs();

// The frame rate an ai branch shows: the measured one when positive, else the configured one
// (negative taken as 0).
double CurrentAiOsdFps(double measured_fps, int32_t configured_fps);

// The OSD of one branch: the clock anchored to the wall clock by presentation time, and the
// clock and clock-plus-rate images, re-rendered only when their text changes. Reset (the
// branch's Stop) forgets the anchor and both images.
class BranchOsd {
 public:
  // Re-anchoring window: the clock follows presentation time for at most this long.
  static constexpr uint64_t kReanchorWindowMs = 60000;
  using WallClock = std::function<uint64_t()>;

  explicit BranchOsd(WallClock wall_clock = SystemWallClockMs);

  // The wall-clock milliseconds to show for a frame: anchor wall time plus the presentation
  // time elapsed since the anchor; re-anchors to now on the first frame, when presentation time
  // goes backwards, and once the shown time leaves the 60 s window.
  uint64_t ResolveOsdTimestampMs(uint64_t pts_ms);
  std::string BuildOsdTimestampText(uint64_t pts_ms);
  // The cached clock image at (24, 24).
  const WatermarkImage& BuildTimeWatermark(uint64_t pts_ms);
  // The cached image of the clock followed by " FPS " and `fps` with one decimal.
  const WatermarkImage& BuildAiPerfWatermark(uint64_t pts_ms, double fps);
  void Reset();

  const WatermarkRenderer& renderer() const { return renderer_; }
  bool anchored() const { return anchored_; }

 private:
  const WatermarkImage& Cached(const std::string& text, std::string* cached_text,
                               WatermarkImage* cached_image);

  WatermarkRenderer renderer_;
  WallClock wall_clock_;
  bool anchored_ = false;
  uint64_t anchor_pts_ms_ = 0;
  uint64_t anchor_wall_ms_ = 0;
  uint64_t window_start_ms_ = 0;
  std::string time_text_;
  WatermarkImage time_image_;
  std::string ai_text_;
  WatermarkImage ai_image_;
};

}  // namespace brannik
