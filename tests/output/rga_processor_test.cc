// RgaProcessor: resize geometry, the engine call sequence and its failures, black bars and
// content on real pictures, the RGBA blend, and the software path used after an engine failure.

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

int Align16(int v) { return (v + 15) & ~15; }

// ---------------------------------------------------------------------------------------------
// Geometry

struct GeometryCase {
  const char* name;
  ResizeMode mode;
  int sw, sh, ow, oh;
  int src[4];  // x, y, width, height
  int dst[4];
  bool valid;
};

class ResizeGeometry : public ::testing::TestWithParam<GeometryCase> {};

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
  if (c.valid) {
    EXPECT_EQ(t.mode, static_cast<int>(c.mode));
    EXPECT_EQ(t.output_width, c.ow);
    EXPECT_EQ(t.output_height, c.oh);
  } else {
    EXPECT_EQ(t.mode, 0);
    EXPECT_EQ(t.output_width, 0);
    EXPECT_EQ(t.output_height, 0);
  }
}

constexpr ResizeMode kStretch = ResizeMode::kStretch;
constexpr ResizeMode kLetterbox = ResizeMode::kLetterbox;
constexpr ResizeMode kCrop = ResizeMode::kCenterCrop;

INSTANTIATE_TEST_SUITE_P(
    Table, ResizeGeometry,
    ::testing::Values(
        GeometryCase{"Letterbox1080pInto720pFillsAll", kLetterbox, 1920, 1080, 1280, 720,
                     {0, 0, 1920, 1080}, {0, 0, 1280, 720}, true},
        GeometryCase{"Letterbox1080pInto640x480", kLetterbox, 1920, 1080, 640, 480,
                     {0, 0, 1920, 1080}, {0, 60, 640, 360}, true},
        GeometryCase{"LetterboxPillarboxesTallSource", kLetterbox, 1080, 1920, 1280, 720,
                     {0, 0, 1080, 1920}, {438, 0, 404, 720}, true},
        GeometryCase{"LetterboxOffsetRoundedDownToEven", kLetterbox, 1920, 1080, 646, 480,
                     {0, 0, 1920, 1080}, {0, 58, 646, 362}, true},
        GeometryCase{"LetterboxOddSourceUpscaled", kLetterbox, 569, 321, 1280, 720,
                     {0, 0, 569, 321}, {2, 0, 1276, 720}, true},
        GeometryCase{"LetterboxOnePixelSource", kLetterbox, 1, 1, 640, 480, {0, 0, 1, 1},
                     {80, 0, 480, 480}, true},
        GeometryCase{"LetterboxIdentity", kLetterbox, 1280, 720, 1280, 720, {0, 0, 1280, 720},
                     {0, 0, 1280, 720}, true},
        GeometryCase{"CentreCrop1080pInto640x480", kCrop, 1920, 1080, 640, 480,
                     {240, 0, 1440, 1080}, {0, 0, 640, 480}, true},
        GeometryCase{"CentreCropSquare", kCrop, 1280, 720, 480, 480, {280, 0, 720, 720},
                     {0, 0, 480, 480}, true},
        GeometryCase{"CentreCropOffsetRoundedDownToEven", kCrop, 1000, 1000, 300, 170,
                     {0, 216, 1000, 566}, {0, 0, 300, 170}, true},
        GeometryCase{"CentreCropIdentity", kCrop, 640, 480, 640, 480, {0, 0, 640, 480},
                     {0, 0, 640, 480}, true},
        GeometryCase{"StretchCoversBoth", kStretch, 1920, 1080, 640, 480, {0, 0, 1920, 1080},
                     {0, 0, 640, 480}, true},
        GeometryCase{"ZeroSourceIsInvalid", kLetterbox, 0, 1080, 640, 480, {0, 0, 0, 0},
                     {0, 0, 0, 0}, false},
        GeometryCase{"ZeroOutputIsInvalid", kCrop, 1920, 1080, 640, 0, {0, 0, 0, 0},
                     {0, 0, 0, 0}, false}),
    [](const ::testing::TestParamInfo<GeometryCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Pictures: a decoded frame (testing_support::DecodedPicture) and an encoder input picture, both
// in memfd buffers.

struct EncoderInput {
  EncoderInput(int width, int height)
      : memory(static_cast<size_t>(Align16(width)) * Align16(height) * 3 / 2) {
    std::memset(memory.data(), 0x33, memory.size());
    picture.fd = memory.fd();
    picture.addr = memory.data();
    picture.width = width;
    picture.height = height;
    picture.hor_stride = Align16(width);
    picture.ver_stride = Align16(height);
  }
  uint8_t* y(int x, int row) const { return picture.addr + row * picture.hor_stride + x; }
  uint8_t* uv(int x, int row) const {
    return picture.addr + picture.hor_stride * picture.ver_stride + (row / 2) * picture.hor_stride +
           (x & ~1);
  }
  MemfdBuffer memory;
  EncoderPicture picture;
};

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
  for (int r = row0; r < row1; ++r) {
    for (int x = col0; x < col1; ++x) {
      ASSERT_EQ(*out.y(x, r), 0) << what << ": luma at " << x << "," << r;
      ASSERT_EQ(out.uv(x, r)[0], 128) << what << ": Cb at " << x << "," << r;
      ASSERT_EQ(out.uv(x, r)[1], 128) << what << ": Cr at " << x << "," << r;
    }
  }
}

struct PictureCase {
  const char* name;
  ResizeMode mode;
  int sw, sh, ow, oh;
  const char* crop;  // ffmpeg crop of the reference ("" for none)
  int dst[4];        // where the content must land
  double min_psnr_luma;
  double min_psnr_chroma;
};

class ProcessFramePictures : public ::testing::TestWithParam<PictureCase> {};

// Colour bars through the processor: bars outside the destination rectangle are black, the
// content inside matches ffmpeg's scaler, and all four source layouts give that same content.
TEST_P(ProcessFramePictures, BlackBarsAndScaledContentForEveryLayout) {
  const PictureCase& c = GetParam();
  const PlanarPicture p420 = MakeOrDie("smptebars", c.sw, c.sh, false);
  const PlanarPicture p422 = MakeOrDie("smptebars", c.sw, c.sh, true);
  std::string error;
  std::string filter = std::string(c.crop) + (c.crop[0] ? "," : "") + "scale=" +
                       std::to_string(c.dst[2]) + ":" + std::to_string(c.dst[3]) +
                       ":flags=area:in_h_chr_pos=128:in_v_chr_pos=128:out_h_chr_pos=128:"
                       "out_v_chr_pos=128";
  std::vector<uint8_t> ref;
  ASSERT_TRUE(testing_support::FfmpegReference(p420, filter, c.dst[2], c.dst[3], "yuv420p", &ref, &error))
      << error;

  RgaProcessor processor;
  std::vector<uint8_t> nv12_result;
  for (Layout layout : {Layout::kNv12, Layout::kNv21, Layout::kNv16, Layout::kNv61}) {
    SCOPED_TRACE(testing_support::LayoutName(layout));
    const testing_support::DecodedPicture src(testing_support::Is422(layout) ? p422 : p420, layout);
    EncoderInput out(c.ow, c.oh);
    FrameTransformInfo transform;
    ASSERT_TRUE(processor.ProcessFrame(src.At(1000), WatermarkImage{}, out.picture, c.mode,
                                       &transform));
    EXPECT_TRUE(transform.valid);
    EXPECT_EQ(transform.dst_y, c.dst[1]);
    if (c.mode != ResizeMode::kStretch) {
      ExpectBlack(out, 0, c.ow, 0, c.dst[1], "top bar");
      ExpectBlack(out, 0, c.ow, c.dst[1] + c.dst[3], c.oh, "bottom bar");
      ExpectBlack(out, 0, c.dst[0], 0, c.oh, "left bar");
      ExpectBlack(out, c.dst[0] + c.dst[2], c.ow, 0, c.oh, "right bar");
    }
    const PlanarPicture got = testing_support::ExtractNv12(out.picture.addr, out.picture.hor_stride,
                                                           out.picture.ver_stride, c.dst[0], c.dst[1],
                                                           c.dst[2], c.dst[3]);
    const size_t luma = got.y.size();
    const size_t chroma = got.u.size();
    EXPECT_GE(testing_support::Psnr(got.y.data(), ref.data(), luma), c.min_psnr_luma);
    EXPECT_GE(testing_support::Psnr(got.u.data(), ref.data() + luma, chroma), c.min_psnr_chroma);
    EXPECT_GE(testing_support::Psnr(got.v.data(), ref.data() + luma + chroma, chroma),
              c.min_psnr_chroma);
    std::vector<uint8_t> all(out.memory.data(), out.memory.data() + out.memory.size());
    if (layout == Layout::kNv12) nv12_result = all;
    if (layout == Layout::kNv21) {
      EXPECT_EQ(all, nv12_result) << "NV21 differs from NV12";
    }
    if (testing_support::Is422(layout)) {
      EXPECT_GE(testing_support::Psnr(all, nv12_result), 40.0) << "4:2:2 differs from NV12";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProcessFramePictures,
    ::testing::Values(
        PictureCase{"Letterbox1080pInto640x480", kLetterbox, 1920, 1080, 640, 480, "",
                    {0, 60, 640, 360}, 38.0, 34.0},
        PictureCase{"CentreCrop1080pInto640x480", kCrop, 1920, 1080, 640, 480,
                    "crop=1440:1080:240:0", {0, 0, 640, 480}, 38.0, 34.0},
        PictureCase{"Stretch1080pInto720p", kStretch, 1920, 1080, 1280, 720, "",
                    {0, 0, 1280, 720}, 40.0, 36.0},
        PictureCase{"LetterboxPillarboxOddOutput", kLetterbox, 640, 480, 854, 478, "",
                    {108, 0, 636, 478}, 36.0, 32.0},
        // Beyond the engine's one-pass range (1/16..16): two passes, same size and layout. The
        // bars' hard colour edges, filtered twice at half chroma resolution, keep chroma further
        // from ffmpeg's single pass; a wrong or empty picture stays far below 20 dB.
        PictureCase{"CentreCrop4096x2160Into160x120", kCrop, 4096, 2160, 160, 120, "crop=2880:2160:608:0",
                    {0, 0, 160, 120}, 30.0, 20.0},
        PictureCase{"Letterbox16x16Into1280x720", kLetterbox, 16, 16, 1280, 720, "", {280, 0, 720, 720}, 25.0,
                    20.0}),
    [](const ::testing::TestParamInfo<PictureCase>& info) { return std::string(info.param.name); });

// Colour bars encoded by ffmpeg and decoded by the MPP decoder: the decoder's own buffers (their
// descriptors and strides) go through the processor inside the frame callback, as in the
// program. The reference is ffmpeg decoding and scaling the same stream.
TEST(ProcessFrameDecoded, ColourBarsFromTheDecoderAreLetterboxedAndCropped) {
  testing_support::TempDir dir;
  const std::string stream = dir.File("bars.h264");
  const std::string raw = dir.File("bars.yuv");
  auto ffmpeg = [](std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
    return testing_support::RunProcess(args, 60000).exit_code == 0;
  };
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "smptebars=size=1920x1080:rate=30", "-frames:v", "1",
                      "-c:v", "libx264", "-qp", "12", "-pix_fmt", "yuv420p", "-f", "h264",
                      stream}));
  ASSERT_TRUE(ffmpeg({"-i", stream, "-frames:v", "1", "-pix_fmt", "yuv420p", "-f", "rawvideo",
                      raw}));
  PlanarPicture decoded;
  decoded.width = 1920;
  decoded.height = 1080;
  {
    const std::string bytes = testing_support::ReadFile(raw);
    ASSERT_EQ(bytes.size(), 1920u * 1080 * 3 / 2);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes.data());
    decoded.y.assign(b, b + 1920 * 1080);
    decoded.u.assign(b + 1920 * 1080, b + 1920 * 1080 * 5 / 4);
    decoded.v.assign(b + 1920 * 1080 * 5 / 4, b + 1920 * 1080 * 3 / 2);
  }
  const std::string chroma = ":in_h_chr_pos=128:in_v_chr_pos=128:out_h_chr_pos=128:out_v_chr_pos=128";
  std::vector<uint8_t> letterbox_ref, crop_ref;
  std::string error;
  ASSERT_TRUE(testing_support::FfmpegReference(decoded, "scale=640:360:flags=area" + chroma, 640, 360,
                                               "yuv420p", &letterbox_ref, &error))
      << error;
  ASSERT_TRUE(testing_support::FfmpegReference(decoded,
                                               "crop=1440:1080:240:0,scale=640:480:flags=area" + chroma,
                                               640, 480, "yuv420p", &crop_ref, &error))
      << error;

  const std::string h264 = testing_support::ReadFile(stream);
  RgaProcessor processor;
  EncoderInput letterbox(640, 480);
  EncoderInput crop(640, 480);
  int pictures = 0;
  brannik::MppDecoder decoder;
  ASSERT_TRUE(decoder.Open(brannik::InputCodec::kH264, 30, 1920, 1080,
                           [&](const DecodedFrame& frame) {
                             ++pictures;
                             EXPECT_GE(frame.fd, 0) << "decoded picture without a descriptor";
                             EXPECT_TRUE(processor.ProcessFrame(frame, WatermarkImage{},
                                                                letterbox.picture, kLetterbox,
                                                                nullptr));
                             EXPECT_TRUE(processor.ProcessFrame(frame, WatermarkImage{},
                                                                crop.picture, kCrop, nullptr));
                           }));
  ASSERT_TRUE(decoder.Decode(reinterpret_cast<const uint8_t*>(h264.data()), h264.size(), true, 0));
  decoder.Close();
  ASSERT_EQ(pictures, 1);

  ExpectBlack(letterbox, 0, 640, 0, 60, "top bar");
  ExpectBlack(letterbox, 0, 640, 420, 480, "bottom bar");
  auto psnr = [](const EncoderInput& out, int y, int h, const std::vector<uint8_t>& ref) {
    const PlanarPicture got = testing_support::ExtractNv12(out.picture.addr, out.picture.hor_stride,
                                                           out.picture.ver_stride, 0, y, 640, h);
    const size_t luma = got.y.size(), chroma_size = got.u.size();
    return std::min({testing_support::Psnr(got.y.data(), ref.data(), luma),
                     testing_support::Psnr(got.u.data(), ref.data() + luma, chroma_size),
                     testing_support::Psnr(got.v.data(), ref.data() + luma + chroma_size, chroma_size)});
  };
  EXPECT_GE(psnr(letterbox, 60, 360, letterbox_ref), 34.0) << "letterboxed content";
  EXPECT_GE(psnr(crop, 0, 480, crop_ref), 34.0) << "centre-cropped content";
}

