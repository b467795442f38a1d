// RgaProcessor: the engine call sequence and its failures, black bars and content on real
// pictures, and the blend that follows the scale.

#include "output/rga_processor.h"

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/mpp_decoder.h"
#include "common/logger.h"
#include "platform/rga/rga_test_control.h"
#include "tests/support/pictures.h"
#include "tests/support/process.h"

namespace {

using brannik::DecodedFrame;
using brannik::EncoderPicture;
using brannik::RgaProcessor;
using brannik::WatermarkImage;
using testing_support::Layout;
using testing_support::MemfdBuffer;
using testing_support::PlanarPicture;
using velkor::FrameTransformInfo;
using velkor::ResizeMode;

// Rounds up to the next multiple of 16 and leaves exact multiples alone: 854 becomes 864, 478
// becomes 480 and 64 stays 64.
int Align16(int v) { return (v + 15) & ~15; }

constexpr ResizeMode kStretch = ResizeMode::kStretch;
constexpr ResizeMode kLetterbox = ResizeMode::kLetterbox;
constexpr ResizeMode kCrop = ResizeMode::kCenterCrop;

// ---------------------------------------------------------------------------------------------
// Pictures: a decoded frame (testing_support::DecodedPicture) and an encoder input picture, both
// in memfd buffers.

struct EncoderInput {
  // Allocates an NV12 picture with both strides rounded up to 16. For 854x478 that is 864 * 480 *
  // 3 / 2 = 622080 bytes, so the chroma plane starts after 480 rows, not after 478.
  EncoderInput(int width, int height)
      : memory(static_cast<size_t>(Align16(width)) * Align16(height) * 3 / 2) {
    // A fill value that is neither black nor the source content. Pixels the processor never wrote
    // keep 0x33, so they fail the black checks and can be recognised after a failed operation.
    std::memset(memory.data(), 0x33, memory.size());
    // The picture only refers to the buffer in memory. Tests copy it to change a single field, and
    // such copies still point at this buffer, which must outlive them.
    picture.fd = memory.fd();
    picture.addr = memory.data();
    picture.width = width;
    picture.height = height;
    picture.hor_stride = Align16(width);
    picture.ver_stride = Align16(height);
  }
  uint8_t* y(int x, int row) const { return picture.addr + row * picture.hor_stride + x; }
  // Returns the Cb byte of the pair covering a pixel, with Cr right after it. Two rows share a
  // chroma row and two columns share a pair: x = 5, row = 3 lands in chroma row 1 at byte 4.
  uint8_t* uv(int x, int row) const {
    return picture.addr + picture.hor_stride * picture.ver_stride + (row / 2) * picture.hor_stride +
           (x & ~1);
  }
  MemfdBuffer memory;
  EncoderPicture picture;
};

// A failure is recorded but does not end the test here, and the picture is returned either way.
PlanarPicture MakeOrDie(const std::string& source, int w, int h, bool is422) {
  PlanarPicture p;
  std::string error;
  EXPECT_TRUE(testing_support::MakePicture(source, w, h, is422, &p, &error)) << error;
  return p;
}

// Black: every luma byte 0 and every chroma pair (128, 128) in rows [row0, row1) of columns
// [col0, col1).
void ExpectBlack(const EncoderInput& out, int col0, int col1, int row0, int row1,
                 const char* what) {
  // The ranges are half open, so a bar of zero size checks nothing and passes. That lets callers
  // pass all four sides without asking which bars exist.
  for (int r = row0; r < row1; ++r) {
    for (int x = col0; x < col1; ++x) {
      // The fatal checks leave this helper at the first wrong pixel, so a broken bar gives one
      // message instead of thousands. The calling test carries on with its next check.
      ASSERT_EQ(*out.y(x, r), 0) << what << ": luma at " << x << "," << r;
      ASSERT_EQ(out.uv(x, r)[0], 128) << what << ": Cb at " << x << "," << r;
      ASSERT_EQ(out.uv(x, r)[1], 128) << what << ": Cr at " << x << "," << r;
    }
  }
}

// One scaling case. The destination rectangle is used three ways: to size the ffmpeg reference, to
// work out where bars must be, and to cut the content out of the output.
struct PictureCase {
  const char* name;
  ResizeMode mode;
  int sw, sh, ow, oh;
  // Must select the same source region as the processor's centre crop, otherwise the two pictures
  // are shifted against each other and the PSNR drops.
  const char* crop;  // ffmpeg crop of the reference ("" for none)
  int dst[4];        // where the content must land
  // Lowest accepted PSNR in dB against the ffmpeg reference. The processor and ffmpeg use
  // different filters, so an exact match is not expected. The chroma limit is lower than the luma
  // limit in each row.
  double min_psnr_luma;
  double min_psnr_chroma;
};

class ProcessFramePictures : public ::testing::TestWithParam<PictureCase> {};

// Colour bars through the processor: bars outside the destination rectangle are black, the
// content inside matches ffmpeg's scaler, and all four source layouts give that same content.
TEST_P(ProcessFramePictures, BlackBarsAndScaledContentForEveryLayout) {
  const PictureCase& c = GetParam();
  const PlanarPicture p420 = MakeOrDie("smptebars", c.sw, c.sh, false);
  // The same bars with full vertical chroma resolution, used as the source for NV16 and NV61. The
  // reference is still made from the 4:2:0 picture.
  const PlanarPicture p422 = MakeOrDie("smptebars", c.sw, c.sh, true);
  std::string error;
  // For the 640x480 crop case this becomes "crop=1440:1080:240:0,scale=640:480:flags=area:...";
  // without a crop the comma is left out too. Input and output chroma positions are set to the
  // same value, so the reference is not built with differing chroma siting.
  std::string filter = std::string(c.crop) + (c.crop[0] ? "," : "") +
                       "scale=" + std::to_string(c.dst[2]) + ":" + std::to_string(c.dst[3]) +
                       ":flags=area:in_h_chr_pos=128:in_v_chr_pos=128:out_h_chr_pos=128:"
                       "out_v_chr_pos=128";
  std::vector<uint8_t> ref;
  // Fatal, because the comparisons below read the reference through raw pointers at computed
  // offsets.
  ASSERT_TRUE(
      testing_support::FfmpegReference(p420, filter, c.dst[2], c.dst[3], "yuv420p", &ref, &error))
      << error;

  // One processor serves the four layouts in turn, so state kept from one picture would show up in
  // the next.
  RgaProcessor processor;
  std::vector<uint8_t> nv12_result;
  // NV12 has to come first: its output is stored and the later layouts are compared with it.
  for (Layout layout : {Layout::kNv12, Layout::kNv21, Layout::kNv16, Layout::kNv61}) {
    SCOPED_TRACE(testing_support::LayoutName(layout));
    const testing_support::DecodedPicture src(testing_support::Is422(layout) ? p422 : p420, layout);
    // A new output per layout starts from the 0x33 fill, so a layout that writes nothing cannot
    // pass on the previous picture's pixels.
    EncoderInput out(c.ow, c.oh);
    FrameTransformInfo transform;
    ASSERT_TRUE(
        processor.ProcessFrame(src.At(1000), WatermarkImage{}, out.picture, c.mode, &transform));
    EXPECT_TRUE(transform.valid);
    EXPECT_EQ(transform.dst_y, c.dst[1]);
    // For the 1080p letterbox case the bars are rows 0 to 59 and 420 to 479, and the left and
    // right ranges are empty. The 854x478 case has columns 0 to 107 and 744 to 853 instead. In
    // crop mode the content fills the output, so the four ranges are empty.
    if (c.mode != ResizeMode::kStretch) {
      ExpectBlack(out, 0, c.ow, 0, c.dst[1], "top bar");
      ExpectBlack(out, 0, c.ow, c.dst[1] + c.dst[3], c.oh, "bottom bar");
      ExpectBlack(out, 0, c.dst[0], 0, c.oh, "left bar");
      ExpectBlack(out, c.dst[0] + c.dst[2], c.ow, 0, c.oh, "right bar");
    }
    // Cuts the destination rectangle out of the strided NV12 output as separate planes, so padding
    // and bars do not enter the PSNR.
    const PlanarPicture got = testing_support::ExtractNv12(out.picture.addr, out.picture.hor_stride,
                                                           out.picture.ver_stride, c.dst[0],
                                                           c.dst[1], c.dst[2], c.dst[3]);
    // The reference holds Y, U and V one after another without padding. For 640x360, U starts at
    // byte 230400 and V at 230400 + 57600 = 288000.
    const size_t luma = got.y.size();
    const size_t chroma = got.u.size();
    EXPECT_GE(testing_support::Psnr(got.y.data(), ref.data(), luma), c.min_psnr_luma);
    EXPECT_GE(testing_support::Psnr(got.u.data(), ref.data() + luma, chroma), c.min_psnr_chroma);
    EXPECT_GE(testing_support::Psnr(got.v.data(), ref.data() + luma + chroma, chroma),
              c.min_psnr_chroma);
    // Copies the whole buffer including the stride padding, so the layouts are compared beyond the
    // visible content.
    std::vector<uint8_t> all(out.memory.data(), out.memory.data() + out.memory.size());
    if (layout == Layout::kNv12) nv12_result = all;
    // NV21 holds the same samples as NV12 with the chroma bytes swapped, so after conversion the
    // output must be identical byte for byte.
    if (layout == Layout::kNv21) {
      EXPECT_EQ(all, nv12_result) << "NV21 differs from NV12";
    }
    // The 4:2:2 sources carry twice the chroma rows, which are filtered down differently. The
    // result is close to NV12 but not equal, hence a PSNR limit.
    if (testing_support::Is422(layout)) {
      EXPECT_GE(testing_support::Psnr(all, nv12_result), 40.0) << "4:2:2 differs from NV12";
    }
  }
}

// The odd-shaped case scales 640x480 by 478 / 480, giving a width of 637.3, so 636, and an offset
// of 109 rounded down to 108. The last two cases leave the one-pass range: 2880 columns into 160
// is a reduction by 18, and 16 into 720 an enlargement by 45.
INSTANTIATE_TEST_SUITE_P(
    Table, ProcessFramePictures,
    ::testing::Values(
        PictureCase{"Letterbox1080pInto640x480",
                    kLetterbox,
                    1920,
                    1080,
                    640,
                    480,
                    "",
                    {0, 60, 640, 360},
                    38.0,
                    34.0},
        PictureCase{"CentreCrop1080pInto640x480",
                    kCrop,
                    1920,
                    1080,
                    640,
                    480,
                    "crop=1440:1080:240:0",
                    {0, 0, 640, 480},
                    38.0,
                    34.0},
        PictureCase{"Stretch1080pInto720p",
                    kStretch,
                    1920,
                    1080,
                    1280,
                    720,
                    "",
                    {0, 0, 1280, 720},
                    40.0,
                    36.0},
        PictureCase{"LetterboxPillarboxOddOutput",
                    kLetterbox,
                    640,
                    480,
                    854,
                    478,
                    "",
                    {108, 0, 636, 478},
                    36.0,
                    32.0},
        // Beyond the engine's one-pass range (1/16..16): two passes, same size and layout. The
        // bars' hard colour edges, filtered twice at half chroma resolution, keep chroma further
        // from ffmpeg's single pass; a wrong or empty picture stays far below 20 dB.
        PictureCase{"CentreCrop4096x2160Into160x120",
                    kCrop,
                    4096,
                    2160,
                    160,
                    120,
                    "crop=2880:2160:608:0",
                    {0, 0, 160, 120},
                    30.0,
                    20.0},
        PictureCase{"Letterbox16x16Into1280x720",
                    kLetterbox,
                    16,
                    16,
                    1280,
                    720,
                    "",
                    {280, 0, 720, 720},
                    25.0,
                    20.0}),
    [](const ::testing::TestParamInfo<PictureCase>& info) { return std::string(info.param.name); });

// Colour bars encoded by ffmpeg and decoded by the MPP decoder: the decoder's own buffers (their
// descriptors and strides) go through the processor inside the frame callback, as in the
// program. The reference is ffmpeg decoding and scaling the same stream.
TEST(ProcessFrameDecoded, ColourBarsFromTheDecoderAreLetterboxedAndCropped) {
  testing_support::TempDir dir;
  const std::string stream = dir.File("bars.h264");
  const std::string raw = dir.File("bars.yuv");
  // Puts the common options in front of the given ones and reports success only for exit code 0.
  // The arguments are taken by value because the list is modified.
  auto ffmpeg = [](std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
    return testing_support::RunProcess(args, 60000).exit_code == 0;
  };
  // Encodes a single picture. The low quantiser keeps compression loss small.
  ASSERT_TRUE(
      ffmpeg({"-f", "lavfi", "-i", "smptebars=size=1920x1080:rate=30", "-frames:v", "1", "-c:v",
              "libx264", "-qp", "12", "-pix_fmt", "yuv420p", "-f", "h264", stream}));
  // Decodes the encoded stream rather than using the original bars, so the reference contains the
  // same compression loss as the MPP decoder's picture.
  ASSERT_TRUE(
      ffmpeg({"-i", stream, "-frames:v", "1", "-pix_fmt", "yuv420p", "-f", "rawvideo", raw}));
  PlanarPicture decoded;
  decoded.width = 1920;
  decoded.height = 1080;
  {
    const std::string bytes = testing_support::ReadFile(raw);
    // The plane offsets below rely on this exact size of 3110400 bytes, so a short file must stop
    // the test here.
    ASSERT_EQ(bytes.size(), 1920u * 1080 * 3 / 2);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes.data());
    // Y takes the first 2073600 bytes, U the next 518400 up to 5/4 of the luma size, and V the
    // rest up to 3/2.
    decoded.y.assign(b, b + 1920 * 1080);
    decoded.u.assign(b + 1920 * 1080, b + 1920 * 1080 * 5 / 4);
    decoded.v.assign(b + 1920 * 1080 * 5 / 4, b + 1920 * 1080 * 3 / 2);
  }
  const std::string chroma =
      ":in_h_chr_pos=128:in_v_chr_pos=128:out_h_chr_pos=128:out_v_chr_pos=128";
  std::vector<uint8_t> letterbox_ref, crop_ref;
  std::string error;
  // Covers only the 640x360 content; the bars are checked separately, without ffmpeg.
  ASSERT_TRUE(testing_support::FfmpegReference(decoded, "scale=640:360:flags=area" + chroma, 640,
                                               360, "yuv420p", &letterbox_ref, &error))
      << error;
  // 1440 columns of the 1080 rows have the 4:3 shape of the output, and (1920 - 1440) / 2 = 240
  // centres them.
  ASSERT_TRUE(testing_support::FfmpegReference(
      decoded, "crop=1440:1080:240:0,scale=640:480:flags=area" + chroma, 640, 480, "yuv420p",
      &crop_ref, &error))
      << error;

