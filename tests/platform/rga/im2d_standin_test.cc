// The 2D-engine stand-in against plain references: ffmpeg's scaler on the same picture, and
// byte-exact checks where no scaling happens.

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/rga/rga_test_control.h"
#include "tests/support/pictures.h"
#include <im2d.h>

namespace {

using testing_support::Layout;
using testing_support::MemfdBuffer;
using testing_support::PlanarPicture;

// Value that destination memory holds before an operation. A byte still equal to it afterwards
// counts as untouched, in the scaling tests as well as in the tests of refused and failed
// operations.
constexpr uint8_t kSentinel = 0x5A;

// Rounds up to the next multiple of 16 and leaves multiples alone: 1080 gives 1088, 569 gives 576,
// 320 stays 320.
int Align16(int v) { return (v + 15) & ~15; }

// A semi-planar picture in a memfd, imported into the engine for the test's lifetime.
struct SourceBuffer {
  // Lays the picture out with padding on the right and below, so that strides differ from the
  // visible size. The pad is added after the alignment, which allows strides off the 16 grid:
  // width 569 with pad 3 gives 576 + 3 = 579. In the initialiser list, layout and picture are the
  // parameters, while the two strides read by memory are members set just before it.
  SourceBuffer(const PlanarPicture& picture, Layout layout, int stride_pad)
      : layout(layout),
        hor_stride(Align16(picture.width) + stride_pad),
        ver_stride(Align16(picture.height)),
        memory(testing_support::SemiPlanarBytes(layout, hor_stride, ver_stride)) {
    // Gives the padding a known value. This must come before the packing, which writes the picture
    // over it; in the other order the picture would be lost.
    std::memset(memory.data(), 0x11, memory.size());
    testing_support::PackSemiPlanar(picture, layout, hor_stride, ver_stride, memory.data());
    // The import states the strides, not the visible size. The operations check a description
    // against the imported size, so importing only the visible 1920x1080 would make the 1920x1088
    // layout below unusable.
    handle =
        importbuffer_fd(memory.fd(), hor_stride, ver_stride, testing_support::RgaFormatOf(layout));
    // Describes the visible picture within the strides. Tests hand this value to the engine; it
    // refers to the memory through the handle and so is of use only while the handle is live.
    buffer = wrapbuffer_handle(handle, picture.width, picture.height,
                               testing_support::RgaFormatOf(layout), hor_stride, ver_stride);
  }
  // A failed import leaves handle at 0 and there is nothing to release. The destructor body runs
  // before the members are destroyed, so the handle goes back while memory still exists.
  ~SourceBuffer() {
    if (handle != 0) releasebuffer_handle(handle);
  }
  Layout layout;
  // Both strides must stay declared ahead of memory: members are initialised in declaration order,
  // and the size of memory is computed from them.
  int hor_stride;
  int ver_stride;
  MemfdBuffer memory;
  // Zero means not imported. The constructor does not report a failed import, so tests compare
  // this with 0 before they use buffer.
  rga_buffer_handle_t handle = 0;
  rga_buffer_t buffer{};
};

// An NV12 (or RGB) destination filled with a sentinel, so writes outside the rectangle show.
struct DestBuffer {
  // Sizes the memory for packed RGB at three bytes a pixel, or for a luma plane plus interleaved
  // chroma. An odd height gets one spare row in the semi-planar case, so 171 rows become a
  // ver_stride of 172 and the chroma plane starts after an even number of rows. An odd width needs
  // stride_pad of at least 1, because a chroma row of a 301 wide picture takes 302 bytes. NV21
  // takes the same path as NV12, as their sizes are equal.
  DestBuffer(int width, int height, int format, int stride_pad)
      : width(width),
        height(height),
        format(format),
        hor_stride(width + stride_pad),
        ver_stride(height + (format == RK_FORMAT_RGB_888 ? 0 : (height & 1))),
        memory(format == RK_FORMAT_RGB_888
                   ? static_cast<size_t>(hor_stride) * 3 * height
                   : testing_support::SemiPlanarBytes(Layout::kNv12, hor_stride, ver_stride)) {
    // Covers padding columns and the spare row too, so the tests can scan the whole allocation and
    // not just the visible part.
    std::memset(memory.data(), kSentinel, memory.size());
    handle = importbuffer_fd(memory.fd(), hor_stride, ver_stride, format);
    buffer = wrapbuffer_handle(handle, width, height, format, hor_stride, ver_stride);
  }
  // Same order as in SourceBuffer: the handle is released first, then memory is destroyed.
  ~DestBuffer() {
    if (handle != 0) releasebuffer_handle(handle);
  }
  // The declaration order matters here as well, since memory is sized from hor_stride and
  // ver_stride.
  int width, height, format, hor_stride, ver_stride;
  MemfdBuffer memory;
  rga_buffer_handle_t handle = 0;
  rga_buffer_t buffer{};
};

// One row of the scaling table. The rows are filled by position, so a field that is added or moved
// changes the meaning of the values after it in every row.
struct ScaleCase {
  const char* name;
  Layout src_layout;
  int src_width, src_height, stride_pad;
  im_rect src_rect;  // all zero: whole picture
  int dst_format;    // RK_FORMAT_YCbCr_420_SP or RK_FORMAT_RGB_888
  int dst_width, dst_height;
  im_rect dst_rect;        // all zero: whole picture
  const char* source;      // lavfi source of the picture
  double min_psnr_luma;    // bound for luma (or for RGB) against ffmpeg's area scaler
  // Not read for RGB destinations, whose test path returns before the chroma comparison; those
  // rows carry 0.
  double min_psnr_chroma;  // bound for each chroma plane
};

// libyuv and the engine site 4:2:0 chroma in the centre of its 2x2 block; ffmpeg is told the
// same, so the comparison measures the scaling and not the siting convention.
const std::string kCentredChroma =
    ":in_h_chr_pos=128:in_v_chr_pos=128:out_h_chr_pos=128:out_v_chr_pos=128";

// Holds no state of its own. Each table row runs as a separate test with newly made buffers, so a
// failure in one row does not affect the next.
class ScaleAgainstFfmpeg : public ::testing::TestWithParam<ScaleCase> {};

// The engine's crop + scale + conversion matches ffmpeg's crop and bilinear scale of the same
// picture within the case's PSNR bound, and leaves everything outside the destination rectangle
// alone.
TEST_P(ScaleAgainstFfmpeg, MatchesReferenceInsideRectAndTouchesNothingOutside) {
  const ScaleCase& c = GetParam();
  PlanarPicture picture;
  std::string error;
  // Made at the subsampling of the source layout, so packing into NV16 or NV61 starts from real
  // 4:2:2 chroma rather than from repeated 4:2:0 rows.
  ASSERT_TRUE(testing_support::MakePicture(c.source, c.src_width, c.src_height,
                                           testing_support::Is422(c.src_layout), &picture, &error))
      << error;
  SourceBuffer src(picture, c.src_layout, c.stride_pad);
  // The 8 extra columns give the outside scan something to look at to the right of the picture
  // even when the rectangle covers all of it.
  DestBuffer dst(c.dst_width, c.dst_height, c.dst_format, 8);
  ASSERT_NE(src.handle, 0);
  ASSERT_NE(dst.handle, 0);

  // Spelled-out rectangles for the reference and the scans below. The engine still receives the
  // table's own rectangles, so its rule that an empty rectangle means the whole picture is tested
  // along the way.
  const im_rect srect =
      c.src_rect.width > 0 ? c.src_rect : im_rect{0, 0, c.src_width, c.src_height};
  const im_rect drect =
      c.dst_rect.width > 0 ? c.dst_rect : im_rect{0, 0, c.dst_width, c.dst_height};
  // The check and the operation report success with different codes: imcheck_t answers
  // IM_STATUS_NOERROR, improcess answers IM_STATUS_SUCCESS. Comparing either with the other's code
  // would fail.
  ASSERT_EQ(imcheck_t(src.buffer, dst.buffer, rga_buffer_t{}, c.src_rect, c.dst_rect, im_rect{}, 0),
            IM_STATUS_NOERROR)
      << imStrError_t(IM_STATUS_INVALID_PARAM);
  // IM_SYNC makes the call return after the work is done, so the destination can be read straight
  // away.
  ASSERT_EQ(
      improcess(src.buffer, dst.buffer, rga_buffer_t{}, c.src_rect, c.dst_rect, im_rect{}, IM_SYNC),
      IM_STATUS_SUCCESS);

  const bool rgb = c.dst_format == RK_FORMAT_RGB_888;
  // The crop filter takes width and height before x and y, unlike im_rect. For Nv16_centre_crop
  // this builds crop=960:720:160:0,scale=640:480:flags=area followed by the chroma positions.
  const std::string filter = "crop=" + std::to_string(srect.width) + ":" +
                             std::to_string(srect.height) + ":" + std::to_string(srect.x) + ":" +
                             std::to_string(srect.y) + ",scale=" + std::to_string(drect.width) +
                             ":" + std::to_string(drect.height) + ":flags=area" + kCentredChroma;
  std::vector<uint8_t> ref;
  // The reference has the size of the destination rectangle, not of the destination picture, and
  // has no padding. For yuv420p it holds the Y plane, then U, then V; for rgb24 it holds three
  // bytes a pixel.
  ASSERT_TRUE(testing_support::FfmpegReference(picture, filter, drect.width, drect.height,
                                               rgb ? "rgb24" : "yuv420p", &ref, &error))
      << error;

  const uint8_t* base = dst.memory.data();
  if (rgb) {
    // Collects the rectangle's rows without stride or surroundings, so that it lines up byte for
    // byte with the unpadded reference.
    std::vector<uint8_t> got;
    // The stride counts pixels, so a 641 wide picture with 8 columns of padding has rows of 649 *
    // 3 = 1947 bytes.
    const size_t row_bytes = static_cast<size_t>(dst.hor_stride) * 3;
    for (int r = 0; r < drect.height; ++r) {
      const uint8_t* row = base + (drect.y + r) * row_bytes + drect.x * 3;
      got.insert(got.end(), row, row + drect.width * 3);
    }
    // RGB rows keep their single bound in min_psnr_luma, which here covers the three channels
    // together.
    EXPECT_GE(testing_support::Psnr(got, ref), c.min_psnr_luma) << "RGB differs from ffmpeg";
    for (int r = 0; r < dst.height; ++r) {
      // x counts bytes, not pixels, and runs through the padding. That is why the rectangle's
      // edges are multiplied by 3: for {1, 3, 639, 381} the bytes 3 to 1919 of rows 3 to 383 are
      // inside.
      for (int x = 0; x < dst.hor_stride * 3; ++x) {
        const bool inside = r >= drect.y && r < drect.y + drect.height && x >= drect.x * 3 &&
                            x < (drect.x + drect.width) * 3;
        if (!inside) {
          // An assertion rather than an expectation, so the test stops at the first stray byte
          // instead of reporting one failure for each byte of a misplaced picture.
          ASSERT_EQ(base[r * row_bytes + x], kSentinel)
              << "byte written outside at row " << r << " byte " << x;
        }
      }
    }
    // Packed RGB has no second plane; the code below would read this memory as NV12.
    return;
  }

  // Splits the interleaved chroma into separate U and V planes, because the yuv420p reference
  // keeps them apart.
  const PlanarPicture got = testing_support::ExtractNv12(
      base, dst.hor_stride, dst.ver_stride, drect.x, drect.y, drect.width, drect.height);
  // These sizes also locate the planes within ref. For a 640x360 rectangle luma is 230400 bytes
  // and each chroma plane 57600, so Cb starts at 230400 and Cr at 288000.
  const size_t luma = got.y.size();
  const size_t chroma = got.u.size();
  EXPECT_GE(testing_support::Psnr(got.y.data(), ref.data(), luma), c.min_psnr_luma)
      << "luma differs";
  EXPECT_GE(testing_support::Psnr(got.u.data(), ref.data() + luma, chroma), c.min_psnr_chroma)
      << "Cb differs";
  EXPECT_GE(testing_support::Psnr(got.v.data(), ref.data() + luma + chroma, chroma),
            c.min_psnr_chroma)
      << "Cr differs";
  // Outside the rectangle: luma rows and columns, and chroma pairs, keep the sentinel.
  for (int r = 0; r < dst.ver_stride; ++r) {
    // The scan goes to the strides, not to the visible size. With a height of 171 it therefore
    // includes row 171, the spare row, which has to keep the sentinel.
    for (int x = 0; x < dst.hor_stride; ++x) {
      const bool inside =
          r >= drect.y && r < drect.y + drect.height && x >= drect.x && x < drect.x + drect.width;
      if (!inside) {
        ASSERT_EQ(base[r * dst.hor_stride + x], kSentinel) << "luma written at " << x << "," << r;
      }
    }
  }
  // The chroma plane begins after ver_stride rows, not after the visible ones. For the 301x171
  // output that is 309 * 172 = 53148 bytes in.
  const uint8_t* uv = base + dst.hor_stride * dst.ver_stride;
  for (int r = 0; r < dst.ver_stride / 2; ++r) {
    for (int x = 0; x < dst.hor_stride; ++x) {
      // One chroma row serves two luma rows, and one pair of bytes serves two columns, so an odd
      // size is rounded up to the whole pair. Width 301 allows bytes 0 to 301, and height 171
      // allows chroma rows 0 to 85. For the rectangle {50, 18, 100, 64} the inside is bytes 50 to
      // 149 of chroma rows 9 to 40.
      const bool inside = r >= drect.y / 2 && r < (drect.y + drect.height + 1) / 2 &&
                          x >= drect.x && x < drect.x + (drect.width + 1) / 2 * 2;
      if (!inside) {
        ASSERT_EQ(uv[r * dst.hor_stride + x], kSentinel) << "chroma written at " << x << "," << r;
      }
    }
  }
}

// Bounds sit a few dB under the measured figures (testsrc2 has one-pixel lines and saturated
// colour edges, where half a pixel of filter phase costs much chroma PSNR); a wrong region, a
// swapped chroma order or a missed stride falls far below them. Same-size cases involve no
// filtering and must be exact (99 dB).
INSTANTIATE_TEST_SUITE_P(Table, ScaleAgainstFfmpeg,
                         ::testing::Values(ScaleCase{"Nv12_1080p_to_720p",
                                                     Layout::kNv12,
                                                     1920,
                                                     1080,
                                                     0,
                                                     {},
                                                     RK_FORMAT_YCbCr_420_SP,
                                                     1280,
                                                     720,
                                                     {},
                                                     "testsrc2",
                                                     45.0,
                                                     38.0},
                                           ScaleCase{"Nv21_letterbox_into_640x480",
                                                     Layout::kNv21,
                                                     1920,
                                                     1080,
                                                     32,
                                                     {},
                                                     RK_FORMAT_YCbCr_420_SP,
                                                     640,
                                                     480,
                                                     {0, 60, 640, 360},
                                                     "testsrc2",
                                                     42.0,
                                                     24.0},
                                           ScaleCase{"Nv16_centre_crop",
                                                     Layout::kNv16,
                                                     1280,
                                                     720,
                                                     0,
                                                     {160, 0, 960, 720},
                                                     RK_FORMAT_YCbCr_420_SP,
                                                     640,
                                                     480,
                                                     {},
                                                     "testsrc2",
                                                     44.0,
                                                     32.0},
                                           ScaleCase{"Nv61_upscale",
                                                     Layout::kNv61,
                                                     320,
                                                     240,
                                                     16,
                                                     {},
                                                     RK_FORMAT_YCbCr_420_SP,
                                                     1280,
                                                     720,
                                                     {},
                                                     "testsrc2",
                                                     35.0,
                                                     27.0},
                                           ScaleCase{"Nv12_odd_source_to_odd_output",
                                                     Layout::kNv12,
                                                     569,
                                                     321,
                                                     3,
                                                     {},
                                                     RK_FORMAT_YCbCr_420_SP,
                                                     301,
                                                     171,
                                                     {},
                                                     "testsrc2",
                                                     32.0,
                                                     24.0},
                                           ScaleCase{"Nv21_same_size_is_exact",
                                                     Layout::kNv21,
                                                     176,
                                                     144,
                                                     0,
                                                     {},
                                                     RK_FORMAT_YCbCr_420_SP,
                                                     176,
                                                     144,
                                                     {},
                                                     "testsrc2",
                                                     99.0,
                                                     99.0},
                                           ScaleCase{"Nv12_crop_same_size_is_exact",
                                                     Layout::kNv12,
                                                     352,
                                                     288,
                                                     0,
                                                     {34, 20, 100, 64},
                                                     RK_FORMAT_YCbCr_420_SP,
                                                     200,
                                                     100,
                                                     {50, 18, 100, 64},
                                                     "testsrc2",
                                                     99.0,
                                                     99.0},
                                           ScaleCase{"Nv12_1080p_letterbox_into_rgb_640",
                                                     Layout::kNv12,
                                                     1920,
                                                     1080,
                                                     0,
                                                     {},
                                                     RK_FORMAT_RGB_888,
                                                     640,
                                                     640,
                                                     {0, 140, 640, 360},
                                                     "smptebars",
                                                     33.0,
                                                     0},
                                           ScaleCase{"Nv61_odd_rect_into_rgb",
                                                     Layout::kNv61,
                                                     333,
                                                     199,
                                                     5,
                                                     {},
                                                     RK_FORMAT_RGB_888,
                                                     641,
                                                     641,
                                                     {1, 3, 639, 381},
                                                     "smptebars",
                                                     28.0,
                                                     0},
                                           ScaleCase{"Nv16_into_rgb_same_size",
                                                     Layout::kNv16,
                                                     160,
                                                     120,
                                                     0,
                                                     {},
                                                     RK_FORMAT_RGB_888,
                                                     160,
                                                     120,
                                                     {},
                                                     "testsrc2",
                                                     31.0,
                                                     0}),
                         [](const ::testing::TestParamInfo<ScaleCase>& info) {
                           // The case name becomes part of the test name, so it has to be unique
                           // in the table and made of letters, digits and underscores.
                           return std::string(info.param.name);
                         });

// The chroma order and subsampling of the source must not change the picture: the four layouts
// of one picture give the same NV12 output (byte-exact between the two chroma orders).
TEST(Im2dStandIn, AllFourSourceLayoutsGiveTheSamePicture) {
  std::string error;
  PlanarPicture p420, p422;
  // The same source is generated once for each subsampling. Both 4:2:0 layouts are then packed
  // from p420 and both 4:2:2 layouts from p422, so within a pair nothing but the order of the
  // chroma bytes differs.
  ASSERT_TRUE(testing_support::MakePicture("smptebars", 1280, 720, false, &p420, &error)) << error;
  ASSERT_TRUE(testing_support::MakePicture("smptebars", 1280, 720, true, &p422, &error)) << error;
  // Filled in the order of the loop's list: 0 is NV12, 1 is NV21, 2 is NV16, 3 is NV61. The
  // comparisons at the end rely on these positions.
  std::vector<std::vector<uint8_t>> outputs;
  for (Layout layout : {Layout::kNv12, Layout::kNv21, Layout::kNv16, Layout::kNv61}) {
    SourceBuffer src(testing_support::Is422(layout) ? p422 : p420, layout, 0);
    // With no padding and an even height the memory is exactly the picture, 640 * 360 * 3 / 2 =
    // 345600 bytes, so whole buffers can be compared.
    DestBuffer dst(640, 360, RK_FORMAT_YCbCr_420_SP, 0);
    ASSERT_EQ(
        improcess(src.buffer, dst.buffer, rga_buffer_t{}, im_rect{}, im_rect{}, im_rect{}, IM_SYNC),
        IM_STATUS_SUCCESS)
        << testing_support::LayoutName(layout);
    // The bytes are copied because dst, with its memory, ends with this round of the loop.
    outputs.emplace_back(dst.memory.data(), dst.memory.data() + dst.memory.size());
  }
  // Equality is a fair demand here: the samples are the same and the filter is the same, so a
  // difference can come only from how the chroma bytes are picked up.
  EXPECT_EQ(outputs[0], outputs[1]) << "NV21 output differs from NV12";
  EXPECT_EQ(outputs[2], outputs[3]) << "NV61 output differs from NV16";
  // A PSNR bound and not equality, because 4:2:2 has twice as many chroma rows and the vertical
  // chroma filter starts from different samples.
  EXPECT_GE(testing_support::Psnr(outputs[0], outputs[2]), 40.0)
      << "4:2:2 output differs from 4:2:0";
}

// A plain loop reference for the RGB conversion (BT.601 limited range, bytes R, G, B) on a
// same-size NV21 picture: every pixel within 2 of the integer formula.
// A neutral grey stays neutral and keeps its level through every path the streams use: no
// rounding drift in luma, chroma exactly 128 (a drift of one step tints the picture green).
struct GreyCase {
  const char* name;
  Layout src_layout;
  int src_width, src_height;
  // There is no matching destination rectangle: the test passes an empty one, so the whole
  // destination is filled and each visible sample can be checked.
  im_rect src_rect;  // all zero: whole picture
  int dst_format;    // RK_FORMAT_YCbCr_420_SP, RK_FORMAT_YCrCb_420_SP or RK_FORMAT_RGB_888
  int dst_width, dst_height;
};

class GreyThroughEveryPath : public ::testing::TestWithParam<GreyCase> {};

// Uses flat pictures built by hand. Any weighted average of equal samples is that same value if
// the weights add up to one, so the expected luma is known exactly at each scale and no reference
// scaler is needed. An error in the weights or in rounding shows directly as a changed level.
TEST_P(GreyThroughEveryPath, KeepsItsLevelAndNeutralChroma) {
  const GreyCase& c = GetParam();
  // 16 and 235 are the ends of the limited luma range, 17 is one step above black, and 255 lies
  // beyond nominal white, where the RGB result has to clamp.
  for (const int level : {16, 17, 64, 127, 128, 200, 235, 255}) {
    PlanarPicture picture;
    picture.width = c.src_width;
    picture.height = c.src_height;
    // Size and subsampling are set first because the chroma dimensions below are asked of the
    // picture itself.
    picture.is422 = testing_support::Is422(c.src_layout);
    picture.y.assign(static_cast<size_t>(c.src_width) * c.src_height, static_cast<uint8_t>(level));
    const size_t chroma = static_cast<size_t>(picture.chroma_width()) * picture.chroma_height();
    // 128 is the zero point of both chroma components, so the picture carries no colour.
    picture.u.assign(chroma, 128);
    picture.v.assign(chroma, 128);
    SourceBuffer src(picture, c.src_layout, 0);
    DestBuffer dst(c.dst_width, c.dst_height, c.dst_format, 0);
    ASSERT_NE(src.handle, 0);
    ASSERT_NE(dst.handle, 0);
    ASSERT_EQ(improcess(src.buffer, dst.buffer, rga_buffer_t{}, c.src_rect, im_rect{}, im_rect{},
                        IM_SYNC),
              IM_STATUS_SUCCESS);
    const uint8_t* base = dst.memory.data();
    std::vector<int> wrong;  // first bad value of each plane, -1 when all are right
    if (c.dst_format == RK_FORMAT_RGB_888) {
      // BT.601 limited range: grey Y gives R = G = B = (Y - 16) * 255 / 219.
      const int want = std::min(255, std::max(0, ((level - 16) * 298 + 128) >> 8));
      int bad = -1;
      // A single running index is enough because this destination has no padding. The loop ends at
      // the first bad byte, since bad then stops being negative.
      for (int i = 0; i < c.dst_width * c.dst_height * 3 && bad < 0; ++i) {
        // i - i % 3 is the first byte of the pixel that byte i belongs to: byte 7 is compared with
        // byte 6. The level may be off by 1, but the three channels must agree exactly, as any
        // difference between them is a tint.
        const int channel_spread = std::abs(base[i] - base[i - i % 3]);
        if (std::abs(base[i] - want) > 1 || channel_spread != 0) bad = base[i];
      }
      // No byte can be -1, so that value marks a picture without errors, and otherwise the message
      // shows the first wrong value.
      EXPECT_EQ(bad, -1) << c.name << ": grey " << level << " gives RGB value " << bad << " (want "
                         << want << " in all three channels)";
      // Goes on to the next grey level; the luma and chroma checks below do not apply to packed
      // RGB.
      continue;
    }
    int bad_y = -1;
    // Unlike the RGB loop this steps by hor_stride and would still hold if the destination were
    // given padding.
    for (int r = 0; r < c.dst_height && bad_y < 0; ++r) {
      for (int x = 0; x < c.dst_width && bad_y < 0; ++x) {
        if (base[r * dst.hor_stride + x] != level) bad_y = base[r * dst.hor_stride + x];
      }
    }
    int bad_uv = -1;
    const uint8_t* uv = base + static_cast<size_t>(dst.hor_stride) * dst.ver_stride;
    // Rows and pairs are rounded up for odd sizes. Since Cb and Cr both have to be 128, the same
    // loop serves NV12 and NV21 destinations.
    for (int r = 0; r < (c.dst_height + 1) / 2 && bad_uv < 0; ++r) {
      for (int x = 0; x < (c.dst_width + 1) / 2 * 2 && bad_uv < 0; ++x) {
        if (uv[r * dst.hor_stride + x] != 128) bad_uv = uv[r * dst.hor_stride + x];
      }
    }
    EXPECT_EQ(bad_y, -1) << c.name << ": grey " << level << " has luma " << bad_y;
    EXPECT_EQ(bad_uv, -1) << c.name << ": grey " << level << " has chroma " << bad_uv;
  }
}

// The 4:3 crops are centred: 1080 rows call for 1080 * 4 / 3 = 1440 columns, starting at (1920 -
// 1440) / 2 = 240, and 720 rows call for 960 columns from 160. The large reduction goes from 1920
// to 120 columns, a factor of exactly 16, which is still accepted, while ImcheckTable expects a
// factor of 20 to be refused.
INSTANTIATE_TEST_SUITE_P(Paths, GreyThroughEveryPath,
                         ::
                             testing::
                                 Values(
                                     // main: 1080p letterboxed to 720p, and a 720p input unscaled
                                     GreyCase{"main_1080p",
                                              Layout::kNv12,
                                              1920,
                                              1080,
                                              {},
                                              RK_FORMAT_YCbCr_420_SP,
                                              1280,
                                              720},
                                     GreyCase{"main_720p",
                                              Layout::kNv12,
                                              1280,
                                              720,
                                              {},
                                              RK_FORMAT_YCbCr_420_SP,
                                              1280,
                                              720},
                                     // sub: the central 4:3 part scaled to 640x480
                                     GreyCase{"sub_1080p",
                                              Layout::kNv12,
                                              1920,
                                              1080,
                                              {240, 0, 1440, 1080},
                                              RK_FORMAT_YCbCr_420_SP,
                                              640,
                                              480},
                                     GreyCase{"sub_720p",
                                              Layout::kNv12,
                                              1280,
                                              720,
                                              {160, 0, 960, 720},
                                              RK_FORMAT_YCbCr_420_SP,
                                              640,
                                              480},
                                     // ai: the input size; enlarging; sizes off the 16 grid; other source layouts and chroma orders
                                     GreyCase{"ai_1080p",
                                              Layout::kNv12,
                                              1920,
                                              1080,
                                              {},
                                              RK_FORMAT_YCbCr_420_SP,
                                              1920,
                                              1080},
                                     GreyCase{"enlarge_360p",
                                              Layout::kNv12,
                                              640,
                                              360,
                                              {},
                                              RK_FORMAT_YCbCr_420_SP,
                                              1280,
                                              720},
                                     GreyCase{"unaligned_up",
                                              Layout::kNv12,
                                              334,
                                              198,
                                              {},
                                              RK_FORMAT_YCbCr_420_SP,
                                              570,
                                              322},
                                     GreyCase{"unaligned_down",
                                              Layout::kNv12,
                                              570,
                                              322,
                                              {},
                                              RK_FORMAT_YCbCr_420_SP,
                                              334,
                                              198},
                                     GreyCase{"large_reduction",
                                              Layout::kNv21,
                                              1920,
                                              1080,
                                              {},
                                              RK_FORMAT_YCbCr_420_SP,
                                              120,
                                              68},
                                     GreyCase{"nv16_1080p",
                                              Layout::kNv16,
                                              1920,
                                              1080,
                                              {},
                                              RK_FORMAT_YCbCr_420_SP,
                                              1280,
                                              720},
                                     GreyCase{"to_nv21",
                                              Layout::kNv12,
                                              1920,
                                              1080,
                                              {},
                                              RK_FORMAT_YCrCb_420_SP,
                                              1280,
                                              720},
                                     // the detector's input: packed RGB
                                     GreyCase{"rgb_640",
                                              Layout::kNv12,
                                              1920,
                                              1080,
                                              {},
                                              RK_FORMAT_RGB_888,
                                              640,
                                              360},
                                     GreyCase{"rgb_same",
                                              Layout::kNv12,
                                              640,
                                              480,
                                              {},
                                              RK_FORMAT_RGB_888,
                                              640,
                                              480}),
                         [](const ::testing::TestParamInfo<GreyCase>& info) {
                           // Names the test after the row; the messages inside the test repeat the
                           // name next to the grey level, which is not part of the test name.
                           return std::string(info.param.name);
                         });

// Compares each output byte with an integer formula computed here. Source and destination have the
// same size, so no luma filtering can blur the comparison and a small tolerance is enough.
TEST(Im2dStandIn, RgbOutputFollowsBt601LimitedRange) {
  std::string error;
  PlanarPicture p;
  ASSERT_TRUE(testing_support::MakePicture("testsrc2", 96, 64, false, &p, &error)) << error;
  SourceBuffer src(p, Layout::kNv21, 0);
  DestBuffer dst(96, 64, RK_FORMAT_RGB_888, 0);
  // imcopy requires equal sizes but not equal formats, so here it performs the NV21 to RGB
  // conversion.
  ASSERT_EQ(imcopy(src.buffer, dst.buffer), IM_STATUS_SUCCESS);
  // Saturated colours leave the range 0 to 255 in the formula below, in both directions.
  auto clamp = [](int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); };
  int worst = 0;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 96; ++x) {
      const int c = p.y[y * 96 + x] - 16;
      // Each chroma sample is used for its whole 2x2 block without interpolation. Planes are 48
      // samples wide, so the pixel at x = 7, y = 5 takes sample 2 * 48 + 3 = 99.
      const int d = p.u[(y / 2) * 48 + x / 2] - 128;
      const int e = p.v[(y / 2) * 48 + x / 2] - 128;
      // The factors are the BT.601 ones times 256, and 128 rounds before the shift. Y = 81, U =
      // 90, V = 240 gives c = 65, d = -38, e = 112: red is 65306 >> 8 = 255, green is 2 >> 8 = 0,
      // and blue is -110 >> 8 = -1, clamped to 0.
      const int expect[3] = {clamp((298 * c + 409 * e + 128) >> 8),
                             clamp((298 * c - 100 * d - 208 * e + 128) >> 8),
                             clamp((298 * c + 516 * d + 128) >> 8)};
      for (int k = 0; k < 3; ++k) {
        const int got = dst.memory.data()[(y * 96 + x) * 3 + k];
        // Keeps the largest error of the picture, so a systematic fault is reported once with its
        // size instead of once for each byte.
        worst = std::max(worst, std::abs(got - expect[k]));
      }
    }
  }
  EXPECT_LE(worst, 2) << "RGB conversion strays from BT.601 limited range";
}

