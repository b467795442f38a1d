// Detection boxes and labels drawn into an NV12 picture: the palette, the mapping of source-picture boxes through the preparation geometry, and the label cache.

#include "output/detection_overlay.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "output/resize_geometry.h"
#include "tests/support/detections.h"

namespace {

using brannik::EncoderPicture;
using testing_support::DetectionAt;
using velkor::DetectionBox;
using velkor::DetectionFrame;
using velkor::DetectionOverlay;
using velkor::FrameTransformInfo;
using velkor::OverlayBox;
using velkor::ResizeMode;
using velkor::YuvColor;

// The value doubles as mid luma and as colourless chroma, so one constant fills the whole buffer
// and any byte that no longer reads 128 was drawn on.
constexpr uint8_t kGrey = 128;

// A flat grey NV12 picture of the given output size with 16-aligned strides.
class Picture {
 public:
  // Both strides round up to a multiple of 16: 640x480 stays as it is, 640x30 gets 32 rows and
  // 1920x1080 gets 1088. The factor 3 / 2 adds the half-height plane of interleaved chroma behind
  // the luma.
  Picture(int width, int height)
      : width_(width),
        height_(height),
        stride_((width + 15) & ~15),
        rows_((height + 15) & ~15),
        memory_(static_cast<size_t>(stride_) * rows_ * 3 / 2, kGrey) {}
  // The result borrows memory_, so it must not be used after this Picture is gone. Drawing through
  // it shows up directly in Y, Cb and Cr.
  EncoderPicture encoder() {
    EncoderPicture p;
    p.addr = memory_.data();
    p.width = width_;
    p.height = height_;
    p.hor_stride = stride_;
    p.ver_stride = rows_;
    return p;
  }
  uint8_t* y_plane() { return memory_.data(); }
  // Chroma starts after the padded rows, not after the visible ones: for 1920x1080 that is byte
  // 1920 * 1088.
  uint8_t* uv_plane() { return memory_.data() + stride_ * rows_; }
  int Y(int x, int y) const { return memory_[y * stride_ + x]; }
  // One Cb, Cr byte pair serves a 2x2 block of pixels. Pixel (201, 161) reads chroma row 80, with
  // Cb at byte 200 and Cr at byte 201.
  int Cb(int x, int y) const { return memory_[stride_ * rows_ + (y / 2) * stride_ + (x & ~1)]; }
  int Cr(int x, int y) const { return memory_[stride_ * rows_ + (y / 2) * stride_ + (x | 1)]; }
  int stride() const { return stride_; }
  const std::vector<uint8_t>& bytes() const { return memory_; }

