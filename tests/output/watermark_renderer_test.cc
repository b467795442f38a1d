// The 5x7 text renderer, the OSD clock anchored by presentation time, the cached OSD images and
// their blend into a picture.

#include "output/watermark_renderer.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "output/nv12_picture.h"

namespace {

using brannik::BranchOsd;
using brannik::WatermarkImage;
using brannik::WatermarkRenderer;

// Every test here reads local time in UTC.
class UtcEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};
const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

bool IsInk(const WatermarkImage& image, int x, int y) {
  const uint8_t* p = image.rgba.data() + (static_cast<size_t>(y) * image.width + x) * 4;
  return p[0] == 255 && p[1] == 255 && p[2] == 255 && p[3] == 255;
}
bool IsBackground(const WatermarkImage& image, int x, int y) {
  const uint8_t* p = image.rgba.data() + (static_cast<size_t>(y) * image.width + x) * 4;
  return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 96;
}

// Reads glyph cell `index` back into seven 5-bit rows (bit 4 leftmost).
std::vector<int> CellRows(const WatermarkImage& image, int index) {
  std::vector<int> rows;
  for (int r = 0; r < 7; ++r) {
    int bits = 0;
    for (int k = 0; k < 5; ++k) {
      if (IsInk(image, 6 + 6 * index + k, 6 + r)) bits |= 0x10 >> k;
    }
    rows.push_back(bits);
  }
  return rows;
}

TEST(WatermarkRenderer, LowerCaseRendersAsUpperCaseGlyphForGlyph) {
  const WatermarkRenderer renderer;
  const WatermarkImage lower = renderer.RenderText("ab:9", 0, 0);
  const WatermarkImage upper = renderer.RenderText("AB:9", 0, 0);
  EXPECT_EQ(lower.rgba, upper.rgba);
  EXPECT_EQ(lower.text, "ab:9");
  EXPECT_EQ(lower.width, 6 * 4 + 12);
  EXPECT_EQ(lower.height, 20);
  EXPECT_EQ(CellRows(lower, 0), (std::vector<int>{0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}));
  EXPECT_EQ(CellRows(lower, 1), (std::vector<int>{0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}));
  EXPECT_EQ(CellRows(lower, 2), (std::vector<int>{0x00, 0x04, 0x04, 0x00, 0x04, 0x04, 0x00}));
  EXPECT_EQ(CellRows(lower, 3), (std::vector<int>{0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}));
  // Everything that is not glyph ink is the translucent background, including the blank column
  // after each glyph and the margins.
  int ink = 0;
  for (int y = 0; y < lower.height; ++y) {
    for (int x = 0; x < lower.width; ++x) {
      if (IsInk(lower, x, y)) {
        ++ink;
        EXPECT_TRUE(x >= 6 && x < 6 + 24 && (x - 6) % 6 < 5 && y >= 6 && y < 13) << x << "," << y;
      } else {
        ASSERT_TRUE(IsBackground(lower, x, y)) << x << "," << y;
      }
    }
  }
  EXPECT_EQ(ink, 18 + 20 + 4 + 15);  // lit pixels of A, B, colon and 9
}

TEST(WatermarkRenderer, UnknownCharactersAndEmptyTextAreBlank) {
  const WatermarkRenderer renderer;
  const WatermarkImage hash = renderer.RenderText("1#1", 0, 0);
  EXPECT_EQ(hash.width, 30);
  EXPECT_EQ(CellRows(hash, 1), std::vector<int>(7, 0)) << "the number sign drew something";
  EXPECT_EQ(CellRows(hash, 2), CellRows(hash, 0)) << "the cell after it moved";
  const WatermarkImage empty = renderer.RenderText("", 0, 0);
  EXPECT_EQ(empty.width, 12);
  EXPECT_EQ(empty.height, 20);
  ASSERT_EQ(empty.rgba.size(), 12u * 20 * 4);
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 12; ++x) ASSERT_TRUE(IsBackground(empty, x, y));
  }
}

