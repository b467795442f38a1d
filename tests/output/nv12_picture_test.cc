// The NV12 picture toolkit: the RGBA blend with its exact integer formulas, the rectangle fill,
// and the copy from the decoder's semi-planar layouts, on flat pictures and odd sizes.

#include "output/nv12_picture.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/pictures.h"

namespace {

using brannik::WatermarkImage;
using brannik::YuvColor;
using testing_support::Layout;
using testing_support::PlanarPicture;

// A flat NV12 picture: luma and chroma bytes of the given values, stride and rows as given.
class Nv12 {
 public:
  Nv12(int stride, int rows, uint8_t luma, uint8_t chroma)
      : stride_(stride), rows_(rows), memory_(static_cast<size_t>(stride) * rows * 3 / 2, chroma) {
    std::memset(memory_.data(), luma, static_cast<size_t>(stride) * rows);
  }
  uint8_t* data() { return memory_.data(); }
  uint8_t* y_plane() { return memory_.data(); }
  uint8_t* uv_plane() { return memory_.data() + stride_ * rows_; }
  int stride() const { return stride_; }
  int rows() const { return rows_; }
  int Y(int x, int y) const { return memory_[y * stride_ + x]; }
  int Cb(int x, int y) const { return memory_[stride_ * rows_ + (y / 2) * stride_ + (x & ~1)]; }
  int Cr(int x, int y) const { return memory_[stride_ * rows_ + (y / 2) * stride_ + (x | 1)]; }
  const std::vector<uint8_t>& bytes() const { return memory_; }

 private:
  int stride_, rows_;
  std::vector<uint8_t> memory_;
};

// ---------------------------------------------------------------------------------------------
// Blend (exact integer formulas on a flat picture: luma 100, chroma 128, 60x40 in 64x48)

class Blend : public ::testing::Test {
 protected:
  static WatermarkImage Image(int x, int y, int w, int h, std::vector<uint8_t> pixel) {
    WatermarkImage image;
    image.x = x;
    image.y = y;
    image.width = w;
    image.height = h;
    image.rgba.resize(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < image.rgba.size(); ++i) image.rgba[i] = pixel[i % 4];
    return image;
  }
  bool Run(const WatermarkImage& image) {
    return brannik::BlendRgbaOverNv12(image, addr_, picture_.stride(), picture_.rows(), width_, 40);
  }
  int Y(int x, int y) const { return picture_.Y(x, y); }
  int Cb(int x, int y) const { return picture_.Cb(x, y); }
  int Cr(int x, int y) const { return picture_.Cr(x, y); }