// ---------------------------------------------------------------------------------------------
// The call sequence and its failures

class ProcessFrameSequence : public ::testing::Test {
 protected:
  void SetUp() override {
    RgaTestReset();
    live_before_ = RgaTestGetStats().live_handles;
    std::memset(src_.data(), 90, src_.size());
    src_.frame.format = 0;  // NV12 in a buffer large enough for every layout
  }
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
    log_ = ::testing::internal::GetCapturedStderr();
    return ok;
  }
  DecodedFrame NewFrame(uint32_t format) {
    DecodedFrame f = src_.frame;
    f.format = format;
    return f;
  }

  RgaProcessor processor_;
  testing_support::DecodedPicture src_{64, 48, 64, 48, /*NV16, the largest layout*/ 2};
  EncoderInput out_{64, 48};
  std::string log_;
  int live_before_ = 0;
};

TEST_F(ProcessFrameSequence, MissingDescriptorsFailBeforeAnyEngineCall) {
  EncoderPicture no_fd = out_.picture;
  no_fd.fd = -1;
  EXPECT_FALSE(Run(src_.frame, no_fd, kLetterbox));
  DecodedFrame frame_no_fd = src_.frame;
  frame_no_fd.fd = -1;
  EXPECT_FALSE(Run(frame_no_fd, out_.picture, kLetterbox));
  EXPECT_EQ(log_, "");
  EXPECT_EQ(RgaTestGetStats().imports, 0);
  struct NullEncoder {
    int input_fd() const { return 3; }
    uint8_t* input_addr() const { return nullptr; }
    int width() const { return 1; }
    int height() const { return 1; }
    int hor_stride() const { return 16; }
    int ver_stride() const { return 16; }
  };
  NullEncoder* none = nullptr;
  EXPECT_FALSE(processor_.ProcessFrame(src_.frame, WatermarkImage{}, none, kStretch, nullptr));
  EXPECT_EQ(RgaTestGetStats().imports, 0);
}

