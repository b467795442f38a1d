/*
 * Pins down the conversions around video frames: how a decoded frame becomes a unified one, how
 * numeric pixel formats and codecs map to enums, names and coding numbers, and how many bytes a
 * picture takes. The tests build small values in memory and share no state, so their order is
 * free. Much of the checking is at the edges, where a number that matches no known entry has to
 * give a fixed fallback instead of a failure.
 */
#include "common/media_types.h"

#include <gtest/gtest.h>

namespace velkor {
namespace {

using brannik::DecodedFrame;
using brannik::InputCodec;

TEST(MediaTypes, DecodedFrameStorageFollowsDescriptor) {
  uint8_t byte = 0;
  DecodedFrame frame;
  frame.fd = -1;
  frame.virt_addr = &byte;
  EXPECT_EQ(MakeUnifiedFrame(frame, {}).storage, FrameStorage::kVirtual);
  // Descriptor 0 is a valid one, so the test for a usable descriptor is "not negative". It also
  // wins over virt_addr, which is still set here.
  frame.fd = 0;
  EXPECT_EQ(MakeUnifiedFrame(frame, {}).storage, FrameStorage::kDmaBuf);
}

TEST(MediaTypes, UnifiedFrameKeepsRawFormatAndMapsLow20Bits) {
  DecodedFrame frame;
  // The value is 0x00F10006. Its low 20 bits are 0x10006, which is RGB888, while raw_format has to
  // keep the higher bits as well.
  frame.format = 0x00F00000 | 0x10006;
  frame.width = 640;
  frame.height = 480;
  frame.hor_stride = 640;
  frame.ver_stride = 480;
  frame.pts_ms = 1234;
  frame.decode_total_us = 99;
  SourceDescriptor source;
  source.label = "local-video-input";
  const UnifiedFrame unified = MakeUnifiedFrame(frame, source);
  EXPECT_EQ(unified.format, PixelFormat::kRgb888);
  EXPECT_EQ(unified.raw_format, static_cast<int32_t>(0x00F10006));
  EXPECT_EQ(unified.pts_ms, 1234u);
  EXPECT_EQ(unified.decode_total_us, 99u);
  EXPECT_EQ(unified.source.label, "local-video-input");
}

// One row of the mapping table: the number that goes in and the name that must come out after both
// conversion steps.
struct FormatCase {
  uint32_t mpp;
  const char* text;
};

class MppFormatMapping : public ::testing::TestWithParam<FormatCase> {};

TEST_P(MppFormatMapping, MapsToExpectedText) {
  EXPECT_STREQ(PixelFormatText(PixelFormatFromMpp(GetParam().mpp)), GetParam().text)
      << "MPP format 0x" << std::hex << GetParam().mpp;
}

// The codes just beside mapped ones, such as 1, 0x1000E and 0x10000, must not be taken for a
// neighbour. The last row sets bit 20 on top of 5; that bit lies outside the low 20, so the result
// is the same as for plain 5.
INSTANTIATE_TEST_SUITE_P(
    Codes, MppFormatMapping,
    ::testing::Values(FormatCase{0, "nv12"}, FormatCase{2, "nv12"}, FormatCase{5, "nv12"},
                      FormatCase{7, "nv12"}, FormatCase{1, "unknown"},
                      FormatCase{0x10006, "rgb888"}, FormatCase{0x1000A, "rgba8888"},
                      FormatCase{0x1000D, "rgba8888"}, FormatCase{0x1000E, "unknown"},
                      FormatCase{0x10000, "unknown"}, FormatCase{0x100000 | 5, "nv12"}));

TEST(MediaTypes, TextFormsSayUnknownOutOfRange) {
  EXPECT_STREQ(StreamRoleText(kMain), "main");
  EXPECT_STREQ(StreamRoleText(kSub), "sub");
  EXPECT_STREQ(StreamRoleText(kAi), "ai");
  // 3 and -1 lie just outside the known roles on either side, so both bounds of the lookup are
  // exercised.
  EXPECT_STREQ(StreamRoleText(3), "unknown");
  EXPECT_STREQ(StreamRoleText(-1), "unknown");
  EXPECT_STREQ(SourceTypeText(kLocalVideo), "localvideo");
  EXPECT_STREQ(SourceTypeText(7), "unknown");
  EXPECT_STREQ(FrameStorageText(FrameStorage::kDmaBuf), "dmabuf");
  EXPECT_STREQ(FrameStorageText(static_cast<FrameStorage>(9)), "unknown");
  EXPECT_STREQ(PixelFormatText(PixelFormat::kH265), "h265");
  EXPECT_STREQ(PixelFormatText(static_cast<PixelFormat>(42)), "unknown");
  EXPECT_STREQ(YesNo(true), "yes");
  EXPECT_STREQ(YesNo(false), "no");
}

TEST(MediaTypes, CodecTextsAndCodingTypes) {
  EXPECT_STREQ(brannik::InputCodecText(InputCodec::kH264), "H264");
  EXPECT_STREQ(brannik::InputCodecText(InputCodec::kH265), "H265");
  // Unlike the text functions above, the codec names have no "unknown": a value outside the enum
  // is reported as MJPEG.
  EXPECT_STREQ(brannik::InputCodecText(static_cast<InputCodec>(5)), "MJPEG");
  EXPECT_EQ(brannik::MppCodingType(InputCodec::kMjpeg), 8u);
  EXPECT_EQ(brannik::MppCodingType(InputCodec::kH264), 7u);
  EXPECT_EQ(brannik::MppCodingType(InputCodec::kH265), 0x1000004u);
  // A zero-initialised codec is MJPEG, so a codec field that is value-initialised and left alone
  // means MJPEG.
  EXPECT_EQ(InputCodec{}, InputCodec::kMjpeg);
  // ffmpeg's names (its command lines, the probe's log line) and the diagnostic events' form.
  EXPECT_STREQ(brannik::InputCodecFfmpegName(InputCodec::kH265), "hevc");
  EXPECT_STREQ(brannik::InputCodecFfmpegName(static_cast<InputCodec>(5)), "mjpeg");
  EXPECT_STREQ(brannik::InputCodecLowerText(InputCodec::kH265), "h265");
  EXPECT_STREQ(brannik::InputCodecLowerText(InputCodec::kH264), "h264");
}

TEST(MediaTypes, PictureBytesFollowTheFormatsLayout) {
  // 48 x 32 is 1536 pixels: 2304 bytes at 4:2:0, 3072 at 4:2:2, 4608 for RGB888 and 6144 for
  // RGBA8888. The row with 0x100000 added shows that this bit does not change the size, and an
  // unsupported layout gives 0.
  struct Case {
    uint32_t format;
    size_t bytes;
  } cases[] = {
      {brannik::kMppFmtYuv420sp, 48 * 32 * 3 / 2},
      {brannik::kMppFmtYuv420spVu, 48 * 32 * 3 / 2},
      {brannik::kMppFmtYuv422sp, 48 * 32 * 2},
      {brannik::kMppFmtYuv422spVu | 0x100000, 48 * 32 * 2},
      {brannik::kMppFmtRgb888, 48 * 32 * 3},
      {brannik::kMppFmtRgba8888, 48 * 32 * 4},
      {0x1, 0},  // 10-bit NV12 is not a layout we read
  };
  for (const Case& c : cases) {
    EXPECT_EQ(brannik::PictureBytes(c.format, 48, 32), c.bytes) << std::hex << c.format;
  }
  // Rounds up to the next multiple and leaves exact multiples alone: 1920 is 120 * 16 and stays,
  // 1080 is 67.5 * 16 and becomes 68 * 16 = 1088.
  EXPECT_EQ(brannik::AlignUp(1, 16), 16u);
  EXPECT_EQ(brannik::AlignUp(1920, 16), 1920u);
  EXPECT_EQ(brannik::AlignUp(1080, 16), 1088u);
}

TEST(MediaTypes, PacketWithDataButNoSizeIsEmpty) {
  CompressedPacket packet;
  EXPECT_TRUE(packet.Empty());
  packet.bytes = {1, 2, 3};
  // The data pointer refers to the packet's own byte vector, but it is the size field that
  // decides: until it is set the packet still counts as empty.
  packet.data = packet.bytes.data();
  EXPECT_TRUE(packet.Empty());
  packet.size = 3;
  EXPECT_FALSE(packet.Empty());
}

TEST(MediaTypes, DefaultSourceDescriptor) {
  // A source that nobody filled in counts as compressed and not raw, with type 0 and no texts.
  const SourceDescriptor d;
  EXPECT_EQ(d.type, 0);
  EXPECT_TRUE(d.label.empty());
  EXPECT_TRUE(d.location.empty());
  EXPECT_TRUE(d.compressed);
  EXPECT_FALSE(d.raw);
}

}  // namespace
}  // namespace velkor