  const std::string h264 = testing_support::ReadFile(stream);
  RgaProcessor processor;
  // Both outputs, the processor and the counter are declared before the decoder, so they are still
  // alive whenever its callback uses them by reference.
  EncoderInput letterbox(640, 480);
  EncoderInput crop(640, 480);
  int pictures = 0;
  brannik::MppDecoder decoder;
  ASSERT_TRUE(
      decoder.Open(brannik::InputCodec::kH264, 30, 1920, 1080, [&](const DecodedFrame& frame) {
        ++pictures;
        // The processor refuses a frame without a descriptor, so this check names the cause before
        // the calls below fail.
        EXPECT_GE(frame.fd, 0) << "decoded picture without a descriptor";
        // Passing null for the transform is allowed when the caller does not need the geometry.
        EXPECT_TRUE(processor.ProcessFrame(frame, WatermarkImage{}, letterbox.picture, kLetterbox,
                                           nullptr));
        EXPECT_TRUE(processor.ProcessFrame(frame, WatermarkImage{}, crop.picture, kCrop, nullptr));
      }));
  // Hands over the whole stream in one call rather than piece by piece.
  ASSERT_TRUE(decoder.Decode(reinterpret_cast<const uint8_t*>(h264.data()), h264.size(), true, 0));
  decoder.Close();
  // If the callback never ran, the outputs would still hold their fill; this reports that
  // directly, before the pixel checks.
  ASSERT_EQ(pictures, 1);