TEST_F(ProcessFrameSequence, UnsupportedFormatsAreRejectedBeforeImport) {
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
  RgaTestFailNextImports(1);
  EXPECT_FALSE(Run(src_.frame, out_.picture, kLetterbox));
  EXPECT_NE(log_.find("importbuffer_fd for decoder frame failed: "), std::string::npos) << log_;
}

TEST_F(ProcessFrameSequence, FailedEncoderImportReleasesTheFrameHandle) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  EncoderPicture unmappable = out_.picture;
  unmappable.fd = pipe_fds[0];
  EXPECT_FALSE(Run(src_.frame, unmappable, kLetterbox));
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  EXPECT_NE(log_.find("importbuffer_fd for encoder frame failed: "), std::string::npos) << log_;
  EXPECT_EQ(RgaTestGetStats().imports, 1);
  EXPECT_EQ(RgaTestGetStats().releases, 1);
}

TEST_F(ProcessFrameSequence, FailedOperationReleasesBothHandlesAndSkipsTheBlend) {
  RgaTestFailNextOperations(IM_STATUS_FAILED, 1);
  WatermarkImage image;
  image.width = 2;
  image.height = 2;
  image.rgba.assign(16, 255);
  EXPECT_FALSE(Run(src_.frame, out_.picture, kStretch, image));
  EXPECT_NE(log_.find("RGA resize/copy failed: "), std::string::npos) << log_;
  EXPECT_EQ(RgaTestGetStats().releases, 2);
  EXPECT_EQ(*out_.y(0, 0), 0x33) << "picture touched after a failed operation";
}