// One set of arguments and the answer imcheck_t must give. A row that should be accepted carries
// IM_STATUS_NOERROR; another value also makes the test run improcess and expect that same status
// from it.
struct CheckCase {
  const char* name;
  int src_format;
  int src_width, src_height;
  im_rect src_rect;
  int dst_format;
  int dst_width, dst_height;
  im_rect dst_rect;
  IM_STATUS expected;
};

class ImcheckTable : public ::testing::TestWithParam<CheckCase> {};

// Validation behaves like the engine's: what does not fit is refused before anything runs, and
// improcess refuses the same arguments with the same status without writing.
TEST_P(ImcheckTable, RefusesWhatTheEngineCannotDo) {
  const CheckCase& c = GetParam();
  // Three bytes a pixel is more than NV12 or NV16 needs at these sizes, so a refusal comes from
  // the rectangles, formats or factors under test and not from a buffer that is too small.
  std::vector<uint8_t> src_mem(static_cast<size_t>(c.src_width) * c.src_height * 3, 1);
  std::vector<uint8_t> dst_mem(static_cast<size_t>(c.dst_width) * c.dst_height * 3, kSentinel);
  // Imported as RGB whatever format the row names. An import with an unknown format would itself
  // fail with a zero handle, and the UnknownFormat row would never reach imcheck_t.
  const rga_buffer_handle_t sh =
      importbuffer_virtualaddr(src_mem.data(), c.src_width, c.src_height, RK_FORMAT_RGB_888);
  const rga_buffer_handle_t dh =
      importbuffer_virtualaddr(dst_mem.data(), c.dst_width, c.dst_height, RK_FORMAT_RGB_888);
  ASSERT_NE(sh, 0);
  ASSERT_NE(dh, 0);
  // The row's own format enters here. wrapbuffer_handle only fills in a description, so the bad
  // values travel on to the check.
  const rga_buffer_t src = wrapbuffer_handle(sh, c.src_width, c.src_height, c.src_format);
  const rga_buffer_t dst = wrapbuffer_handle(dh, c.dst_width, c.dst_height, c.dst_format);
  const IM_STATUS status =
      imcheck_t(src, dst, rga_buffer_t{}, c.src_rect, c.dst_rect, im_rect{}, 0);
  EXPECT_EQ(status, c.expected) << imStrError_t(status);
  if (c.expected != IM_STATUS_NOERROR) {
    // The refusal text has to go beyond the name of the status; a colon is taken as the sign that
    // a cause follows.
    EXPECT_NE(std::string(imStrError_t(status)).find(':'), std::string::npos)
        << "error text names no cause: " << imStrError_t(status);
    // A caller may skip imcheck_t, so improcess has to refuse by itself and with the same code.
    // Accepted rows are not executed here.
    EXPECT_EQ(improcess(src, dst, rga_buffer_t{}, c.src_rect, c.dst_rect, im_rect{}, IM_SYNC),
              c.expected);
    // The whole destination is scanned, since a partly executed operation could have written
    // anywhere.
    for (uint8_t b : dst_mem) ASSERT_EQ(b, kSentinel) << "refused operation wrote pixels";
  }
  releasebuffer_handle(sh);
  releasebuffer_handle(dh);
}