TEST(WatermarkRenderer, PositionIsRoundedUpToEven) {
  const WatermarkRenderer renderer;
  const WatermarkImage image = renderer.RenderText("X", 25, 23);
  EXPECT_EQ(image.x, 26);
  EXPECT_EQ(image.y, 24);
  const WatermarkImage negative = renderer.RenderText("X", -3, 0);
  EXPECT_EQ(negative.x, -2);
}

TEST(WatermarkRenderer, DrawGlyphSkipsPixelsOutsideTheImage) {
  const WatermarkRenderer renderer;
  std::vector<uint8_t> rgba(4 * 4 * 4, 0);
  renderer.DrawGlyph(rgba.data(), 4, 4, -2, -3, 'H');  // 'H' rows 4..6 at y 1..3
  // Row byte 0x11 at x -2: column k=4 lands on x=2; row 0x1F (r=3) lands on y=0.
  EXPECT_EQ(rgba[(0 * 4 + 0) * 4 + 3], 255);
  EXPECT_EQ(rgba[(0 * 4 + 2) * 4 + 3], 255);
  EXPECT_EQ(rgba[(1 * 4 + 2) * 4 + 3], 255);
  EXPECT_EQ(rgba[(1 * 4 + 0) * 4 + 3], 0);
  EXPECT_EQ(rgba[(0 * 4 + 3) * 4 + 3], 0);
  renderer.DrawGlyph(rgba.data(), 4, 4, 100, 100, 'H');  // entirely outside: nothing, no crash
}

TEST(WatermarkRenderer, RenderShowsLocalTimeAtTheOsdPosition) {
  const WatermarkRenderer renderer;
  const WatermarkImage image = renderer.Render(86400000ull * 365 + 3723000);  // 1971-01-01 01:02:03
  EXPECT_EQ(image.text, "1971-01-01 01:02:03");
  EXPECT_EQ(image.x, 24);
  EXPECT_EQ(image.y, 24);
  EXPECT_EQ(image.width, 6 * 19 + 12);
  EXPECT_EQ(brannik::FormatOsdClock(1999), "1970-01-01 00:00:01") << "seconds are truncated";
}

// ---------------------------------------------------------------------------------------------
// OSD clock

class OsdClock : public ::testing::Test {
 protected:
  uint64_t now_ = 1700000000000ull;
  BranchOsd osd_{[this] { return now_; }};
};

TEST_F(OsdClock, FollowsPresentationTimeFromTheFirstAnchor) {
  EXPECT_FALSE(osd_.anchored());
  EXPECT_EQ(osd_.ResolveOsdTimestampMs(5000), now_);
  const uint64_t anchor = now_;
  now_ += 7;  // the wall clock drifts; the shown time follows the frames
  for (uint64_t i = 1; i <= 100; ++i) {
    ASSERT_EQ(osd_.ResolveOsdTimestampMs(5000 + 33 * i), anchor + 33 * i);
  }
}

TEST_F(OsdClock, ReanchorsAfterSixtySecondsOfPresentationTime) {
  const uint64_t anchor = osd_.ResolveOsdTimestampMs(0);
  EXPECT_EQ(osd_.ResolveOsdTimestampMs(59999), anchor + 59999);
  now_ += 12345;
  EXPECT_EQ(osd_.ResolveOsdTimestampMs(60000), now_) << "no jump to the wall clock at 60 s";
  // The new window starts at the new anchor.
  EXPECT_EQ(osd_.ResolveOsdTimestampMs(60033), now_ + 33);
}

TEST_F(OsdClock, ReanchorsAtOnceWhenPresentationTimeGoesBackwards) {
  osd_.ResolveOsdTimestampMs(10000);
  now_ += 500;
  EXPECT_EQ(osd_.ResolveOsdTimestampMs(9999), now_);
  EXPECT_EQ(osd_.ResolveOsdTimestampMs(10099), now_ + 100);
}

TEST_F(OsdClock, ResetForgetsTheAnchorAndImages) {
  osd_.BuildTimeWatermark(0);
  osd_.Reset();
  EXPECT_FALSE(osd_.anchored());
  now_ += 4000;
  EXPECT_EQ(osd_.ResolveOsdTimestampMs(40), now_);
}