TEST_F(ProcessFrameSequence, SameSizeNv12StretchCopiesAndEverythingElseProcesses) {
  EncoderInput same(64, 48);
  EXPECT_TRUE(Run(src_.frame, same.picture, kStretch));
  EXPECT_EQ(RgaTestGetStats().imcopy_calls, 1);
  EXPECT_EQ(RgaTestGetStats().improcess_calls, 0);
  EXPECT_EQ(*same.y(63, 47), 90);
  EXPECT_TRUE(Run(NewFrame(5), same.picture, kStretch));  // NV21: needs a conversion
  EXPECT_EQ(RgaTestGetStats().improcess_calls, 1);
  EXPECT_TRUE(Run(src_.frame, same.picture, kLetterbox));  // same size, not a stretch
  EXPECT_EQ(RgaTestGetStats().improcess_calls, 2);
  EXPECT_EQ(RgaTestGetStats().imcopy_calls, 1);
  EXPECT_EQ(RgaTestGetStats().releases, 6);
}

TEST_F(ProcessFrameSequence, BlendWithoutCpuAddressIsLoggedAfterTheScale) {
  EncoderPicture no_addr = out_.picture;
  no_addr.addr = nullptr;
  WatermarkImage image;
  image.width = 2;
  image.height = 2;
  image.rgba.assign(16, 255);
  FrameTransformInfo transform;
  EXPECT_FALSE(Run(src_.frame, no_addr, kLetterbox, image, &transform));
  EXPECT_NE(log_.find("Software watermark blend on NV12 failed"), std::string::npos) << log_;
  EXPECT_TRUE(transform.valid);
  EXPECT_EQ(*out_.y(0, 0), 90) << "the scaled picture is in place even though the blend failed";
  // Without an image there is nothing to blend, so the missing address does not matter.
  EXPECT_TRUE(Run(src_.frame, no_addr, kLetterbox));
}