 private:
  // Members are initialised in declaration order, and the size of memory_ is computed from stride_
  // and rows_, so these must stay declared ahead of it.
  int width_, height_, stride_, rows_;
  std::vector<uint8_t> memory_;
};

// Past the seventh colour the index starts over: 7 gives colour 0 (luma 82) and 13 gives colour 6
// (luma 74).
TEST(OverlayPalette, ConvertsTheSevenColoursAndWrapsAround) {
  const int expected[7][3] = {{82, 90, 240},  {165, 42, 179}, {210, 16, 146}, {144, 54, 34},
                              {169, 166, 16}, {41, 240, 110}, {74, 221, 166}};
  for (size_t i = 0; i < 7; ++i) {
    const YuvColor c = velkor::OverlayColor(i);
    EXPECT_EQ(c.y, expected[i][0]) << i;
    EXPECT_EQ(c.u, expected[i][1]) << i;
    EXPECT_EQ(c.v, expected[i][2]) << i;
  }
  EXPECT_EQ(velkor::OverlayColor(7).y, 82);
  EXPECT_EQ(velkor::OverlayColor(13).y, 74);
}

// ---------------------------------------------------------------------------------------------
// Box mapping

struct MapCase {
  const char* name;
  ResizeMode mode;
  // The size of the picture the box was detected in, then the size of the output it is mapped to.
  int fw, fh, ow, oh;
  bool transform_valid;  // false: the geometry is computed from the sizes
  DetectionBox box;
  // All four edges are inclusive pixel positions, which is why a box covering the whole 640x480
  // output ends at 639 and 479. A case with empty braces expects the box to be skipped.
  OverlayBox expected;
};

class BoxMapping : public ::testing::TestWithParam<MapCase> {};

// Letterbox example: 1920x1080 shrinks to a third, 640x360, with 60 black rows above, so corner
// (300,300) becomes (100,160) and (900,600) becomes (300,260). Centre crop example: the scale is
// 480/1080 and the crop starts at source column 240, so x 300 becomes 60 * 4 / 9 = 26, with the
// fraction dropped.
TEST_P(BoxMapping, MapsAndClampsIntoTheOutput) {
  const MapCase& c = GetParam();
  FrameTransformInfo t;
  // Otherwise t keeps its default state, and the mapping has only the mode and the four sizes to
  // work from. Both ways must give the same box.
  if (c.transform_valid) t = brannik::ComputeResizeGeometry(c.mode, c.fw, c.fh, c.ow, c.oh);
  const OverlayBox b = velkor::MapDetectionBox(c.box, t, c.mode, c.fw, c.fh, c.ow, c.oh);
  EXPECT_EQ(b.visible, c.expected.visible);
  // The edges of a skipped box carry no meaning, so they are not compared.
  if (c.expected.visible) {
    EXPECT_EQ(b.left, c.expected.left);
    EXPECT_EQ(b.top, c.expected.top);
    EXPECT_EQ(b.right, c.expected.right);
    EXPECT_EQ(b.bottom, c.expected.bottom);
  }
}

// A table reads best a case a line.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, BoxMapping,
    ::testing::Values(
        MapCase{"LetterboxScalesAndShiftsDown", ResizeMode::kLetterbox, 1920, 1080, 640, 480, true,
                DetectionAt(300, 300, 600, 300), {100, 160, 300, 260, true}},
        MapCase{"InvalidTransformIsComputedFromTheSizes", ResizeMode::kLetterbox, 1920, 1080, 640,
                480, false, DetectionAt(300, 300, 600, 300), {100, 160, 300, 260, true}},
        MapCase{"CentreCropSubtractsTheCropOrigin", ResizeMode::kCenterCrop, 1920, 1080, 640, 480,
                true, DetectionAt(300, 100, 100, 100), {26, 44, 71, 88, true}},
        MapCase{"CentreCropBoxOutsideTheCropIsCut", ResizeMode::kCenterCrop, 1920, 1080, 640, 480,
                true, DetectionAt(0, 0, 1920, 1080), {0, 0, 639, 479, true}},
        MapCase{"StretchScalesEachAxis", ResizeMode::kStretch, 1920, 1080, 640, 480, true,
                DetectionAt(960, 540, 192, 108), {320, 240, 384, 288, true}},
        MapCase{"BeyondRightAndBottomIsCutAtTheLastPixel", ResizeMode::kLetterbox, 1280, 720,
                1280, 720, true, DetectionAt(1200, 650, 200, 200), {1200, 650, 1279, 719, true}},
        MapCase{"EntirelyAboveIsSkipped", ResizeMode::kLetterbox, 1920, 1080, 640, 480, true,
                DetectionAt(300, -400, 100, 100), {}},
        MapCase{"EntirelyLeftIsSkipped", ResizeMode::kLetterbox, 1280, 720, 1280, 720, true,
                DetectionAt(-500, 100, 100, 100), {}},
        MapCase{"ZeroWidthIsSkipped", ResizeMode::kLetterbox, 1280, 720, 1280, 720, true,
                DetectionAt(100, 100, 0, 100), {}},
        MapCase{"HugeValuesDoNotOverflow", ResizeMode::kLetterbox, 1280, 720, 1280, 720, true,
                DetectionAt(2147483000, 100, 2147483000, 100), {}}),
    [](const ::testing::TestParamInfo<MapCase>& info) { return std::string(info.param.name); });
// clang-format on

// ---------------------------------------------------------------------------------------------
// Drawing