  ExpectBlack(letterbox, 0, 640, 0, 60, "top bar");
  ExpectBlack(letterbox, 0, 640, 420, 480, "bottom bar");
  // Returns the worst of the three plane PSNRs, so a fault in one chroma plane cannot be averaged
  // away by good luma. The region is 640 wide, starts at row y and has h rows.
  auto psnr = [](const EncoderInput& out, int y, int h, const std::vector<uint8_t>& ref) {
    const PlanarPicture got = testing_support::ExtractNv12(out.picture.addr, out.picture.hor_stride,
                                                           out.picture.ver_stride, 0, y, 640, h);
    const size_t luma = got.y.size(), chroma_size = got.u.size();
    return std::min(
        {testing_support::Psnr(got.y.data(), ref.data(), luma),
         testing_support::Psnr(got.u.data(), ref.data() + luma, chroma_size),
         testing_support::Psnr(got.v.data(), ref.data() + luma + chroma_size, chroma_size)});
  };
  // The content starts below the 60-row top bar, and the reference has no bars, so the extraction
  // must use the same offset.
  EXPECT_GE(psnr(letterbox, 60, 360, letterbox_ref), 34.0) << "letterboxed content";
  EXPECT_GE(psnr(crop, 0, 480, crop_ref), 34.0) << "centre-cropped content";
}