TEST_F(ProcessFrameSequence, TransformIsRecordedAndBlendFollowsTheScale) {
  EncoderInput out(32, 32);
  FrameTransformInfo transform;
  WatermarkImage image;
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
  EXPECT_EQ(*out.y(0, 0), 235) << "image not blended over the black bar";
  EXPECT_EQ(*out.y(2, 0), 0) << "bar not black";
  EXPECT_EQ(*out.y(5, 10), 90) << "content not scaled in";
}

// ---------------------------------------------------------------------------------------------
// Blend (exact integer formulas on a flat picture)

class Blend : public ::testing::Test {
 protected:
  Blend() : memory_(kStride * kRows * 3 / 2, 0) {
    std::memset(memory_.data(), 100, kStride * kRows);
    std::memset(memory_.data() + kStride * kRows, 128, kStride * kRows / 2);
    picture_.addr = memory_.data();
    picture_.fd = -1;
    picture_.width = 60;
    picture_.height = 40;
    picture_.hor_stride = kStride;
    picture_.ver_stride = kRows;
  }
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
  uint8_t Y(int x, int y) const { return memory_[y * kStride + x]; }
  uint8_t Cb(int x, int y) const { return memory_[kStride * kRows + (y / 2) * kStride + (x & ~1)]; }
  uint8_t Cr(int x, int y) const { return memory_[kStride * kRows + (y / 2) * kStride + (x | 1)]; }