TEST_F(OsdClock, TimeImageIsRerenderedOnlyWhenItsSecondChanges) {
  now_ = 1700000000000ull;  // 2023-11-14 22:13:20 UTC
  const WatermarkImage& first = osd_.BuildTimeWatermark(0);
  EXPECT_EQ(first.text, "2023-11-14 22:13:20");
  EXPECT_EQ(first.x, 24);
  EXPECT_EQ(first.y, 24);
  const std::vector<uint8_t> pixels = first.rgba;
  const uint8_t* storage = first.rgba.data();
  const WatermarkImage& same = osd_.BuildTimeWatermark(999);
  EXPECT_EQ(&same, &first);
  EXPECT_EQ(same.rgba.data(), storage) << "re-rendered although the text did not change";
  const WatermarkImage& next = osd_.BuildTimeWatermark(1000);
  EXPECT_EQ(next.text, "2023-11-14 22:13:21");
  EXPECT_NE(next.rgba, pixels);
}

TEST_F(OsdClock, AiTextCarriesTheFrameRateWithOneDecimal) {
  now_ = 0;
  EXPECT_EQ(osd_.BuildAiPerfWatermark(0, brannik::CurrentAiOsdFps(0.0, 30)).text,
            "1970-01-01 00:00:00 FPS 30.0");
  EXPECT_EQ(osd_.BuildAiPerfWatermark(40, brannik::CurrentAiOsdFps(29.94, 30)).text,
            "1970-01-01 00:00:00 FPS 29.9");
  EXPECT_EQ(osd_.BuildAiPerfWatermark(80, brannik::CurrentAiOsdFps(0.0, -5)).text,
            "1970-01-01 00:00:00 FPS 0.0");
  // The two images are cached apart: the clock image is not the AI image.
  EXPECT_EQ(osd_.BuildTimeWatermark(120).text, "1970-01-01 00:00:00");
  EXPECT_EQ(osd_.BuildAiPerfWatermark(160, 12.0).text, "1970-01-01 00:00:00 FPS 12.0");
}

// The clock image blended into a flat picture (Y 100, Cb/Cr 128): background pixels become
// (100*159 + 16*96 + 127) / 255 = 68, glyph pixels 235, chroma stays neutral, and nothing left
// of or above (24, 24) changes.
TEST(OsdBlend, ClockLandsAtTheOsdPositionWithTheIntegerFormulas) {
  const int stride = 256, rows = 64;
  std::vector<uint8_t> memory(stride * rows * 3 / 2, 128);
  std::memset(memory.data(), 100, stride * rows);
  const WatermarkRenderer renderer;
  const WatermarkImage clock = renderer.Render(0);  // "1970-01-01 00:00:00"
  ASSERT_TRUE(brannik::BlendRgbaOverNv12(clock, memory.data(), stride, rows, 250, 60));
  auto y = [&](int px, int py) { return static_cast<int>(memory[py * stride + px]); };
  EXPECT_EQ(y(23, 30), 100);
  EXPECT_EQ(y(30, 23), 100);
  EXPECT_EQ(y(24, 24), 68);
  EXPECT_EQ(y(24 + 6 + 2, 24 + 6), 235) << "top of the glyph '1'";
  EXPECT_EQ(y(24 + 6 + 1, 24 + 6), 68);
  EXPECT_EQ(y(24 + 126 - 1, 24 + 19), 68) << "last pixel of the image";
  EXPECT_EQ(y(24 + 126, 24), 100) << "past the image";
  for (size_t i = stride * rows; i < memory.size(); ++i) ASSERT_EQ(memory[i], 128) << i;
  // Clipped to the output size, not to the picture's stride.
  std::vector<uint8_t> before = memory;
  ASSERT_TRUE(brannik::BlendRgbaOverNv12(clock, memory.data(), stride, rows, 100, 60));
  EXPECT_EQ(memory[30 * stride + 100], before[30 * stride + 100]);
  // No pixels: nothing changes. No picture: false.
  before = memory;
  EXPECT_TRUE(brannik::BlendRgbaOverNv12(WatermarkImage{}, memory.data(), stride, rows, 250, 60));
  EXPECT_EQ(memory, before);
  EXPECT_FALSE(brannik::BlendRgbaOverNv12(clock, nullptr, stride, rows, 250, 60));
}

}  // namespace