class OverlayDraw : public ::testing::Test {
 protected:
  DetectionFrame Frame(std::vector<DetectionBox> boxes, int w = 1920, int h = 1080) {
    DetectionFrame f;
    f.frame_width = w;
    f.frame_height = h;
    f.boxes = std::move(boxes);
    return f;
  }
  // The geometry is derived from the frame's own size and the same mode that goes to the overlay,
  // so the two agree. The 640x480 here has to match the size of picture_.
  bool Draw(const DetectionFrame& f, ResizeMode mode = ResizeMode::kLetterbox) {
    const FrameTransformInfo t =
        brannik::ComputeResizeGeometry(mode, f.frame_width, f.frame_height, 640, 480);
    return overlay_.Draw(f, picture_.encoder(), 640, 480, mode, t);
  }
  // Declared before overlay_, which keeps a pointer to it: the renderer is built first and
  // destroyed last. GoogleTest makes a new fixture for each test, so each starts with an empty
  // label cache and a grey picture.
  brannik::WatermarkRenderer renderer_;
  DetectionOverlay overlay_{&renderer_};
  Picture picture_{640, 480};
};

// The thickness grows inwards from the mapped edges: rows 160 and 161 at the top, 259 and 260 at
// the bottom. The samples sit mid-edge, away from the corners, where a neighbouring edge could
// hide a missing one.
TEST_F(OverlayDraw, OutlineIsTwoPixelsThickAroundTheMappedBox) {
  ASSERT_TRUE(Draw(Frame({DetectionAt(300, 300, 600, 300)})));  // -> (100,160)-(300,260), red
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(picture_.Y(200, 160 + k), 82) << "top edge row " << k;
    EXPECT_EQ(picture_.Y(200, 260 - k), 82) << "bottom edge row " << k;
    EXPECT_EQ(picture_.Y(100 + k, 210), 82) << "left edge column " << k;
    EXPECT_EQ(picture_.Y(300 - k, 210), 82) << "right edge column " << k;
  }
  EXPECT_EQ(picture_.Y(200, 162), kGrey) << "outline thicker than 2";
  EXPECT_EQ(picture_.Y(102, 210), kGrey);
  EXPECT_EQ(picture_.Y(301, 210), kGrey) << "outline past the right edge";
  EXPECT_EQ(picture_.Y(200, 261), kGrey);
  EXPECT_EQ(picture_.Cb(200, 160), 90);
  EXPECT_EQ(picture_.Cr(200, 160), 240);
}

// The boxes are 30 pixels wide in the output and 70 apart, so they do not touch. Row 260 is their
// top edge, 600 / 3 + 60, and the eighth box takes the first colour again.
TEST_F(OverlayDraw, EightBoxesUseTheSevenColoursThenStartOver) {
  std::vector<DetectionBox> boxes;
  for (int i = 0; i < 8; ++i) boxes.push_back(DetectionAt(60 + 210 * i, 600, 90, 90));
  ASSERT_TRUE(Draw(Frame(boxes)));
  const int expected_y[8] = {82, 165, 210, 144, 169, 41, 74, 82};
  for (int i = 0; i < 8; ++i) {
    const int left = 20 + 70 * i;  // 60 + 210 i, divided by 3
    EXPECT_EQ(picture_.Y(left + 10, 260), expected_y[i]) << "box " << i;
    EXPECT_EQ(picture_.Cb(left + 10, 260), velkor::OverlayColor(i).u) << "box " << i;
  }
}

// Stretch matters here: letterboxing would put the second box's top at row 60, leaving room for
// its label above. With its top at row 0 the label would start at -28, so it moves to row 4 inside
// the box. Column 204 keeps that sample clear of the two-pixel left edge.
TEST_F(OverlayDraw, LabelsGoAboveTheBoxOrInsideItNearTheTop) {
  // Top 160 after mapping: label at y 132. Top 10: label at y 14, inside the box.
  ASSERT_TRUE(
      Draw(Frame({DetectionAt(300, 300, 600, 300, "person"), DetectionAt(600, 0, 300, 150, "dog")},
                 1920, 1080),
           ResizeMode::kStretch));
  // Stretch 1920x1080 -> 640x480: first box (100,133)-(300,266); second (200,0)-(300,66).
  // Label background over grey: (128*159 + 16*96 + 127) / 255 = 86.
  EXPECT_EQ(picture_.Y(100, 105), 86) << "label not 28 rows above the box";
  EXPECT_EQ(picture_.Y(100, 104), kGrey);
  EXPECT_EQ(picture_.Y(204, 4), 86) << "label not 4 rows below the top edge";
  EXPECT_EQ(picture_.Y(204, 3), kGrey);
  EXPECT_EQ(overlay_.label_cache_size(), 2u);
}

