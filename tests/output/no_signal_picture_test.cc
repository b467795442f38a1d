// The pictures the streams show while the input is away: the frozen last picture, the darkened
// NO SIGNAL picture with its text, the dark picture before any came, and which pictures are kept.
#include "output/no_signal_picture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velkor {
namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;

// A decoded NV12 picture of one colour, with the decoder's strides.
struct FlatPicture {
  FlatPicture(uint8_t y, uint8_t u, uint8_t v) : bytes(kStride * kRows * 3 / 2) {
    for (size_t i = 0; i < kStride * kRows; ++i) bytes[i] = y;
    for (size_t i = kStride * kRows; i < bytes.size(); i += 2) {
      bytes[i] = u;
      bytes[i + 1] = v;
    }
  }
  brannik::DecodedFrame Frame() {
    brannik::DecodedFrame frame;
    frame.width = kWidth;
    frame.height = kHeight;
    frame.hor_stride = kStride;
    frame.ver_stride = kRows;
    frame.virt_addr = bytes.data();
    return frame;
  }
  static constexpr size_t kStride = 336;
  static constexpr size_t kRows = 256;
  std::vector<uint8_t> bytes;
};

uint8_t LumaAt(const brannik::DecodedFrame& f, int x, int y) {
  return f.virt_addr[static_cast<size_t>(y) * f.hor_stride + x];
}
uint8_t ChromaAt(const brannik::DecodedFrame& f, int x, int y, int plane) {
  return f.virt_addr[static_cast<size_t>(f.hor_stride) * f.ver_stride +
                     static_cast<size_t>(y / 2) * f.hor_stride + (x & ~1) + plane];
}
// Luma pixels of the middle band (where the text goes) brighter than `level`.
int BrightInMiddle(const brannik::DecodedFrame& f, int level) {
  int bright = 0;
  for (int y = f.height * 2 / 5; y < f.height * 3 / 5; ++y) {
    for (int x = 0; x < f.width; ++x) bright += LumaAt(f, x, y) > level ? 1 : 0;
  }
  return bright;
}

TEST(NoSignalPicture, TextSaysHowLongTheInputIsAway) {
  const struct {
    int64_t lost_ms;
    const char* text;
  } cases[] = {
      {0, "NO SIGNAL 00:00:00"},          {2999, "NO SIGNAL 00:00:02"},
      {62000, "NO SIGNAL 00:01:02"},      {3723000, "NO SIGNAL 01:02:03"},
      {360000000, "NO SIGNAL 100:00:00"}, {-5, "NO SIGNAL 00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(NoSignalPicture::Text(c.lost_ms), c.text) << c.lost_ms;
}

TEST(NoSignalPicture, FreezesTheLastPictureThenDarkensItUnderTheText) {
  NoSignalPicture no_signal(640, 360);
  FlatPicture picture(200, 90, 160);
  no_signal.Keep(picture.Frame());

  const brannik::DecodedFrame* frozen = no_signal.Filler(false, 800, 1000);
  ASSERT_NE(frozen, nullptr);
  EXPECT_EQ(frozen->width, kWidth);
  EXPECT_EQ(frozen->height, kHeight);
  EXPECT_GE(frozen->fd, 0) << "the 2D engine reaches it by descriptor";
  EXPECT_EQ(frozen->pts_ms, 1000u);
  EXPECT_EQ(LumaAt(*frozen, 5, 5), 200);
  EXPECT_EQ(ChromaAt(*frozen, 5, 5, 0), 90);
  EXPECT_EQ(ChromaAt(*frozen, 5, 5, 1), 160);
  EXPECT_EQ(BrightInMiddle(*frozen, 200), 0) << "a freeze has no text";

  const brannik::DecodedFrame* down = no_signal.Filler(true, 12000, 1033);
  ASSERT_NE(down, nullptr);
  // Luma above black and colour away from grey at a quarter.
  EXPECT_EQ(LumaAt(*down, 5, 5), 16 + (200 - 16) / 4);
  EXPECT_EQ(ChromaAt(*down, 5, 5, 0), 128 + (90 - 128) / 4);
  EXPECT_EQ(ChromaAt(*down, 5, 5, 1), 128 + (160 - 128) / 4);
  EXPECT_GT(BrightInMiddle(*down, 150), 200) << "the text is drawn in the middle";
  EXPECT_EQ(down->pts_ms, 1033u);

  // The input came back: a freeze again shows the picture as it was.
  const brannik::DecodedFrame* again = no_signal.Filler(false, 600, 2000);
  EXPECT_EQ(LumaAt(*again, 5, 5), 200);
  EXPECT_EQ(BrightInMiddle(*again, 200), 0);
}

TEST(NoSignalPicture, BeforeAnyPictureItIsDarkAtTheConfiguredSize) {
  NoSignalPicture no_signal(640, 360);
  for (const bool down : {false, true}) {
    const brannik::DecodedFrame* filler = no_signal.Filler(down, 500, 0);
    ASSERT_NE(filler, nullptr);
    EXPECT_EQ(filler->width, 640);
    EXPECT_EQ(filler->height, 360);
    EXPECT_EQ(LumaAt(*filler, 3, 3), 0);
    EXPECT_EQ(ChromaAt(*filler, 3, 3, 0), 128);
    EXPECT_GT(BrightInMiddle(*filler, 150), 200) << "says NO SIGNAL at once";
  }
}

TEST(NoSignalPicture, KeepsTheFirstPictureAndEveryFifth) {
  NoSignalPicture no_signal(640, 360);
  FlatPicture first(50, 128, 128);
  FlatPicture later(100, 128, 128);
  FlatPicture sixth(150, 128, 128);
  no_signal.Keep(first.Frame());
  for (uint64_t i = 1; i < NoSignalPicture::kKeepEvery; ++i) no_signal.Keep(later.Frame());
  EXPECT_EQ(LumaAt(*no_signal.Filler(false, 600, 0), 7, 7), 50);
  no_signal.Keep(sixth.Frame());
  EXPECT_EQ(LumaAt(*no_signal.Filler(false, 600, 40), 7, 7), 150) << "a newer kept picture shows";
  // A picture without memory is not kept.
  brannik::DecodedFrame empty;
  for (uint64_t i = 0; i < 2 * NoSignalPicture::kKeepEvery; ++i) no_signal.Keep(empty);
  EXPECT_EQ(LumaAt(*no_signal.Filler(false, 600, 80), 7, 7), 150);
}

}  // namespace
}  // namespace velkor