// Engine format codes, as taken by the import and wrap calls. They are a different thing from
// Layout::kNv12 and Layout::kNv16, which choose how SourceBuffer packs a picture.
constexpr int kNv12 = RK_FORMAT_YCbCr_420_SP;
constexpr int kNv16 = RK_FORMAT_YCbCr_422_SP;

// The rows differ from an acceptable call in one respect each where they are refused. A rectangle
// may not pass the edge: 32 + 64 = 96 exceeds 64 columns, and 2 + 24 = 26 exceeds 24 rows. An odd
// width is accepted when it reaches the edge, as 63 of 63, but not when it ends inside, as 15 of
// 32. Odd rows are refused in 4:2:0 and accepted in 4:2:2, whose chroma has full height. The last
// two rows scale by 1280 / 64 = 20 and 80 / 4 = 20, both above 16.
INSTANTIATE_TEST_SUITE_P(
    Table, ImcheckTable,
    ::testing::Values(
        CheckCase{"Acceptable", kNv12, 64, 48, {}, kNv12, 32, 24, {}, IM_STATUS_NOERROR},
        CheckCase{"OddEdgeReachingRectIsAcceptable",
                  kNv12,
                  63,
                  47,
                  {0, 0, 63, 47},
                  kNv12,
                  31,
                  23,
                  {},
                  IM_STATUS_NOERROR},
        CheckCase{"RgbDestinationAnyRect",
                  kNv12,
                  64,
                  48,
                  {},
                  RK_FORMAT_RGB_888,
                  65,
                  49,
                  {1, 1, 33, 25},
                  IM_STATUS_NOERROR},
        CheckCase{"SourceRectOutside",
                  kNv12,
                  64,
                  48,
                  {32, 0, 64, 48},
                  kNv12,
                  32,
                  24,
                  {},
                  IM_STATUS_INVALID_PARAM},
        CheckCase{"DestRectOutside",
                  kNv12,
                  64,
                  48,
                  {},
                  kNv12,
                  32,
                  24,
                  {0, 2, 32, 24},
                  IM_STATUS_INVALID_PARAM},
        CheckCase{"NegativeOffset",
                  kNv12,
                  64,
                  48,
                  {-2, 0, 32, 24},
                  kNv12,
                  32,
                  24,
                  {},
                  IM_STATUS_INVALID_PARAM},
        CheckCase{"OddOffsetIn420",
                  kNv12,
                  64,
                  48,
                  {1, 0, 32, 24},
                  kNv12,
                  32,
                  24,
                  {},
                  IM_STATUS_INVALID_PARAM},
        CheckCase{"OddRowIn420",
                  kNv12,
                  64,
                  48,
                  {0, 3, 32, 24},
                  kNv12,
                  32,
                  24,
                  {},
                  IM_STATUS_INVALID_PARAM},
        CheckCase{"OddRowIn422IsAcceptable",
                  kNv16,
                  64,
                  48,
                  {0, 3, 32, 25},
                  kNv12,
                  32,
                  24,
                  {},
                  IM_STATUS_NOERROR},
        CheckCase{"OddWidthInsidePicture",
                  kNv12,
                  64,
                  48,
                  {},
                  kNv12,
                  32,
                  24,
                  {0, 0, 15, 24},
                  IM_STATUS_INVALID_PARAM},
        CheckCase{"RgbSourceUnsupported",
                  RK_FORMAT_RGB_888,
                  64,
                  48,
                  {},
                  kNv12,
                  32,
                  24,
                  {},
                  IM_STATUS_NOT_SUPPORTED},
        CheckCase{"UnknownFormat", 0x100, 64, 48, {}, kNv12, 32, 24, {}, IM_STATUS_NOT_SUPPORTED},
        CheckCase{
            "ReductionBeyond16", kNv12, 1280, 64, {}, kNv12, 64, 2, {}, IM_STATUS_NOT_SUPPORTED},
        CheckCase{
            "EnlargementBeyond16", kNv12, 4, 4, {}, kNv12, 80, 8, {}, IM_STATUS_NOT_SUPPORTED}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

TEST(Im2dStandIn, PlaneBeyondTheImportedMemoryIsRefused) {
  // Exactly the 4608 bytes that an unpadded 64x48 picture needs, so any larger stride runs past
  // the end.
  MemfdBuffer small(64 * 48 * 3 / 2);
  MemfdBuffer dst(32 * 24 * 3 / 2);
  // The import states the true size and succeeds. The false strides appear only in the
  // description, so it is the operation that has to catch them: their luma plane alone spans 128 *
  // 64 = 8192 bytes.
  const rga_buffer_handle_t sh = importbuffer_fd(small.fd(), 64, 48, kNv12);
  const rga_buffer_handle_t dh = importbuffer_fd(dst.fd(), 32, 24, kNv12);
  ASSERT_NE(sh, 0);
  ASSERT_NE(dh, 0);
  // Claimed strides larger than the buffer: the chroma plane would lie outside it.
  const rga_buffer_t src = wrapbuffer_handle(sh, 64, 48, kNv12, 128, 64);
  // Without explicit strides the width and height serve as strides, which makes this description
  // valid and leaves the source as the one reason for refusal.
  const rga_buffer_t out = wrapbuffer_handle(dh, 32, 24, kNv12);
  EXPECT_EQ(improcess(src, out, rga_buffer_t{}, im_rect{}, im_rect{}, im_rect{}, IM_SYNC),
            IM_STATUS_INVALID_PARAM);
  // The text must speak of byte counts, so that a wrong stride can be told apart from a bad
  // rectangle, which has the same status.
  EXPECT_NE(std::string(imStrError_t(IM_STATUS_INVALID_PARAM)).find("bytes"), std::string::npos);
  releasebuffer_handle(sh);
  releasebuffer_handle(dh);
}

// An import covers the picture it was asked for, not the whole buffer: a 1920x1080 import
// described with the decoder's 1920x1088 strides reaches 15,360 bytes past it, which the board's
// engine was never given.
TEST(Im2dStandIn, ADescriptionBeyondTheImportIsRefusedWhateverTheBufferHolds) {
  // Holds the full decoder layout of 3133440 bytes, more than either description needs. A check
  // against the size of the buffer would accept both rounds, so the test tells that apart from a
  // check against the import.
  MemfdBuffer decoded(1920 * 1088 * 3 / 2);
  MemfdBuffer dst(640 * 360 * 3 / 2);
  const rga_buffer_handle_t dh = importbuffer_fd(dst.fd(), 640, 360, kNv12);
  const rga_buffer_t out = wrapbuffer_handle(dh, 640, 360, kNv12);
  // Only the import changes between the rounds; the description of the source stays the same. The
  // second round shows that it is the import and not the description that decides.
  for (const int rows : {1080, 1088}) {
    const rga_buffer_handle_t sh = importbuffer_fd(decoded.fd(), 1920, rows, kNv12);
    ASSERT_NE(sh, 0);
    const rga_buffer_t src = wrapbuffer_handle(sh, 1920, 1080, kNv12, 1920, 1088);
    const IM_STATUS status =
        improcess(src, out, rga_buffer_t{}, im_rect{}, im_rect{}, im_rect{}, IM_SYNC);
    if (rows == 1080) {
      EXPECT_EQ(status, IM_STATUS_INVALID_PARAM) << "a description beyond the import was used";
      // The need is 1920 * 1088 for luma plus 1920 * 540 for the visible chroma rows, 2088960 +
      // 1036800 = 3125760. The import at 1080 rows covers 1920 * 1080 * 3 / 2 = 3110400.
      EXPECT_NE(std::string(imStrError_t(IM_STATUS_INVALID_PARAM))
                    .find("needs 3125760 bytes, imported buffer has 3110400"),
                std::string::npos)
          << imStrError_t(IM_STATUS_INVALID_PARAM);
    } else {
      EXPECT_EQ(status, IM_STATUS_SUCCESS) << "imported at its strides";
    }
    // Released in each round, so the second import gets a handle of its own.
    releasebuffer_handle(sh);
  }
  releasebuffer_handle(dh);
}

TEST(Im2dStandIn, HandlesAreDistinctAndReleasedExactlyOnce) {
  MemfdBuffer a(4096);
  std::vector<uint8_t> b(4096);
  // The count belongs to the whole process and other tests use it too, so the test compares
  // against this starting value rather than against zero.
  const int live_before = RgaTestGetStats().live_handles;
  const rga_buffer_handle_t ha = importbuffer_fd(a.fd(), 32, 32, kNv12);
  const rga_buffer_handle_t hb = importbuffer_virtualaddr(b.data(), 32, 32, kNv12);
  ASSERT_NE(ha, 0);
  ASSERT_NE(hb, 0);
  // A descriptor import and an address import must draw from one set of numbers, as
  // releasebuffer_handle is given nothing but the number.
  EXPECT_NE(ha, hb);
  EXPECT_EQ(RgaTestGetStats().live_handles, live_before + 2);
  EXPECT_EQ(releasebuffer_handle(ha), IM_STATUS_SUCCESS);
  // A release that is accepted twice could hide an ownership error in the caller, and the live
  // count checked below would come out wrong.
  EXPECT_EQ(releasebuffer_handle(ha), IM_STATUS_INVALID_PARAM) << "second release accepted";
  EXPECT_EQ(releasebuffer_handle(hb), IM_STATUS_SUCCESS);
  EXPECT_EQ(RgaTestGetStats().live_handles, live_before);
  // A released handle is not usable any more, and is not handed out again.
  MemfdBuffer c(4096);
  // Imported right after ha was released, the moment at which a reused number would appear. If hc
  // were equal to ha, the stale description below would silently refer to this new buffer.
  const rga_buffer_handle_t hc = importbuffer_fd(c.fd(), 32, 32, kNv12);
  EXPECT_NE(hc, ha);
  // Wrapping an old handle is not an error in itself; the operation that looks the handle up has
  // to refuse it.
  const rga_buffer_t stale = wrapbuffer_handle(ha, 32, 32, kNv12);
  const rga_buffer_t live = wrapbuffer_handle(hc, 32, 32, kNv12);
  EXPECT_EQ(imcopy(stale, live), IM_STATUS_INVALID_PARAM);
  releasebuffer_handle(hc);
}

TEST(Im2dStandIn, DescriptorsThatCannotBeMappedGiveAZeroHandle) {
  int pipe_fds[2];
  // A pipe is a valid open descriptor that has no memory to map, which is a different failure from
  // the invalid numbers below.
  ASSERT_EQ(pipe(pipe_fds), 0);
  EXPECT_EQ(importbuffer_fd(pipe_fds[0], 32, 32, kNv12), 0) << "a pipe was imported";
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  EXPECT_EQ(importbuffer_fd(-1, 32, 32, kNv12), 0);
  // Opened just to obtain a real descriptor number. After the close that number refers to nothing,
  // as long as no other descriptor is opened before the import.
  const int closed = open("/dev/null", O_RDONLY);
  close(closed);
  EXPECT_EQ(importbuffer_fd(closed, 32, 32, kNv12), 0);
  // Large enough for a 32x32 NV12 picture, which takes 1536 bytes, so the refusals that follow are
  // due to the width and the format alone.
  MemfdBuffer ok(4096);
  EXPECT_EQ(importbuffer_fd(ok.fd(), 0, 32, kNv12), 0) << "zero width imported";
  EXPECT_EQ(importbuffer_fd(ok.fd(), 32, 32, 0x100), 0) << "unknown format imported";
  EXPECT_EQ(importbuffer_virtualaddr(nullptr, 32, 32, kNv12), 0);
}

// Re-imports of the same buffer (every frame of a decoder pool) reuse one mapping; idle mappings
// are bounded so closed buffers are not kept alive without limit; an empty memfd is refused
// instead of crashing on first access.
TEST(Im2dStandIn, MappingsAreReusedAndIdleOnesBounded) {
  {
    MemfdBuffer buffer(64 * 64 * 3 / 2);
    // Held through the loop, so its mapping is in use the whole time and the repeated imports have
    // something to share.
    const rga_buffer_handle_t first = importbuffer_fd(buffer.fd(), 64, 64, kNv12);
    ASSERT_NE(first, 0);
    // Taken after the first import, so that mapping is already counted and the number must not
    // rise again. Idle mappings left by other tests may be included, which is why no fixed number
    // is expected.
    const int mapped = RgaTestGetStats().mapped_buffers;
    for (int i = 0; i < 5; ++i) {
      const rga_buffer_handle_t again = importbuffer_fd(buffer.fd(), 64, 64, kNv12);
      ASSERT_NE(again, 0);
      EXPECT_EQ(RgaTestGetStats().mapped_buffers, mapped) << "same buffer mapped twice";
      releasebuffer_handle(again);
    }
    releasebuffer_handle(first);
  }
  // Keeps all 40 buffers open until the end, so a low mapping count cannot be explained by buffers
  // having been closed.
  std::vector<std::unique_ptr<MemfdBuffer>> buffers;
  for (int i = 0; i < 40; ++i) {
    // Each buffer is a new memfd of its own size, from 4096 to 163840 bytes, so no import can
    // share the mapping of an earlier one.
    buffers.push_back(std::make_unique<MemfdBuffer>(4096 * (i + 1)));
    const rga_buffer_handle_t h = importbuffer_fd(buffers.back()->fd(), 32, 32, kNv12);
    ASSERT_NE(h, 0);
    releasebuffer_handle(h);
  }
  // 40 different buffers were imported and released one after another; without a limit on idle
  // mappings the count would be at least 40.
  EXPECT_LE(RgaTestGetStats().mapped_buffers, 32);

  // A length of zero cannot be mapped, and the text must name the missing memory as the cause.
  MemfdBuffer empty(0);
  EXPECT_EQ(importbuffer_fd(empty.fd(), 32, 32, kNv12), 0);
  EXPECT_NE(std::string(imStrError_t(IM_STATUS_INVALID_PARAM)).find("no memory"),
            std::string::npos);
}

// The mapping belongs to the handle: the caller may close its descriptor right after import.
TEST(Im2dStandIn, ImportKeepsTheMemoryAfterTheDescriptorIsClosed) {
  const int w = 64, h = 32;
  std::vector<uint8_t> out(w * h * 3 / 2, 0);
  // Declared outside the block because the handle has to outlive the buffer it was imported from.
  rga_buffer_handle_t sh = 0;
  {
    MemfdBuffer src(w * h * 3 / 2);
    // Luma and chroma get different values, so the checks at the end show that both planes were
    // read from the right place: 2048 bytes of 77, then 1024 bytes of 128.
    std::memset(src.data(), 77, w * h);
    std::memset(src.data() + w * h, 128, w * h / 2);
    sh = importbuffer_fd(src.fd(), w, h, kNv12);
    ASSERT_NE(sh, 0);
  }  // descriptor closed and the test's own mapping removed
  // The destination is ordinary memory of this test; for such an import the vector must stay alive
  // and keep its size until the handle is released.
  const rga_buffer_handle_t dh = importbuffer_virtualaddr(out.data(), w, h, kNv12);
  ASSERT_EQ(imcopy(wrapbuffer_handle(sh, w, h, kNv12), wrapbuffer_handle(dh, w, h, kNv12)),
            IM_STATUS_SUCCESS);
  // First and last luma byte and first chroma byte. The output started as zeros, so these values
  // can only have come from the source whose descriptor is closed.
  EXPECT_EQ(out[0], 77);
  EXPECT_EQ(out[w * h - 1], 77);
  EXPECT_EQ(out[w * h], 128);
  releasebuffer_handle(sh);
  releasebuffer_handle(dh);
}

TEST(Im2dStandIn, CopyAndResizeCheckTheirSizes) {
  // The source is one value throughout, so the resized result is 50 whatever filter is used, and
  // it differs from the zeros in the destination.
  std::vector<uint8_t> a(64 * 48 * 3 / 2, 50), b(32 * 24 * 3 / 2, 0);
  const rga_buffer_handle_t ha = importbuffer_virtualaddr(a.data(), 64, 48, kNv12);
  const rga_buffer_handle_t hb = importbuffer_virtualaddr(b.data(), 32, 24, kNv12);
  const rga_buffer_t src = wrapbuffer_handle(ha, 64, 48, kNv12);
  const rga_buffer_t dst = wrapbuffer_handle(hb, 32, 24, kNv12);
  EXPECT_EQ(imcopy(src, dst), IM_STATUS_INVALID_PARAM) << "copy between different sizes";
  // A quarter of 64x48 is 16x12, which contradicts the 32x24 destination. The factors must agree
  // with the sizes and do not override them.
  EXPECT_EQ(imresize(src, dst, 0.25, 0.25), IM_STATUS_INVALID_PARAM) << "factors ignored";
  EXPECT_EQ(imresize(src, dst, 0.5, 0.5), IM_STATUS_SUCCESS);
  // Zero factors mean that none were given, and the scale follows from the two sizes.
  EXPECT_EQ(imresize(src, dst, 0.0, 0.0), IM_STATUS_SUCCESS);
  // Checks the first and the last luma byte, so that a resize that stops early is noticed.
  EXPECT_EQ(b[0], 50);
  EXPECT_EQ(b[32 * 24 - 1], 50);
  releasebuffer_handle(ha);
  releasebuffer_handle(hb);
}

TEST(Im2dStandIn, InjectedFailuresHitTheNextCallsOnly) {
  // Needed because the counts at the end are exact values, not differences; calls made by earlier
  // tests would otherwise be included.
  RgaTestReset();
  std::vector<uint8_t> a(32 * 32 * 3 / 2, 9), b(32 * 32 * 3 / 2, kSentinel);
  // One failure is ordered, so the first import below returns 0 and the two after it work.
  RgaTestFailNextImports(1);
  EXPECT_EQ(importbuffer_virtualaddr(a.data(), 32, 32, kNv12), 0);
  const rga_buffer_handle_t ha = importbuffer_virtualaddr(a.data(), 32, 32, kNv12);
  const rga_buffer_handle_t hb = importbuffer_virtualaddr(b.data(), 32, 32, kNv12);
  ASSERT_NE(ha, 0);
  ASSERT_NE(hb, 0);
  const rga_buffer_t src = wrapbuffer_handle(ha, 32, 32, kNv12);
  const rga_buffer_t dst = wrapbuffer_handle(hb, 32, 32, kNv12);
  // The ordered failures are shared by the different operations: imcopy uses up the first and
  // improcess the second, so imresize runs normally. The ordered status is returned as it is.
  RgaTestFailNextOperations(IM_STATUS_OUT_OF_MEMORY, 2);
  EXPECT_EQ(imcopy(src, dst), IM_STATUS_OUT_OF_MEMORY);
  EXPECT_EQ(improcess(src, dst, rga_buffer_t{}, im_rect{}, im_rect{}, im_rect{}, IM_SYNC),
            IM_STATUS_OUT_OF_MEMORY);
  EXPECT_EQ(b[0], kSentinel) << "a failed operation wrote pixels";
  // Also shows that the same handles and descriptions are still usable after the two failures.
  EXPECT_EQ(imresize(src, dst), IM_STATUS_SUCCESS);
  EXPECT_EQ(b[0], 9);
  const RgaTestStats stats = RgaTestGetStats();
  // Operations are counted when called, even if they were made to fail, and each under its own
  // name: the imresize call does not add to improcess_calls.
  EXPECT_EQ(stats.imcopy_calls, 1);
  EXPECT_EQ(stats.improcess_calls, 1);
  EXPECT_EQ(stats.imresize_calls, 1);
  // Three imports were attempted. The failed one is not counted, unlike a failed operation.
  EXPECT_EQ(stats.imports, 2);
  releasebuffer_handle(ha);
  releasebuffer_handle(hb);
}

TEST(Im2dStandIn, StatusTextsAreDistinct) {
  // The texts are copied into strings before they are compared, so the test does not depend on how
  // long a returned pointer keeps its content.
  const std::string ok = imStrError_t(IM_STATUS_SUCCESS);
  const std::string invalid = imStrError_t(IM_STATUS_INVALID_PARAM);
  const std::string unsupported = imStrError_t(IM_STATUS_NOT_SUPPORTED);
  EXPECT_FALSE(ok.empty());
  EXPECT_NE(ok, invalid);
  EXPECT_NE(invalid, unsupported);
  // A value that is not a known status must still give a text; a null pointer could not even be
  // turned into a string.
  EXPECT_FALSE(std::string(imStrError_t(static_cast<IM_STATUS>(-99))).empty());
}

}  // namespace

namespace {

// The AI worker and the main thread use the engine at the same time: imports, operations and
// releases from two threads keep every picture right and every handle accounted for.
TEST(Im2dStandInThreads, ConcurrentCallersDoNotDisturbEachOther) {
  const int live_before = RgaTestGetStats().live_handles;
  // Errors are counted and not asserted, so each round still reaches its releases and a failure
  // cannot upset the handle count checked at the end. Source and counter belong to one thread;
  // what the two threads share is the engine.
  auto worker = [](uint8_t value, int* errors) {
    MemfdBuffer src(64 * 48 * 3 / 2);
    std::memset(src.data(), value, 64 * 48);  // grey: every RGB byte equal
    std::memset(src.data() + 64 * 48, 128, 64 * 48 / 2);
    for (int i = 0; i < 200; ++i) {
      // New and zeroed in each round, so a result left from the round before cannot pass for a
      // fresh one.
      std::vector<uint8_t> dst(32 * 24 * 3, 0);
      const rga_buffer_handle_t sh = importbuffer_fd(src.fd(), 64, 48, kNv12);
      const rga_buffer_handle_t dh =
          importbuffer_virtualaddr(dst.data(), 32, 24, RK_FORMAT_RGB_888);
      // The order of the conditions matters: the operation runs only with two good handles, and
      // the pixels are judged only after it succeeded. Grey 60 becomes about 51 and grey 200 about
      // 214, so a zero byte means that nothing was written. The first and last bytes must agree,
      // which they would not if another caller's picture had been mixed in partway.
      if (sh == 0 || dh == 0 ||
          improcess(wrapbuffer_handle(sh, 64, 48, kNv12),
                    wrapbuffer_handle(dh, 32, 24, RK_FORMAT_RGB_888), rga_buffer_t{}, im_rect{},
                    im_rect{}, im_rect{}, IM_SYNC) != IM_STATUS_SUCCESS ||
          dst[0] != dst[dst.size() - 1] || dst[0] != dst[1] || dst[0] == 0) {
        ++*errors;
      }
      releasebuffer_handle(sh);
      releasebuffer_handle(dh);
    }
  };
  // One counter for each thread, read after the joins, so no locking is needed.
  int errors_a = 0, errors_b = 0;
  std::thread a(worker, 60, &errors_a);
  std::thread b(worker, 200, &errors_b);
  a.join();
  b.join();
  EXPECT_EQ(errors_a, 0);
  EXPECT_EQ(errors_b, 0);
  // Each thread made and released 400 handles; a lost or doubled update of the handle table would
  // leave a difference here.
  EXPECT_EQ(RgaTestGetStats().live_handles, live_before);
}

// Large reductions run in two bands, one on the stand-in's helper thread; callers that meet
// while the helper is busy must still each get exactly the picture they would get alone.
TEST(Im2dStandInThreads, ConcurrentLargeReductionsGiveTheSamePictureEveryTime) {
  // Half the size in both directions, with both planes of the NV12 output involved.
  constexpr int kW = 1280, kH = 720, kOutW = 640, kOutH = 360;
  // Does one complete import, scale and release, and leaves the judgement to the caller. The
  // releases run on the failure path too, so a bad round leaves no handle behind.
  auto scale = [](const MemfdBuffer& src, std::vector<uint8_t>* dst) {
    const rga_buffer_handle_t sh = importbuffer_fd(src.fd(), kW, kH, kNv12);
    const rga_buffer_handle_t dh =
        importbuffer_virtualaddr(dst->data(), kOutW, kOutH, RK_FORMAT_YCbCr_420_SP);
    const bool ok =
        sh != 0 && dh != 0 &&
        improcess(wrapbuffer_handle(sh, kW, kH, kNv12),
                  wrapbuffer_handle(dh, kOutW, kOutH, RK_FORMAT_YCbCr_420_SP), rga_buffer_t{},
                  im_rect{}, im_rect{}, im_rect{}, IM_SYNC) == IM_STATUS_SUCCESS;
    releasebuffer_handle(sh);
    releasebuffer_handle(dh);
    return ok;
  };
  // Each thread scales its own picture again and again and compares the results with its first
  // one. The test is about repeatability under load; how close the scaled picture is to a
  // reference is covered by the ffmpeg comparison.
  auto worker = [&](uint32_t seed, int* errors) {
    MemfdBuffer src(size_t(kW) * kH * 3 / 2);
    for (size_t i = 0; i < size_t(kW) * kH * 3 / 2; ++i) {
      // Varies along the row, between rows and with the seed, so a band taken from the wrong rows
      // or from the other thread's picture changes the result. With seed 7, byte 1300 is the low
      // byte of 9100, which is 140, combined with 2 and 1 to give 143.
      src.data()[i] = uint8_t((i * seed) ^ (i >> 9) ^ (i / kW));
    }
    std::vector<uint8_t> alone(size_t(kOutW) * kOutH * 3 / 2);
    if (!scale(src, &alone)) ++*errors;
    for (int i = 0; i < 40; ++i) {
      // Starts as zeros, so a band that was skipped or not finished when the call returned shows
      // up as a difference.
      std::vector<uint8_t> again(alone.size(), 0);
      if (!scale(src, &again) || again != alone) ++*errors;
    }
  };
  int errors_a = 0, errors_b = 0;
  // Different seeds give the threads different pictures; with equal ones a mix-up between the
  // callers would not be visible.
  std::thread a(worker, 7u, &errors_a);
  std::thread b(worker, 13u, &errors_b);
  a.join();
  b.join();
  EXPECT_EQ(errors_a, 0) << "a picture changed while another caller used the engine";
  EXPECT_EQ(errors_b, 0) << "a picture changed while another caller used the engine";
}

}  // namespace