// ---------------------------------------------------------------------------------------------
// The call sequence and its failures

class ProcessFrameSequence : public ::testing::Test {
 protected:
  // Starting from reset counters lets the tests compare import, release and call counts with
  // absolute numbers.
  void SetUp() override {
    RgaTestReset();
    // Live handles are compared with this starting value instead of zero, so handles that exist
    // before the test are not counted as leaks.
    live_before_ = RgaTestGetStats().live_handles;
    // Luma and chroma both become 90. A flat picture stays 90 under any scaling, so that value in
    // the output marks source content.
    std::memset(src_.data(), 90, src_.size());
    src_.frame.format = 0;  // NV12 in a buffer large enough for every layout
  }
  // Runs after each test of this fixture, so the failure paths are checked for leaked handles
  // without a line of their own.
  void TearDown() override {
    RgaTestReset();
    EXPECT_EQ(RgaTestGetStats().live_handles, live_before_) << "engine handles leaked";
  }
  // Runs ProcessFrame with stderr captured; returns the result and stores the log.
  bool Run(const DecodedFrame& frame, const EncoderPicture& encoder, ResizeMode mode,
           const WatermarkImage& image = WatermarkImage{},
           FrameTransformInfo* transform = nullptr) {
    ::testing::internal::CaptureStderr();
    const bool ok = processor_.ProcessFrame(frame, image, encoder, mode, transform);
    // Replaces the previous log, so a test must inspect it before the next call.
    log_ = ::testing::internal::GetCapturedStderr();
    return ok;
  }
  // Relabels the same pixels with another layout by changing only the format number; the
  // descriptor and memory stay shared with the original frame.
  DecodedFrame NewFrame(uint32_t format) {
    DecodedFrame f = src_.frame;
    f.format = format;
    return f;
  }