  static constexpr int kStride = 64;
  static constexpr int kRows = 48;
  std::vector<uint8_t> memory_;
  EncoderPicture picture_;
  RgaProcessor processor_;
};

TEST_F(Blend, TranslucentRedFollowsTheIntegerFormulas) {
  ASSERT_TRUE(processor_.BlendWatermarkOnNv12(Image(24, 24, 4, 4, {255, 0, 0, 200}), picture_));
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
  ASSERT_TRUE(processor_.BlendWatermarkOnNv12(Image(0, 0, 2, 2, {255, 255, 255, 255}), picture_));
  EXPECT_EQ(Y(0, 0), 235);
  ASSERT_TRUE(processor_.BlendWatermarkOnNv12(Image(10, 10, 2, 2, {255, 0, 0, 0}), picture_));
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
  ASSERT_TRUE(processor_.BlendWatermarkOnNv12(image, picture_));
  EXPECT_EQ(Y(30, 30), 82);
  EXPECT_EQ(Y(31, 30), 41);
  EXPECT_EQ(Y(30, 31), 100);
  EXPECT_EQ(Cb(30, 30), 137);
  EXPECT_EQ(Cr(30, 30), 139);
}

TEST_F(Blend, ClipsToThePictureAndLeavesCutChromaBlocks) {
  // Partly outside on the left/top: only the inside part changes.
  ASSERT_TRUE(processor_.BlendWatermarkOnNv12(Image(-3, -3, 6, 6, {255, 255, 255, 255}), picture_));
  EXPECT_EQ(Y(0, 0), 235);
  EXPECT_EQ(Y(2, 2), 235);
  EXPECT_EQ(Y(3, 3), 100);
  // Ending on an odd column of the picture (width 60 -> clip at 59 with width 59): the luma of
  // column 58 changes, its chroma block (58, 59) does not.
  picture_.width = 59;
  ASSERT_TRUE(processor_.BlendWatermarkOnNv12(Image(56, 20, 8, 2, {255, 0, 0, 255}), picture_));
  EXPECT_EQ(Y(58, 20), 82);
  EXPECT_EQ(Y(59, 20), 100) << "blended past the clip edge";
  EXPECT_NE(Cb(56, 20), 128);
  EXPECT_EQ(Cb(58, 20), 128);
  // Entirely outside: nothing changes and that is a success.
  const std::vector<uint8_t> before = memory_;
  EXPECT_TRUE(processor_.BlendWatermarkOnNv12(Image(70, 0, 4, 4, {255, 255, 255, 255}), picture_));
  EXPECT_TRUE(processor_.BlendWatermarkOnNv12(Image(0, -10, 4, 4, {255, 255, 255, 255}), picture_));
  EXPECT_EQ(memory_, before);
}

TEST_F(Blend, NoPictureOrMalformedImageFails) {
  EXPECT_TRUE(processor_.BlendWatermarkOnNv12(WatermarkImage{}, picture_)) << "empty image";
  WatermarkImage short_image = Image(0, 0, 4, 4, {1, 2, 3, 4});
  short_image.rgba.resize(20);  // claims 4x4 but holds 5 pixels
  const std::vector<uint8_t> before = memory_;
  EXPECT_FALSE(processor_.BlendWatermarkOnNv12(short_image, picture_));
  EXPECT_EQ(memory_, before);
  picture_.addr = nullptr;
  EXPECT_FALSE(processor_.BlendWatermarkOnNv12(Image(0, 0, 2, 2, {1, 2, 3, 4}), picture_));
}

// ---------------------------------------------------------------------------------------------
// Software path

class SoftwareCopy : public ::testing::TestWithParam<Layout> {};