TEST_F(OverlayDraw, LabelNearTheBottomStaysOnScreen) {
  // A 640x30 output: a box with top 15 puts its label at min(19, 30 - 20) = 10.
  Picture small(640, 30);
  // The limit counts the 30 visible rows, not the 32 in the buffer. Measured against the buffer,
  // the label would start at 32 - 20 = 12 and row 10 would stay grey.
  DetectionFrame f = Frame({DetectionAt(40, 15, 100, 10, "cat")}, 640, 30);
  FrameTransformInfo t = brannik::ComputeResizeGeometry(ResizeMode::kStretch, 640, 30, 640, 30);
  ASSERT_TRUE(overlay_.Draw(f, small.encoder(), 640, 30, ResizeMode::kStretch, t));
  EXPECT_EQ(small.Y(44, 10), 86);
  EXPECT_EQ(small.Y(44, 9), kGrey);
}

TEST_F(OverlayDraw, SameLabelIsRenderedOnceAndPlacedWhereAsked) {
  ASSERT_TRUE(Draw(
      Frame({DetectionAt(100, 300, 300, 300, "car"), DetectionAt(900, 300, 300, 300, "car")})));
  EXPECT_EQ(overlay_.label_cache_size(), 1u);
  // The pixels depend on the text alone while the position is set for each call. Odd coordinates
  // show that it comes back exactly as asked, not rounded to even chroma positions.
  const brannik::WatermarkImage label = overlay_.BuildCachedLabelWatermark("car", 13, 7);
  EXPECT_EQ(label.x, 13) << "label position rounded";
  EXPECT_EQ(label.y, 7);
  // Six columns for each of the three characters plus 12 of margin, 30 in all.
  EXPECT_EQ(label.width, 6 * 3 + 12);
  EXPECT_EQ(label.rgba, renderer_.RenderText("car", 0, 0).rgba);
  overlay_.Clear();
  EXPECT_EQ(overlay_.label_cache_size(), 0u);
}

// A label carries its score, and on a large picture it is enlarged so that it reads as well
// as a small picture's does: at 1080p each font pixel is 2x2, 28 rows above the box become 56.
TEST_F(OverlayDraw, LabelCarriesItsScoreAndGrowsWithThePicture) {
  // The score follows the label with two decimals, so 0.8712 becomes 0.87, and a track number in
  // front of the class is left as it is.
  EXPECT_EQ(DetectionOverlay::LabelText(DetectionAt(0, 0, 9, 9, "person", 0.8712f)), "person 0.87");
  EXPECT_EQ(DetectionOverlay::LabelText(DetectionAt(0, 0, 9, 9, "17 car", 1.0f)), "17 car 1.00");
  EXPECT_EQ(DetectionOverlay::LabelText(DetectionAt(0, 0, 9, 9, "tv")), "tv")
      << "no score, none shown";
  // The expected scales fit rows / 540 rounded down, with a minimum of 1: 1079 still gives 1, 1080
  // gives 2 and 2160 gives 4.
  const std::pair<int, int> scales[] = {{30, 1},   {480, 1},  {720, 1},
                                        {1079, 1}, {1080, 2}, {2160, 4}};
  for (const auto& [rows, scale] : scales)
    EXPECT_EQ(DetectionOverlay::LabelScale(rows), scale) << rows;

  const brannik::WatermarkImage small = overlay_.BuildCachedLabelWatermark("person 0.87", 0, 0, 1);
  const brannik::WatermarkImage big = overlay_.BuildCachedLabelWatermark("person 0.87", 5, 6, 2);
  // These checks stop the test on a mismatch, because the loop below indexes the small image with
  // half of the big one's coordinates and would read past its end.
  ASSERT_EQ(big.width, 2 * small.width);
  ASSERT_EQ(big.height, 2 * small.height);
  EXPECT_EQ(overlay_.label_cache_size(), 2u) << "one image per text and scale";
  for (int y = 0; y < big.height; ++y) {
    for (int x = 0; x < big.width; ++x) {
      // Each source pixel is repeated as a 2x2 block without smoothing: pixel (5, 3) of the big
      // image must equal (2, 1) of the small one in all four RGBA bytes.
      ASSERT_EQ(std::memcmp(&big.rgba[(static_cast<size_t>(y) * big.width + x) * 4],
                            &small.rgba[(static_cast<size_t>(y / 2) * small.width + x / 2) * 4], 4),
                0)
          << "pixel (" << x << ", " << y << ")";
    }
  }

  // Drawn on a 1920x1080 picture: the enlarged label's background starts 56 rows above the box.
  Picture hd(1920, 1080);
  DetectionFrame f = Frame({DetectionAt(300, 300, 600, 300, "person", 0.87f)});
  const FrameTransformInfo t =
      brannik::ComputeResizeGeometry(ResizeMode::kStretch, 1920, 1080, 1920, 1080);
  ASSERT_TRUE(overlay_.Draw(f, hd.encoder(), 1920, 1080, ResizeMode::kStretch, t));
  // Source and output sizes are equal, so the box stays at (300,300) and the label starts at row
  // 244.
  EXPECT_EQ(hd.Y(300, 300 - 56), 86) << "label not 56 rows above the box";
  EXPECT_EQ(hd.Y(300, 300 - 57), kGrey);
  EXPECT_EQ(hd.Y(300 + big.width - 1, 300 - 56 + 1), 86)
      << "label not as wide as the enlarged text";
}