  RgaProcessor processor_;
  testing_support::DecodedPicture src_{64, 48, 64, 48, /*NV16, the largest layout*/ 2};
  // Same size as the source, so a stretch of an NV12 frame into it takes the plain copy path.
  EncoderInput out_{64, 48};
  std::string log_;
  int live_before_ = 0;
};

// Missing descriptors are refused quietly: the log stays empty and the import count stays at zero.
TEST_F(ProcessFrameSequence, MissingDescriptorsFailBeforeAnyEngineCall) {
  EncoderPicture no_fd = out_.picture;
  no_fd.fd = -1;
  EXPECT_FALSE(Run(src_.frame, no_fd, kLetterbox));
  DecodedFrame frame_no_fd = src_.frame;
  frame_no_fd.fd = -1;
  EXPECT_FALSE(Run(frame_no_fd, out_.picture, kLetterbox));
  EXPECT_EQ(log_, "");
  EXPECT_EQ(RgaTestGetStats().imports, 0);
  // ProcessFrame also accepts a pointer to an encoder object with these accessors. The local type
  // provides them without a real encoder.
  struct NullEncoder {
    int input_fd() const { return 3; }
    uint8_t* input_addr() const { return nullptr; }
    int width() const { return 1; }
    int height() const { return 1; }
    int hor_stride() const { return 16; }
    int ver_stride() const { return 16; }
  };
  NullEncoder* none = nullptr;
  // Calls the processor directly because the fixture's helper takes an EncoderPicture. The null
  // pointer must be noticed before any accessor is used.
  EXPECT_FALSE(processor_.ProcessFrame(src_.frame, WatermarkImage{}, none, kStretch, nullptr));
  EXPECT_EQ(RgaTestGetStats().imports, 0);
}