// Each layout is copied into NV12 at the same size: luma unchanged, chroma in Cb/Cr order,
// 4:2:2 keeping rows 0, 2, 4, ... of its chroma; the encoder's stride padding is black.
TEST_P(SoftwareCopy, ConvertsToNv12WithoutScaling) {
  const Layout layout = GetParam();
  const int w = 66, h = 38;
  const PlanarPicture p = MakeOrDie("testsrc2", w, h, testing_support::Is422(layout));
  const int src_stride = 80, src_rows = 40;
  std::vector<uint8_t> src(testing_support::SemiPlanarBytes(layout, src_stride, src_rows), 7);
  testing_support::PackSemiPlanar(p, layout, src_stride, src_rows, src.data());
  DecodedFrame frame;
  frame.width = w;
  frame.height = h;
  frame.hor_stride = src_stride;
  frame.ver_stride = src_rows;
  frame.format = testing_support::MppFormatOf(layout);
  frame.virt_addr = src.data();
  EncoderInput out(w, h);
  ASSERT_TRUE(brannik::PrepareFrameWithoutRga(frame, out.picture, "main"));
  for (int r = 0; r < h; ++r) {
    for (int x = 0; x < w; ++x) ASSERT_EQ(*out.y(x, r), p.y[r * w + x]) << x << "," << r;
    for (int x = w; x < out.picture.hor_stride; ++x) ASSERT_EQ(*out.y(x, r), 0) << "padding";
  }
  const int cw = p.chroma_width();
  const int row_step = testing_support::Is422(layout) ? 2 : 1;
  for (int j = 0; j < h / 2; ++j) {
    for (int c = 0; c < cw; ++c) {
      ASSERT_EQ(out.uv(2 * c, 2 * j)[0], p.u[j * row_step * cw + c]) << "Cb " << c << "," << j;
      ASSERT_EQ(out.uv(2 * c, 2 * j)[1], p.v[j * row_step * cw + c]) << "Cr " << c << "," << j;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, SoftwareCopy,
                         ::testing::Values(Layout::kNv12, Layout::kNv21, Layout::kNv16,
                                           Layout::kNv61),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                           return std::string(testing_support::LayoutName(info.param));
                         });

TEST(SoftwarePath, RefusesMismatchedSizesAndUnsupportedFormatsWithALog) {
  std::vector<uint8_t> src(64 * 48 * 2, 1);
  DecodedFrame frame;
  frame.width = 64;
  frame.height = 48;
  frame.hor_stride = 64;
  frame.ver_stride = 48;
  frame.virt_addr = src.data();
  EncoderInput out(32, 48);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(brannik::PrepareFrameWithoutRga(frame, out.picture, "sub"));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[V2][sub] software fallback only supports matching dimensions. "
                     "decoded=64x48 encoder=32x48\n"),
            std::string::npos)
      << log;
  EncoderInput same(64, 48);
  frame.format = 4;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(brannik::PrepareFrameWithoutRga(frame, same.picture, "ai"));
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[V2][ai] unsupported software fallback format: 4\n"), std::string::npos)
      << log;
  EXPECT_EQ(*same.y(0, 0), 0x33) << "picture touched by a refused copy";
  frame.format = 0;
  frame.virt_addr = nullptr;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(brannik::PrepareFrameWithoutRga(frame, same.picture, "ai"));
  same.picture.addr = nullptr;
  frame.virt_addr = src.data();
  EXPECT_FALSE(brannik::PrepareFrameWithoutRga(frame, same.picture, "ai"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(SoftwarePath, FallbackIsOneWayAndLogsOnlyWhenReinitialised) {
  brannik::SoftwareFallback fallback;
  DecodedFrame frame;
  frame.width = 1920;
  frame.height = 1080;
  std::vector<std::pair<int, int>> calls;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(fallback.Activate(frame, "main", [&](int w, int h) {
    calls.emplace_back(w, h);
    return false;
  }));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fallback.active()) << "the switch must stay set when re-initialisation fails";
  EXPECT_EQ(log, "");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::make_pair(1920, 1080));
  EXPECT_TRUE(fallback.Activate(frame, "main", [&](int, int) {
    ADD_FAILURE() << "re-initialised twice";
    return false;
  }));

  fallback.Reset();
  EXPECT_FALSE(fallback.active());
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(fallback.Activate(frame, "ai", [](int, int) { return true; }));
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[V2][ai] fallback to software copy/conversion. Resize/overlay dependent on "
                     "RGA are disabled; output switches to 1920x1080.\n"),
            std::string::npos)
      << log;
}

}  // namespace