TEST_F(OverlayDraw, LabelCacheStaysBoundedWhenEveryLabelIsNew) {
  // Track labels ("17 car") never repeat once their track has ended.
  for (int id = 1; id <= 600; ++id) {
    const brannik::WatermarkImage label =
        overlay_.BuildCachedLabelWatermark(std::to_string(id) + " car", 0, 0);
    ASSERT_FALSE(label.rgba.empty());
    // Checked after every insertion, since a cache that overran its limit and shrank later would
    // pass a single check at the end.
    ASSERT_LE(overlay_.label_cache_size(), DetectionOverlay::kMaxCachedLabels);
  }
  EXPECT_GT(overlay_.label_cache_size(), 0u);
}

TEST_F(OverlayDraw, FrameWithoutSizeDrawsNothingAndPictureWithoutAddressFails) {
  const std::vector<uint8_t> before = picture_.bytes();
  // A zero width is not an error: the call succeeds and not one byte changes, padding included.
  // The helper passes this zero to the geometry computation too, which has to cope with it.
  EXPECT_TRUE(Draw(Frame({DetectionAt(300, 300, 600, 300, "x")}, 0, 1080)));
  EXPECT_EQ(picture_.bytes(), before);
  EncoderPicture none = picture_.encoder();
  none.addr = nullptr;
  // The missing address is refused even though the frame has no boxes to draw.
  EXPECT_FALSE(
      overlay_.Draw(Frame({}), none, 640, 480, ResizeMode::kLetterbox, FrameTransformInfo{}));
}

}  // namespace