TEST_F(ProcessFrameSequence, UnsupportedFormatsAreRejectedBeforeImport) {
  // 0x100004 reduces to 4 once the upper bits are masked off, so it is rejected like plain 4. The
  // log line still shows the full number, 1048580.
  for (uint32_t format : {1u, 3u, 4u, 6u, 8u, 0x100004u}) {
    EXPECT_FALSE(Run(NewFrame(format), out_.picture, kStretch)) << format;
    EXPECT_NE(log_.find("Unsupported decoder frame format: " + std::to_string(format)),
              std::string::npos)
        << log_;
  }
  EXPECT_EQ(RgaTestGetStats().imports, 0);
  // Only the low 20 bits name the layout: flags above them are ignored.
  EXPECT_TRUE(Run(NewFrame(0x100005u), out_.picture, kStretch)) << log_;
}

TEST_F(ProcessFrameSequence, FailedFrameImportIsLogged) {
  // Makes one import fail. The message checked below names the decoder frame, which shows that it
  // is imported before the encoder picture.
  RgaTestFailNextImports(1);
  EXPECT_FALSE(Run(src_.frame, out_.picture, kLetterbox));
  EXPECT_NE(log_.find("importbuffer_fd for decoder frame failed: "), std::string::npos) << log_;
}

TEST_F(ProcessFrameSequence, FailedEncoderImportReleasesTheFrameHandle) {
  int pipe_fds[2];
  // A pipe end is an open descriptor, so it passes the check for missing ones, but it has no
  // memory to map. The second import therefore fails without an injected fault.
  ASSERT_EQ(pipe(pipe_fds), 0);
  EncoderPicture unmappable = out_.picture;
  unmappable.fd = pipe_fds[0];
  EXPECT_FALSE(Run(src_.frame, unmappable, kLetterbox));
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  EXPECT_NE(log_.find("importbuffer_fd for encoder frame failed: "), std::string::npos) << log_;
  // The failed import is not counted, so one import and one release mean that the frame's handle
  // was given back.
  EXPECT_EQ(RgaTestGetStats().imports, 1);
  EXPECT_EQ(RgaTestGetStats().releases, 1);
}

TEST_F(ProcessFrameSequence, FailedOperationReleasesBothHandlesAndSkipsTheBlend) {
  RgaTestFailNextOperations(IM_STATUS_FAILED, 1);
  WatermarkImage image;
  image.width = 2;
  image.height = 2;
  // Two by two pixels of four bytes, all opaque white, so an image blended by mistake could change
  // the output.
  image.rgba.assign(16, 255);
  EXPECT_FALSE(Run(src_.frame, out_.picture, kStretch, image));
  EXPECT_NE(log_.find("RGA resize/copy failed: "), std::string::npos) << log_;
  // One release for the frame and one for the encoder picture, although the operation between
  // import and release failed.
  EXPECT_EQ(RgaTestGetStats().releases, 2);
  EXPECT_EQ(*out_.y(0, 0), 0x33) << "picture touched after a failed operation";
}

