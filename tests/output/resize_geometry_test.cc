// Resize geometry: where the source lands in the output for each mode, with odd sizes and
// invalid ones.

#include "output/resize_geometry.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using velkor::FrameTransformInfo;
using velkor::ResizeMode;

// One row of the table: the mode and sizes handed to the geometry function and the two rectangles
// it must return. Rows with valid set to false list zero rectangles, so a rejected size must leave
// no partial result behind.
struct GeometryCase {
  const char* name;
  ResizeMode mode;
  // Source width and height, then output width and height, in pixels.
  int sw, sh, ow, oh;
  // The part of the source that is read, in source pixels. Letterbox and stretch rows expect the
  // full source here, while crop rows expect a smaller part unless the proportions already match.
  int src[4];  // x, y, width, height
  // The part of the output that is written, in output pixels. In the letterbox rows whatever lies
  // outside it is left for bars.
  int dst[4];
  bool valid;
};

class ResizeGeometry : public ::testing::TestWithParam<GeometryCase> {};

// Compares each rectangle field separately with non-fatal checks, so one wrong offset does not
// hide the other values of the same case.
TEST_P(ResizeGeometry, PlacesSourceAndDestinationRectangles) {
  const GeometryCase& c = GetParam();
  const FrameTransformInfo t = brannik::ComputeResizeGeometry(c.mode, c.sw, c.sh, c.ow, c.oh);
  EXPECT_EQ(t.valid, c.valid);
  EXPECT_EQ(t.src_x, c.src[0]);
  EXPECT_EQ(t.src_y, c.src[1]);
  EXPECT_EQ(t.src_width, c.src[2]);
  EXPECT_EQ(t.src_height, c.src[3]);
  EXPECT_EQ(t.dst_x, c.dst[0]);
  EXPECT_EQ(t.dst_y, c.dst[1]);
  EXPECT_EQ(t.dst_width, c.dst[2]);
  EXPECT_EQ(t.dst_height, c.dst[3]);
  // A valid result also carries the mode and output size it was computed for.
  if (c.valid) {
    EXPECT_EQ(t.mode, static_cast<int>(c.mode));
    EXPECT_EQ(t.output_width, c.ow);
    EXPECT_EQ(t.output_height, c.oh);
  } else {
    // A rejected size must also zero these fields, so a reader that skips the valid flag still
    // finds no usable dimensions.
    EXPECT_EQ(t.mode, 0);
    EXPECT_EQ(t.output_width, 0);
    EXPECT_EQ(t.output_height, 0);
  }
}

constexpr ResizeMode kStretch = ResizeMode::kStretch;
constexpr ResizeMode kLetterbox = ResizeMode::kLetterbox;
constexpr ResizeMode kCrop = ResizeMode::kCenterCrop;

// Fitted sizes and offsets are rounded down to even numbers, which keeps them on whole chroma
// pairs. Letterbox 1920x1080 into 646x480 gives a height of 646 * 1080 / 1920 = 363.4, so 362, and
// an offset of (480 - 362) / 2 = 59, so 58. Crop 1000x1000 for 300x170 keeps 1000 * 170 / 300 =
// 566.7 rows, so 566, starting at 217 rounded to 216. The full source stays unrounded in letterbox
// mode, as 569x321 shows.
INSTANTIATE_TEST_SUITE_P(
    Table, ResizeGeometry,
    ::testing::Values(
        GeometryCase{"Letterbox1080pInto720pFillsAll",
                     kLetterbox,
                     1920,
                     1080,
                     1280,
                     720,
                     {0, 0, 1920, 1080},
                     {0, 0, 1280, 720},
                     true},
        GeometryCase{"Letterbox1080pInto640x480",
                     kLetterbox,
                     1920,
                     1080,
                     640,
                     480,
                     {0, 0, 1920, 1080},
                     {0, 60, 640, 360},
                     true},
        GeometryCase{"LetterboxPillarboxesTallSource",
                     kLetterbox,
                     1080,
                     1920,
                     1280,
                     720,
                     {0, 0, 1080, 1920},
                     {438, 0, 404, 720},
                     true},
        GeometryCase{"LetterboxOffsetRoundedDownToEven",
                     kLetterbox,
                     1920,
                     1080,
                     646,
                     480,
                     {0, 0, 1920, 1080},
                     {0, 58, 646, 362},
                     true},
        GeometryCase{"LetterboxOddSourceUpscaled",
                     kLetterbox,
                     569,
                     321,
                     1280,
                     720,
                     {0, 0, 569, 321},
                     {2, 0, 1276, 720},
                     true},
        GeometryCase{"LetterboxOnePixelSource",
                     kLetterbox,
                     1,
                     1,
                     640,
                     480,
                     {0, 0, 1, 1},
                     {80, 0, 480, 480},
                     true},
        GeometryCase{"LetterboxIdentity",
                     kLetterbox,
                     1280,
                     720,
                     1280,
                     720,
                     {0, 0, 1280, 720},
                     {0, 0, 1280, 720},
                     true},
        GeometryCase{"CentreCrop1080pInto640x480",
                     kCrop,
                     1920,
                     1080,
                     640,
                     480,
                     {240, 0, 1440, 1080},
                     {0, 0, 640, 480},
                     true},
        GeometryCase{"CentreCropSquare",
                     kCrop,
                     1280,
                     720,
                     480,
                     480,
                     {280, 0, 720, 720},
                     {0, 0, 480, 480},
                     true},
        GeometryCase{"CentreCropOffsetRoundedDownToEven",
                     kCrop,
                     1000,
                     1000,
                     300,
                     170,
                     {0, 216, 1000, 566},
                     {0, 0, 300, 170},
                     true},
        GeometryCase{"CentreCropIdentity",
                     kCrop,
                     640,
                     480,
                     640,
                     480,
                     {0, 0, 640, 480},
                     {0, 0, 640, 480},
                     true},
        GeometryCase{"StretchCoversBoth",
                     kStretch,
                     1920,
                     1080,
                     640,
                     480,
                     {0, 0, 1920, 1080},
                     {0, 0, 640, 480},
                     true},
        GeometryCase{"ZeroSourceIsInvalid",
                     kLetterbox,
                     0,
                     1080,
                     640,
                     480,
                     {0, 0, 0, 0},
                     {0, 0, 0, 0},
                     false},
        GeometryCase{
            "ZeroOutputIsInvalid", kCrop, 1920, 1080, 640, 0, {0, 0, 0, 0}, {0, 0, 0, 0}, false}),
    [](const ::testing::TestParamInfo<GeometryCase>& info) {
      // GoogleTest builds the test name from this string, so row names must be unique and use only
      // letters, digits and underscores.
      return std::string(info.param.name);
    });

}  // namespace