namespace zones {

using velkor::OverlayShape;
using velkor::OverlayShapes;
using velkor::ZonePoint;

// The zones come in the settings' pixels (here 960x540), are scaled to the decoded picture
// (1920x1080) and mapped with it into the 640x480 output (a third, 60 rows of bar on top): the
// rectangle (150,150)-(450,300) lands on (100,160)-(300,260).
class ShapeDraw : public OverlayDraw {
 protected:
  bool DrawShapes(const OverlayShapes& shapes, EncoderPicture picture) {
    const FrameTransformInfo t =
        brannik::ComputeResizeGeometry(ResizeMode::kLetterbox, 1920, 1080, 640, 480);
    return overlay_.DrawShapes(shapes, 1920, 1080, picture, 640, 480, ResizeMode::kLetterbox, t);
  }
  // The even mix of background and colour, with halves rounded up: grey 128 and luma 82 give 211 /
  // 2 = 105.
  static int Half(int grey, int colour) { return (grey + colour + 1) / 2; }
};

TEST_F(ShapeDraw, ZonesAndLinesAreThinHalfBlendedOutlinesOnTheMappedPlaces) {
  OverlayShapes shapes;
  shapes.width = 960;
  shapes.height = 540;
  // The flag after the points closes the outline from the last point back to the first; the line
  // below leaves it false. An empty text adds no label that could disturb the sampled pixels.
  shapes.shapes.push_back(
      {{ZonePoint{150, 150}, ZonePoint{450, 150}, ZonePoint{450, 300}, ZonePoint{150, 300}},
       true,
       ""});
  shapes.shapes.push_back({{ZonePoint{150, 420}, ZonePoint{450, 420}}, false, ""});
  ASSERT_TRUE(DrawShapes(shapes, picture_.encoder()));
  const YuvColor cyan = brannik::RgbToYuvColor(0, 255, 255);
  const YuvColor yellow = brannik::RgbToYuvColor(255, 255, 0);
  EXPECT_EQ(picture_.Y(200, 160), Half(kGrey, cyan.y)) << "top edge";
  EXPECT_EQ(picture_.Y(300, 210), Half(kGrey, cyan.y)) << "right edge";
  EXPECT_EQ(picture_.Y(100, 210), Half(kGrey, cyan.y)) << "the edge that closes the polygon";
  // Two neighbouring pixels of an edge share one chroma pair, so blending for each pixel would
  // tint it twice. With grey 128 and a chroma value of 16, one blend gives 72 and a second would
  // give 44.
  EXPECT_EQ(picture_.Cb(200, 160), Half(kGrey, cyan.u)) << "chroma blended once, not twice";
  EXPECT_EQ(picture_.Cr(200, 160), Half(kGrey, cyan.v));
  EXPECT_EQ(picture_.Y(200, 161), kGrey) << "wider than one pixel";
  EXPECT_EQ(picture_.Y(200, 159), kGrey);
  EXPECT_EQ(picture_.Y(200, 210), kGrey) << "the inside is left as it was";
  // 420 * 2 / 3 + 60 = 340.
  EXPECT_EQ(picture_.Y(200, 340), Half(kGrey, yellow.y)) << "the line";
  EXPECT_EQ(picture_.Y(99, 340), kGrey) << "the line runs past its first point";
  EXPECT_EQ(picture_.Y(305, 340), kGrey) << "the line runs past its second point";
}

TEST_F(ShapeDraw, TheTextGoesBesideTheZonesFirstPointAndTheLinesMiddle) {
  // Counts the pixels whose luma changed; x1 and y1 lie outside the counted area.
  const auto marked = [&](int x0, int y0, int x1, int y1) {
    int changed = 0;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) changed += picture_.Y(x, y) != kGrey;
    }
    return changed;
  };
  OverlayShapes shapes;
  shapes.width = 960;
  shapes.height = 540;
  shapes.shapes.push_back(
      {{ZonePoint{150, 150}, ZonePoint{450, 150}, ZonePoint{450, 300}}, true, "door 2"});
  shapes.shapes.push_back({{ZonePoint{150, 420}, ZonePoint{450, 420}}, false, "gate in 3 out 1"});
  ASSERT_TRUE(DrawShapes(shapes, picture_.encoder()));
  EXPECT_GT(marked(104, 164, 160, 180), 20) << "no zone text below and right of (100,160)";
  // The line's middle (300,420) in settings pixels maps to (200,340). Counting starts at row 344,
  // so the line itself on row 340 adds nothing.
  EXPECT_GT(marked(204, 344, 300, 360), 20) << "no line text beside the middle (200,340)";
  EXPECT_EQ(marked(0, 380, 640, 480), 0) << "something drawn where nothing belongs";
}

TEST_F(ShapeDraw, NothingToDrawSucceedsAndAPictureWithoutAddressFails) {
  OverlayShapes shapes;
  shapes.width = 960;
  shapes.height = 540;
  shapes.shapes.push_back({{ZonePoint{150, 420}, ZonePoint{450, 420}}, false, "gate"});
  EncoderPicture none = picture_.encoder();
  none.addr = nullptr;
  EXPECT_FALSE(DrawShapes(shapes, none));
  const std::vector<uint8_t> before = picture_.bytes();
  // An empty set of shapes counts as success and must leave the buffer byte for byte as it was.
  EXPECT_TRUE(DrawShapes(OverlayShapes{}, picture_.encoder()));
  EXPECT_EQ(picture_.bytes(), before);
}

}  // namespace zones