// The copy path needs three things together: NV12 input, equal sizes and stretch mode. Changing
// the format or the mode alone must lead to improcess.
TEST_F(ProcessFrameSequence, SameSizeNv12StretchCopiesAndEverythingElseProcesses) {
  EncoderInput same(64, 48);
  EXPECT_TRUE(Run(src_.frame, same.picture, kStretch));
  EXPECT_EQ(RgaTestGetStats().imcopy_calls, 1);
  EXPECT_EQ(RgaTestGetStats().improcess_calls, 0);
  // The last pixel of the 64x48 picture, which shows that the copy reached the far corner.
  EXPECT_EQ(*same.y(63, 47), 90);
  EXPECT_TRUE(Run(NewFrame(5), same.picture, kStretch));  // NV21: needs a conversion
  EXPECT_EQ(RgaTestGetStats().improcess_calls, 1);
  EXPECT_TRUE(Run(src_.frame, same.picture, kLetterbox));  // same size, not a stretch
  EXPECT_EQ(RgaTestGetStats().improcess_calls, 2);
  EXPECT_EQ(RgaTestGetStats().imcopy_calls, 1);
  // Three successful runs with two handles each.
  EXPECT_EQ(RgaTestGetStats().releases, 6);
}

TEST_F(ProcessFrameSequence, BlendWithoutCpuAddressIsLoggedAfterTheScale) {
  EncoderPicture no_addr = out_.picture;
  // The descriptor is still valid, so the engine can write the picture; the software blend writes
  // through the CPU address and cannot.
  no_addr.addr = nullptr;
  WatermarkImage image;
  image.width = 2;
  image.height = 2;
  image.rgba.assign(16, 255);
  FrameTransformInfo transform;
  // The result is false even though the scale succeeded, so a caller cannot read false as an
  // untouched picture. The transform is filled in all the same.
  EXPECT_FALSE(Run(src_.frame, no_addr, kLetterbox, image, &transform));
  EXPECT_NE(log_.find("Software watermark blend on NV12 failed"), std::string::npos) << log_;
  EXPECT_TRUE(transform.valid);
  EXPECT_EQ(*out_.y(0, 0), 90) << "the scaled picture is in place even though the blend failed";
  // Without an image there is nothing to blend, so the missing address does not matter.
  EXPECT_TRUE(Run(src_.frame, no_addr, kLetterbox));
}

TEST_F(ProcessFrameSequence, TransformIsRecordedAndBlendFollowsTheScale) {
  // Scaling 64x48 into 32x32 halves both sides to 32x24 and leaves (32 - 24) / 2 = 4 black rows
  // above and below.
  EncoderInput out(32, 32);
  FrameTransformInfo transform;
  WatermarkImage image;
  // Puts the image inside the top bar. If the blend ran before the scale, the black fill would
  // erase it.
  image.x = 0;
  image.y = 0;
  image.width = 2;
  image.height = 2;
  image.rgba = std::vector<uint8_t>(16, 255);  // opaque white
  ASSERT_TRUE(Run(src_.frame, out.picture, kLetterbox, image, &transform)) << log_;
  EXPECT_TRUE(transform.valid);
  EXPECT_EQ(transform.mode, static_cast<int>(kLetterbox));
  EXPECT_EQ(transform.dst_y, 4);
  EXPECT_EQ(transform.dst_height, 24);
  EXPECT_EQ(transform.output_width, 32);
  // White at full opacity becomes luma 235, the top of the limited video range, while the pixel
  // just right of the image keeps the bar's 0.
  EXPECT_EQ(*out.y(0, 0), 235) << "image not blended over the black bar";
  EXPECT_EQ(*out.y(2, 0), 0) << "bar not black";
  // Row 10 lies inside the content rows 4 to 27.
  EXPECT_EQ(*out.y(5, 10), 90) << "content not scaled in";
}

}  // namespace