  Nv12 picture_{64, 48, 100, 128};
  uint8_t* addr_ = picture_.data();
  int width_ = 60;  // clip width
};

TEST_F(Blend, TranslucentRedFollowsTheIntegerFormulas) {
  ASSERT_TRUE(Run(Image(24, 24, 4, 4, {255, 0, 0, 200})));
  // Y = 82 for red: (100*55 + 82*200 + 127) / 255 = 86. Cb 90, Cr 240 for red:
  // (128*55 + 90*200 + 127) / 255 = 98 and (128*55 + 240*200 + 127) / 255 = 216.
  EXPECT_EQ(Y(24, 24), 86);
  EXPECT_EQ(Y(27, 27), 86);
  EXPECT_EQ(Cb(24, 24), 98);
  EXPECT_EQ(Cr(24, 24), 216);
  EXPECT_EQ(Y(23, 24), 100);
  EXPECT_EQ(Y(28, 24), 100);
  EXPECT_EQ(Cb(28, 24), 128);
}

TEST_F(Blend, OpaqueReplacesAndTransparentKeeps) {
  ASSERT_TRUE(Run(Image(0, 0, 2, 2, {255, 255, 255, 255})));
  EXPECT_EQ(Y(0, 0), 235);
  ASSERT_TRUE(Run(Image(10, 10, 2, 2, {255, 0, 0, 0})));
  EXPECT_EQ(Y(10, 10), 100);
  EXPECT_EQ(Cb(10, 10), 128);
  EXPECT_EQ(Cr(10, 10), 128);
}

TEST_F(Blend, ChromaUsesTheBlocksAveragedColourAndAlpha) {
  // One 2x2 block: red and blue opaque on top, two transparent pixels below. Averages
  // (63, 0, 63, 127) give Cb 146, Cr 151, blended with 128 to 137 and 139.
  WatermarkImage image = Image(30, 30, 2, 2, {0, 0, 0, 0});
  const uint8_t top[8] = {255, 0, 0, 255, 0, 0, 255, 255};
  std::memcpy(image.rgba.data(), top, 8);
  ASSERT_TRUE(Run(image));
  EXPECT_EQ(Y(30, 30), 82);
  EXPECT_EQ(Y(31, 30), 41);
  EXPECT_EQ(Y(30, 31), 100);
  EXPECT_EQ(Cb(30, 30), 137);
  EXPECT_EQ(Cr(30, 30), 139);
}

TEST_F(Blend, ClipsToThePictureAndLeavesCutChromaBlocks) {
  // Partly outside on the left/top: only the inside part changes.
  ASSERT_TRUE(Run(Image(-3, -3, 6, 6, {255, 255, 255, 255})));
  EXPECT_EQ(Y(0, 0), 235);
  EXPECT_EQ(Y(2, 2), 235);
  EXPECT_EQ(Y(3, 3), 100);
  // Ending on an odd column of the picture (clip width 59): the luma of column 58 changes, its
  // chroma block (58, 59) does not.
  width_ = 59;
  ASSERT_TRUE(Run(Image(56, 20, 8, 2, {255, 0, 0, 255})));
  EXPECT_EQ(Y(58, 20), 82);
  EXPECT_EQ(Y(59, 20), 100) << "blended past the clip edge";
  EXPECT_NE(Cb(56, 20), 128);
  EXPECT_EQ(Cb(58, 20), 128);
  // Entirely outside: nothing changes and that is a success.
  const std::vector<uint8_t> before = picture_.bytes();
  EXPECT_TRUE(Run(Image(70, 0, 4, 4, {255, 255, 255, 255})));
  EXPECT_TRUE(Run(Image(0, -10, 4, 4, {255, 255, 255, 255})));
  EXPECT_EQ(picture_.bytes(), before);
}

TEST_F(Blend, NoPictureOrMalformedImageFails) {
  const std::vector<uint8_t> before = picture_.bytes();
  EXPECT_TRUE(Run(WatermarkImage{})) << "empty image";
  WatermarkImage short_image = Image(0, 0, 4, 4, {1, 2, 3, 4});
  short_image.rgba.resize(20);  // claims 4x4 but holds 5 pixels
  EXPECT_FALSE(Run(short_image));
  EXPECT_EQ(picture_.bytes(), before);
  addr_ = nullptr;
  EXPECT_FALSE(Run(Image(0, 0, 2, 2, {1, 2, 3, 4})));
}

// ---------------------------------------------------------------------------------------------
// Bars around a rectangle

struct BarsCase {
  const char* name;
  int width, height, stride, rows;
  int rect[4];  // x, y, w, h as ComputeResizeGeometry places a destination
};

class BarsAroundRect : public ::testing::TestWithParam<BarsCase> {};

// Clearing the bars and then writing the rectangle (as the engine does) gives, inside the
// picture, exactly what clearing everything and then writing the rectangle gives; the stride
// padding is left alone.
TEST_P(BarsAroundRect, MatchesAWholeClearInsideThePicture) {
  const BarsCase& c = GetParam();
  Nv12 bars(c.stride, c.rows, 0x33, 0x44);
  Nv12 whole(c.stride, c.rows, 0x33, 0x44);
  brannik::ClearNv12AroundRect(bars.data(), c.stride, c.rows, c.width, c.height, c.rect[0],
                               c.rect[1], c.rect[2], c.rect[3]);
  brannik::ClearNv12ToBlack(whole.data(), c.stride, c.rows);
  for (Nv12* p : {&bars, &whole}) {
    brannik::FillRectNv12(p->y_plane(), p->uv_plane(), c.stride, c.width, c.height, c.rect[0],
                          c.rect[1], c.rect[0] + c.rect[2], c.rect[1] + c.rect[3],
                          YuvColor{200, 60, 70});
  }
  for (int y = 0; y < c.height; ++y) {
    for (int x = 0; x < c.width; ++x) {
      ASSERT_EQ(bars.Y(x, y), whole.Y(x, y)) << x << "," << y;
      ASSERT_EQ(bars.Cb(x, y), whole.Cb(x, y)) << x << "," << y;
      ASSERT_EQ(bars.Cr(x, y), whole.Cr(x, y)) << x << "," << y;
    }
    if (c.stride > c.width + 1) {
      ASSERT_EQ(bars.Y(c.stride - 1, y), 0x33) << "stride padding written in row " << y;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BarsAroundRect,
    ::testing::Values(BarsCase{"TopAndBottom", 640, 480, 640, 480, {0, 60, 640, 360}},
                      BarsCase{"LeftAndRightOddSize", 854, 478, 864, 480, {108, 0, 636, 478}},
                      BarsCase{"OneColumnOnTheRight", 855, 481, 864, 496, {0, 0, 854, 481}},
                      BarsCase{"CoversEverything", 1280, 720, 1280, 720, {0, 0, 1280, 720}},
                      BarsCase{"OnePixelSource", 640, 480, 640, 480, {80, 0, 480, 480}}),
    [](const ::testing::TestParamInfo<BarsCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// FillRectNv12

constexpr uint8_t kGrey = 128;

TEST(FillRectNv12, FillsLumaExactlyAndEveryTouchedChromaBlock) {
  Nv12 p(32, 16, kGrey, kGrey);
  const YuvColor c{10, 20, 30};
  brannik::FillRectNv12(p.y_plane(), p.uv_plane(), p.stride(), 32, 16, 3, 5, 7, 6, c);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 32; ++x) {
      const bool inside = x >= 3 && x < 7 && y == 5;
      ASSERT_EQ(p.Y(x, y), inside ? 10 : kGrey) << x << "," << y;
      // Row 5 touches chroma row 2 (rows 4-5); columns 3..6 touch blocks 2..7.
      const bool block = y / 2 == 2 && x >= 2 && x < 8;
      ASSERT_EQ(p.Cb(x, y), block ? 20 : kGrey) << x << "," << y;
      ASSERT_EQ(p.Cr(x, y), block ? 30 : kGrey) << x << "," << y;
    }
  }
}

TEST(FillRectNv12, ClampsAndIgnoresWhatCannotBeDrawn) {
  Nv12 p(32, 16, kGrey, kGrey);
  const YuvColor c{10, 20, 30};
  brannik::FillRectNv12(p.y_plane(), p.uv_plane(), p.stride(), 32, 16, -5, -5, 40, 1, c);
  EXPECT_EQ(p.Y(0, 0), 10);
  EXPECT_EQ(p.Y(31, 0), 10);
  EXPECT_EQ(p.Y(0, 1), kGrey);
  const std::vector<uint8_t> before = p.bytes();
  brannik::FillRectNv12(p.y_plane(), p.uv_plane(), p.stride(), 32, 16, 0, -9, 8, 0, c);   // y1 < 1
  brannik::FillRectNv12(p.y_plane(), p.uv_plane(), p.stride(), 32, 16, 5, 3, 5, 9, c);    // empty
  brannik::FillRectNv12(p.y_plane(), p.uv_plane(), p.stride(), 32, 16, 0, 20, 8, 30, c);  // below
  brannik::FillRectNv12(nullptr, p.uv_plane(), p.stride(), 32, 16, 0, 0, 8, 8, c);
  brannik::FillRectNv12(p.y_plane(), p.uv_plane(), 0, 32, 16, 0, 0, 8, 8, c);
  EXPECT_EQ(p.bytes(), before);
}

TEST(FillRectNv12, NeverWritesChromaPastTheRowStride) {
  // An odd-width picture whose stride equals its width: the last, half-covered chroma pair
  // would need a byte past the row, so it is left alone.
  const int w = 5, h = 2;
  std::vector<uint8_t> mem(w * h + w + 1, 0);  // one guard byte after the single chroma row
  brannik::FillRectNv12(mem.data(), mem.data() + w * h, w, w, h, 0, 0, w, h, YuvColor{1, 2, 3});
  EXPECT_EQ(mem[w * h + 0], 2);
  EXPECT_EQ(mem[w * h + 3], 3);
  EXPECT_EQ(mem[w * h + w], 0) << "wrote past the chroma row";
}

// ---------------------------------------------------------------------------------------------
// Copy from the decoder's layouts

class SemiPlanarCopy : public ::testing::TestWithParam<Layout> {};

// Each layout is copied into NV12 at the same size: luma unchanged, chroma in Cb/Cr order,
// 4:2:2 keeping rows 0, 2, 4, ... of its chroma; nothing is written into the destination's
// stride padding (cleared to black first, as the software path does).
TEST_P(SemiPlanarCopy, ConvertsToNv12WithoutScaling) {
  const Layout layout = GetParam();
  const int w = 66, h = 38;
  PlanarPicture p;
  std::string error;
  ASSERT_TRUE(
      testing_support::MakePicture("testsrc2", w, h, testing_support::Is422(layout), &p, &error))
      << error;
  const int src_stride = 80, src_rows = 40;
  std::vector<uint8_t> src(testing_support::SemiPlanarBytes(layout, src_stride, src_rows), 7);
  testing_support::PackSemiPlanar(p, layout, src_stride, src_rows, src.data());
  Nv12 out(80, 48, 0x33, 0x33);
  brannik::ClearNv12ToBlack(out.data(), out.stride(), out.rows());
  ASSERT_TRUE(brannik::CopySemiPlanarToNv12(src.data(), src_stride, src_rows,
                                            testing_support::MppFormatOf(layout), out.data(),
                                            out.stride(), out.rows(), w, h));
  for (int r = 0; r < h; ++r) {
    for (int x = 0; x < w; ++x) ASSERT_EQ(out.Y(x, r), p.y[r * w + x]) << x << "," << r;
    for (int x = w; x < out.stride(); ++x) ASSERT_EQ(out.Y(x, r), 0) << "padding";
  }
  const int cw = p.chroma_width();
  const int row_step = testing_support::Is422(layout) ? 2 : 1;
  for (int j = 0; j < h / 2; ++j) {
    for (int c = 0; c < cw; ++c) {
      ASSERT_EQ(out.Cb(2 * c, 2 * j), p.u[j * row_step * cw + c]) << "Cb " << c << "," << j;
      ASSERT_EQ(out.Cr(2 * c, 2 * j), p.v[j * row_step * cw + c]) << "Cr " << c << "," << j;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, SemiPlanarCopy,
                         ::testing::Values(Layout::kNv12, Layout::kNv21, Layout::kNv16,
                                           Layout::kNv61),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                           return std::string(testing_support::LayoutName(info.param));
                         });

TEST(SemiPlanarCopyRefusal, OtherFormatsAndMissingPicturesWriteNothing) {
  std::vector<uint8_t> src(64 * 48 * 2, 1);
  Nv12 out(64, 48, 0x33, 0x33);
  const std::vector<uint8_t> before = out.bytes();
  for (uint32_t format : {1u, 3u, 4u, 6u, 8u, 0x10006u}) {
    EXPECT_FALSE(
        brannik::CopySemiPlanarToNv12(src.data(), 64, 48, format, out.data(), 64, 48, 64, 48))
        << format;
  }
  EXPECT_FALSE(brannik::CopySemiPlanarToNv12(nullptr, 64, 48, 0, out.data(), 64, 48, 64, 48));
  EXPECT_FALSE(brannik::CopySemiPlanarToNv12(src.data(), 64, 48, 0, nullptr, 64, 48, 64, 48));
  EXPECT_EQ(out.bytes(), before);
  // Only the low 20 bits name the layout: flags above them are ignored.
  EXPECT_TRUE(
      brannik::CopySemiPlanarToNv12(src.data(), 64, 48, 0x100005u, out.data(), 64, 48, 64, 48));
}

}  // namespace
