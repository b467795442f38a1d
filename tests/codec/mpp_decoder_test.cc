// MppDecoder over the platform stand-in, on clips made by ffmpeg at test time.
#include "codec/mpp_decoder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/logger.h"
#include "platform/annexb/annexb.h"
#include "platform/mpp/mpp_test_control.h"
#include "tests/support/codec_media.h"
#include "tests/support/process.h"

namespace brannik {
namespace {

using testing_support::CountOccurrences;
using testing_support::Ffmpeg;
using testing_support::ReadBytes;
using testing_support::Source;

// The two sizes are chosen so that the stride matters. 208 is already a multiple of 16, so rows
// carry no padding, but 120 is not, so the luma plane is padded to 128 rows and chroma starts at
// 208 * 128 = 26624 instead of 208 * 120 = 24960. Code that used the height in place of ver_stride
// would read the wrong chroma.
constexpr int kWidth = 208;   // hor_stride 208
constexpr int kHeight = 120;  // ver_stride 128
constexpr int kFrames = 12;

// One delivered picture, kept after the callback has returned. The pixels are a copy;
// info.virt_addr is still the decoder's own address, and the tests only compare it.
struct Picture {
  DecodedFrame info;
  std::vector<uint8_t> bytes;  // hor_stride x ver_stride x 3/2 (x2 for 4:2:2) bytes
};

// Clips shared by all tests of this file, made once.
struct Media {
  std::vector<uint8_t> h264;
  std::vector<uint8_t> h265;
  std::vector<uint8_t> h264_large;  // 1280x720, one intra picture larger than 64 KiB
  std::vector<uint8_t> h264_other_size;
  // Tightly packed without stride padding, so picture i starts at i * 208 * 120 * 3 / 2 = i *
  // 37440.
  std::vector<uint8_t> reference;  // raw NV12 of the source, kFrames pictures
  std::vector<std::vector<uint8_t>> jpeg420;
  std::vector<std::vector<uint8_t>> jpeg422;
  // The same JPEGs decoded by ffmpeg: planar Y, U, V at the JPEG's own sampling and range.
  std::vector<std::vector<uint8_t>> planar420;
  std::vector<std::vector<uint8_t>> planar422;
};

// Owned by SetUpTestSuite and TearDownTestSuite. The parameterized fixtures inherit both, so each
// test suite allocates and frees its own Media, and the pointer is null between suites.
Media* g_media = nullptr;

// Encodes three pictures to numbered JPEGs, then has ffmpeg decode each one back to raw planes
// beside it. The pixel format is part of the file names, so both samplings can share one
// directory. Returns an empty list when encoding fails, which callers detect by comparing the size
// with 3.
std::vector<std::vector<uint8_t>> MakeJpegs(const std::string& dir, const std::string& pix_fmt,
                                            std::vector<std::vector<uint8_t>>* planar) {
  const std::string pattern = dir + "/" + pix_fmt + "_%02d.jpg";
  std::vector<std::vector<uint8_t>> out;
  if (!Ffmpeg({"-f", "lavfi", "-i", Source(kWidth, kHeight, 3) + ",format=" + pix_fmt, "-pix_fmt",
               pix_fmt, "-q:v", "2", "-f", "image2", pattern})) {
    return out;
  }
  // The image2 muxer numbers its files from 1, so the first picture is in _01.jpg.
  for (int i = 1; i <= 3; ++i) {
    char name[64];
    std::snprintf(name, sizeof(name), "/%s_%02d", pix_fmt.c_str(), i);
    out.push_back(ReadBytes(dir + name + ".jpg"));
    Ffmpeg({"-i", dir + name + ".jpg", "-f", "rawvideo", "-pix_fmt", pix_fmt, dir + name + ".yuv"});
    planar->push_back(ReadBytes(dir + name + ".yuv"));
  }
  return out;
}

// Reads back the .jpg and .yuv pairs that MakeJpegs wrote. Both functions build the names in the
// same way, so a change to the pattern or to the count of three has to be made in both.
std::vector<std::vector<uint8_t>> LoadJpegs(const std::string& dir, const std::string& pix_fmt,
                                            std::vector<std::vector<uint8_t>>* planar) {
  std::vector<std::vector<uint8_t>> out;
  for (int i = 1; i <= 3; ++i) {
    char name[64];
    std::snprintf(name, sizeof(name), "/%s_%02d", pix_fmt.c_str(), i);
    out.push_back(ReadBytes(dir + name + ".jpg"));
    planar->push_back(ReadBytes(dir + name + ".yuv"));
  }
  return out;
}

// PSNR of a semi-planar picture (chroma rows: height/2 for 4:2:0, height for 4:2:2) against a
// planar one of the same sampling.
double PsnrSemiPlanar(const Picture& p, const std::vector<uint8_t>& planar, bool four_two_two) {
  const int w = p.info.width;
  const int h = p.info.height;
  // Odd widths round up, because the last luma column still has a chroma sample. For 208x120, cw
  // is 104 and ch is 60 for 4:2:0 or 120 for 4:2:2.
  const int cw = (w + 1) / 2;
  const int ch = four_two_two ? h : (h + 1) / 2;
  // A planar picture of unexpected size scores 0, which fails any PSNR threshold and also keeps
  // the loops below from reading past its end. The expected sizes at 208x120 are 37440 bytes for
  // 4:2:0 and 49920 for 4:2:2.
  if (planar.size() != size_t(w) * h + 2 * size_t(cw) * ch) return 0;
  double sse = 0;
  size_t n = 0;
  auto add = [&](int a, int b) {
    sse += double(a - b) * (a - b);
    ++n;
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x)
      add(p.bytes[size_t(y) * p.info.hor_stride + x], planar[size_t(y) * w + x]);
  }
  // Chroma follows the padded luma plane, hence ver_stride and not the height. The planar
  // reference has no padding, so there U starts right after w * h bytes and V right after U.
  const uint8_t* uv = p.bytes.data() + size_t(p.info.hor_stride) * p.info.ver_stride;
  const uint8_t* u = planar.data() + size_t(w) * h;
  const uint8_t* v = u + size_t(cw) * ch;
  for (int y = 0; y < ch; ++y) {
    for (int x = 0; x < cw; ++x) {
      // One chroma row holds cw interleaved U, V pairs and has the same pitch as a luma row, so
      // sample x is at bytes 2x and 2x + 1.
      add(uv[size_t(y) * p.info.hor_stride + 2 * x], u[size_t(y) * cw + x]);
      add(uv[size_t(y) * p.info.hor_stride + 2 * x + 1], v[size_t(y) * cw + x]);
    }
  }
  // Identical pictures would divide by zero, so they get a fixed 99 dB. Otherwise this is the
  // usual 8-bit PSNR over luma and chroma together: a mean squared error of 1 gives about 48.1 dB,
  // and passing the 50 dB limit of the tests needs an error below about 0.65.
  return sse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * double(n) / sse);
}

class MppDecoderTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    g_media = new Media;
    // The lambda fills the directory with files and reports success; an empty path means that it
    // failed. The members of g_media are read from those files below, not taken from the lambda,
    // so loading does not depend on the lambda having run in this call.
    const std::string d = testing_support::CachedMedia("decoder", [](const std::string& d) {
      if (mkdir(d.c_str(), 0755) != 0) return false;
      const std::string src = Source(kWidth, kHeight, kFrames);
      std::vector<std::vector<uint8_t>> unused;
      // Quantizer 0 makes x264 lossless for 8-bit video, and the x265 clip asks for lossless too.
      // This lets the tests compare decoded pictures with the raw source at a very high PSNR
      // instead of allowing for coding loss.
      return Ffmpeg({"-f", "lavfi", "-i", src, "-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv420p",
                     "-f", "h264", d + "/a.h264"}) &&
             Ffmpeg({"-f", "lavfi", "-i", src, "-c:v", "libx265", "-x265-params",
                     "lossless=1:log-level=error", "-pix_fmt", "yuv420p", "-f", "hevc",
                     d + "/a.h265"}) &&
             // Noise keeps the lossless intra picture far above 64 KiB.
             Ffmpeg({"-f", "lavfi", "-i", Source(1280, 720, 1) + ",noise=alls=60:allf=t", "-c:v",
                     "libx264", "-qp", "0", "-f", "h264", d + "/large.h264"}) &&
             Ffmpeg({"-f", "lavfi", "-i", Source(320, 240, 4), "-c:v", "libx264", "-pix_fmt",
                     "yuv420p", "-f", "h264", d + "/other.h264"}) &&
             !testing_support::RawNv12(d, kWidth, kHeight, kFrames).empty() &&
             MakeJpegs(d, "yuvj420p", &unused).size() == 3 &&
             MakeJpegs(d, "yuvj422p", &unused).size() == 3;
    });
    ASSERT_FALSE(d.empty()) << "could not make the test media";
    g_media->h264 = ReadBytes(d + "/a.h264");
    g_media->h265 = ReadBytes(d + "/a.h265");
    g_media->h264_large = ReadBytes(d + "/large.h264");
    g_media->h264_other_size = ReadBytes(d + "/other.h264");
    // The file name spells out kWidth and kHeight, so changing either constant means changing this
    // name as well. SetUp checks the length of what was read.
    g_media->reference = ReadBytes(d + "/ref_208x120.nv12");
    g_media->jpeg420 = LoadJpegs(d, "yuvj420p", &g_media->planar420);
    g_media->jpeg422 = LoadJpegs(d, "yuvj422p", &g_media->planar422);
  }
  static void TearDownTestSuite() {
    delete g_media;
    g_media = nullptr;
  }

 protected:
  // Empty clips stop the test here, before a decoder sees them. The reference must be exactly
  // 37440 * 12 = 449280 bytes, because ExpectMatchesReference indexes into it without further
  // checks against its size.
  void SetUp() override {
    ASSERT_FALSE(g_media->h264.empty());
    ASSERT_FALSE(g_media->h265.empty());
    ASSERT_EQ(g_media->reference.size(), size_t(kWidth) * kHeight * 3 / 2 * kFrames);
    mpp_test_reset();
    velkor::Logger::Instance().SetVerbose(false);
  }
  void TearDown() override {
    mpp_test_reset();
    velkor::Logger::Instance().SetVerbose(false);
  }

  // Returns a callback that appends a deep copy of each picture to pictures_. It captures the
  // fixture by pointer, so the decoder holding it must not outlive the test.
  MppDecoder::FrameCallback Collect() {
    return [this](const DecodedFrame& frame) {
      Picture p;
      p.info = frame;
      const size_t luma = size_t(frame.hor_stride) * frame.ver_stride;
      // Only the low 20 bits of the format select the layout. Value 2 is 4:2:2 with full-height
      // chroma, twice the luma size; anything else is treated as 4:2:0. For 208x128 that is 53248
      // or 39936 bytes.
      const size_t size = (frame.format & 0xFFFFF) == 2 ? luma * 2 : luma * 3 / 2;
      // The copy has to be made inside the callback: MJPEG pictures arrive in the same buffer one
      // after another, so a kept pointer would later show a newer picture.
      p.bytes.assign(frame.virt_addr, frame.virt_addr + size);
      pictures_.push_back(std::move(p));
    };
  }

  // Feeds `stream` in chunks whose sizes cycle through `sizes` (0 = the rest), then an empty
  // end-of-stream packet. Returns false at the first failing Decode.
  bool Feed(MppDecoder& decoder, const std::vector<uint8_t>& stream,
            const std::vector<size_t>& sizes) {
    // The list of sizes must not be empty, as its length is used as a divisor below. An empty
    // stream goes straight to the end-of-stream packet.
    size_t offset = 0;
    size_t index = 0;
    uint64_t pts = 0;
    while (offset < stream.size()) {
      size_t n = sizes[index % sizes.size()];
      ++index;
      // The size is clipped to what remains. With sizes {1, 7, 64} a 100-byte stream is cut into
      // 1, 7, 64, 1, 7 and 20 bytes.
      n = n == 0 ? stream.size() - offset : std::min(n, stream.size() - offset);
      if (!decoder.Decode(stream.data() + offset, n, false, pts)) return false;
      offset += n;
      // The stamp advances per chunk, not per picture, so pictures fed this way have no fixed
      // stamp; pictures beginning in the same chunk may share one.
      pts += 40;
    }
    return decoder.Decode(nullptr, 0, true, pts);
  }

  // Pictures [0, count) (all when 0) against source pictures [offset, offset + count).
  void ExpectMatchesReference(size_t count = 0, size_t offset = 0) {
    // With no pictures at all the loop does nothing and the check passes, so callers compare the
    // size of pictures_ first. An explicit count must not exceed that size.
    if (count == 0) count = pictures_.size();
    // Keeps the reads of the reference within its 12 pictures. A failing ASSERT here or below
    // leaves this helper only; the calling test carries on.
    ASSERT_LE(count + offset, size_t(kFrames));
    for (size_t i = 0; i < count; ++i) {
      const Picture& p = pictures_[i];
      ASSERT_EQ(p.info.width, kWidth) << "picture " << i;
      ASSERT_EQ(p.info.height, kHeight);
      ASSERT_EQ(p.info.hor_stride, 208);
      ASSERT_EQ(p.info.ver_stride, 128);
      ASSERT_EQ(p.info.format, 0u);
      ASSERT_GE(p.info.fd, 0);
      // The reference is stepped in units of 37440 bytes, while the decoded picture is passed with
      // its 208x128 strides, so padding rows take no part in the comparison.
      const uint8_t* ref =
          g_media->reference.data() + (i + offset) * size_t(kWidth) * kHeight * 3 / 2;
      EXPECT_GT(testing_support::PsnrNv12(p.bytes.data(), 208, 128, ref, kWidth, kHeight), 50.0)
          << "picture " << i << " differs from the source";
    }
  }

  std::vector<Picture> pictures_;
};

// One way of cutting a stream into packets. The name ends up in the test name; sizes has the
// meaning described at Feed, where 0 takes the rest.
struct ChunkCase {
  const char* name;
  InputCodec codec;
  std::vector<size_t> sizes;
};

class MppDecoderChunkTest : public MppDecoderTest,
                            public ::testing::WithParamInterface<ChunkCase> {};

// Chunk borders fall anywhere, including inside start codes and picture data, so the decoder has
// to join the pieces itself. The result must be the same 12 pictures for each way of cutting.
TEST_P(MppDecoderChunkTest, DecodesEveryPictureLosslesslyWhateverTheChunking) {
  const ChunkCase& c = GetParam();
  const std::vector<uint8_t>& stream = c.codec == InputCodec::kH264 ? g_media->h264 : g_media->h265;
  MppDecoder decoder;
  ASSERT_TRUE(decoder.Open(c.codec, 25, 0, 0, Collect()));
  ASSERT_TRUE(Feed(decoder, stream, c.sizes));
  EXPECT_EQ(pictures_.size(), size_t(kFrames));
  ExpectMatchesReference();
}

// Cuts the stream at every byte border in its first 300 bytes and sends the remainder in one
// piece, which keeps the number of calls near 300 instead of one per byte of the stream.
std::vector<size_t> OnesThenRest() {
  std::vector<size_t> sizes(300, 1);
  sizes.push_back(0);
  return sizes;
}

// The case name becomes the suffix of the test name, so names must be unique and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Chunkings, MppDecoderChunkTest,
    ::testing::Values(ChunkCase{"h264_whole", InputCodec::kH264, {0}},
                      ChunkCase{"h264_64k", InputCodec::kH264, {65536}},
                      ChunkCase{"h264_odd", InputCodec::kH264, {4093}},
                      ChunkCase{"h264_mixed", InputCodec::kH264, {1, 7, 64, 333, 4096, 65536}},
                      ChunkCase{"h264_bytes", InputCodec::kH264, OnesThenRest()},
                      ChunkCase{"h265_whole", InputCodec::kH265, {0}},
                      ChunkCase{"h265_64k", InputCodec::kH265, {65536}},
                      ChunkCase{"h265_mixed", InputCodec::kH265, {1, 7, 64, 333, 4096, 65536}},
                      ChunkCase{"h265_bytes", InputCodec::kH265, OnesThenRest()}),
    [](const ::testing::TestParamInfo<ChunkCase>& info) { return std::string(info.param.name); });

// The test streams carry B-frames, so pictures leave in another order than their units
// arrived in; the stamps they carry must still rise, or a published stream would stutter.
TEST_F(MppDecoderTest, PictureStampsRiseInDisplayOrderDespiteReordering) {
  // Both codecs run in one test, so pictures_ is emptied and a new decoder opened each time.
  // Chunks of 700 bytes spread the stamps over the stream in steps of 40 ms.
  for (InputCodec codec : {InputCodec::kH264, InputCodec::kH265}) {
    pictures_.clear();
    MppDecoder decoder;
    ASSERT_TRUE(decoder.Open(codec, 25, 0, 0, Collect()));
    ASSERT_TRUE(Feed(decoder, codec == InputCodec::kH264 ? g_media->h264 : g_media->h265, {700}));
    ASSERT_EQ(pictures_.size(), size_t(kFrames));
    for (size_t i = 1; i < pictures_.size(); ++i) {
      EXPECT_GE(pictures_[i].info.pts_ms, pictures_[i - 1].info.pts_ms)
          << brannik::InputCodecText(codec) << " picture " << i << " went back in time";
    }
    // The loop above accepts equal neighbours, since two pictures may come from one chunk. This
    // line rules out a decoder that gives the same stamp to all of them.
    EXPECT_LT(pictures_.front().info.pts_ms, pictures_.back().info.pts_ms);
  }
}

TEST_F(MppDecoderTest, ChunkCompletingSeveralPicturesDeliversThemInOneCall) {
  MppDecoder decoder;
  ASSERT_TRUE(decoder.Open(InputCodec::kH264, 25, 0, 0, Collect()));
  ASSERT_TRUE(decoder.Decode(g_media->h264.data(), g_media->h264.size(), false, 0));
  // Without end of stream the decoder may hold back pictures for reordering, so the exact number
  // is left open. What matters is that one call can deliver more than one picture, and that the
  // later empty packet brings the total to 12.
  const size_t first_call = pictures_.size();
  EXPECT_GE(first_call, 2u) << "a whole stream in one chunk must deliver its complete pictures";
  ASSERT_TRUE(decoder.Decode(nullptr, 0, true, 0));
  EXPECT_EQ(pictures_.size(), size_t(kFrames)) << "the end of stream must drain the rest";
  ExpectMatchesReference();
}

TEST_F(MppDecoderTest, FirstChunkRaisesOneAcknowledgedInfoChange) {
  // The info change lines are looked for on stdout, and verbose logging is switched on for them.
  // Capture starts after Open, so lines printed while opening are not part of the text searched.
  velkor::Logger::Instance().SetVerbose(true);
  MppDecoder decoder;
  ASSERT_TRUE(decoder.Open(InputCodec::kH264, 25, 0, 0, Collect()));
  testing::internal::CaptureStdout();
  // The result is stored and asserted after the capture has ended. A failing ASSERT would return
  // from the test with the capture still active, and gtest allows one stdout capture at a time.
  const bool ok = Feed(decoder, g_media->h264, {0});
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok);
  EXPECT_EQ(CountOccurrences(out, "MPP decoder info change acknowledged with external DRM buffers"),
            1u)
      << out;
  // The buffer size follows from the strides, not from the visible size: 208 * 128 * 3 / 2 =
  // 39936.
  EXPECT_NE(out.find("MPP decoder info change: width=208 height=120 hor_stride=208 ver_stride=128 "
                     "buf_size=39936 fmt=0"),
            std::string::npos)
      << out;
  EXPECT_EQ(pictures_.size(), size_t(kFrames));
}

TEST_F(MppDecoderTest, NewPictureSizeInTheStreamRaisesAnotherInfoChange) {
  // Two complete elementary streams back to back, 12 pictures of 208x120 and then 4 of 320x240.
  // The decoder is not told about the switch and has to notice it from the stream; none of the
  // earlier pictures may be lost on the way.
  std::vector<uint8_t> joined = g_media->h264;
  joined.insert(joined.end(), g_media->h264_other_size.begin(), g_media->h264_other_size.end());
  velkor::Logger::Instance().SetVerbose(true);
  MppDecoder decoder;
  ASSERT_TRUE(decoder.Open(InputCodec::kH264, 25, 0, 0, Collect()));
  testing::internal::CaptureStdout();
  const bool ok = Feed(decoder, joined, {4096});
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok);
  ASSERT_EQ(pictures_.size(), size_t(kFrames + 4));
  ExpectMatchesReference(kFrames);
  // There is no raw reference for the second clip, so its pictures are checked by geometry alone.
  // 240 is a multiple of 16, so the vertical stride equals the height here, unlike 120 and 128 in
  // the first clip.
  for (size_t i = kFrames; i < pictures_.size(); ++i) {
    EXPECT_EQ(pictures_[i].info.width, 320);
    EXPECT_EQ(pictures_[i].info.height, 240);
    EXPECT_EQ(pictures_[i].info.ver_stride, 240);
  }
  EXPECT_NE(out.find("MPP decoder info change: width=320 height=240"), std::string::npos) << out;
}

TEST_F(MppDecoderTest, ChunkCompletingNoPictureReturnsAfterTwoEmptyPolls) {
  // The clip is a single intra picture of more than 131072 bytes, so the 65536 bytes fed below are
  // less than half of it and cannot complete a picture.
  ASSERT_GT(g_media->h264_large.size(), 65536u * 2);
  MppDecoder decoder;
  ASSERT_TRUE(decoder.Open(InputCodec::kH264, 25, 0, 0, Collect()));
  // Clears the call counters after Open, so the count at the end belongs to the one Decode call.
  // The call must give up after exactly two empty answers instead of waiting for a picture that
  // cannot come yet.
  mpp_test_reset();
  EXPECT_TRUE(decoder.Decode(g_media->h264_large.data(), 65536, false, 0));
  EXPECT_TRUE(pictures_.empty());
  EXPECT_EQ(mpp_test_call_count("decode_get_frame"), 2);
}

TEST_F(MppDecoderTest, EndOfStreamPacketDrainsAndStopsAtTheMarkedPicture) {
  MppDecoder decoder;
  ASSERT_TRUE(decoder.Open(InputCodec::kH265, 25, 0, 0, Collect()));
  mpp_test_reset();
  // Here the end-of-stream flag travels with the data itself, while Feed sends it in an empty
  // packet of its own. A single call then has to deliver all 12 pictures.
  ASSERT_TRUE(decoder.Decode(g_media->h265.data(), g_media->h265.size(), true, 0));
  EXPECT_EQ(pictures_.size(), size_t(kFrames));
  // One get per picture plus the info change: the drain ends at the flagged picture, not after
  // thousands of empty polls.
  EXPECT_LT(mpp_test_call_count("decode_get_frame"), kFrames + 5);
  ExpectMatchesReference();
}

TEST_F(MppDecoderTest, EndOfStreamWithNothingLeftEndsAtOnceWithoutError) {
  MppDecoder decoder;
  ASSERT_TRUE(decoder.Open(InputCodec::kH264, 25, 0, 0, Collect()));
  ASSERT_TRUE(decoder.Decode(g_media->h264.data(), g_media->h264.size(), true, 0));
  ASSERT_EQ(pictures_.size(), size_t(kFrames));
  // The first stream is fully drained at this point. The reset makes the count below cover just
  // the second end-of-stream packet, which has no marked picture left to wait for.
  mpp_test_reset();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(decoder.Decode(nullptr, 0, true, 0));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_LE(mpp_test_call_count("decode_get_frame"), 2) << "no 3000-poll drain";
  // The decoder takes a new stream afterwards.
  ASSERT_TRUE(decoder.Decode(g_media->h264.data(), g_media->h264.size(), true, 0));
  // pictures_ was not cleared in between, so it holds both runs: 12 + 12 = 24.
  EXPECT_EQ(pictures_.size(), size_t(2 * kFrames));
}

TEST_F(MppDecoderTest, PicturesCarryThePtsOfThePacketTheyStartedIn) {
  testing_support::TempDir dir;
  // Access unit delimiters mark where each picture starts; no B-frames, so decode order is
  // display order.
  ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", Source(64, 48, 8), "-c:v", "libx264", "-bf", "0",
                      "-x264-params", "aud=1", "-f", "h264", dir.File("aud.h264")}));
  const std::vector<uint8_t> stream = ReadBytes(dir.File("aud.h264"));
  const std::vector<size_t> starts = annexb::AccessUnitStarts(stream.data(), stream.size());
  // Eight pictures give nine entries: the last one is the end of the stream, so starts[i + 1] is
  // valid for the last picture too and each difference is the size of one access unit.
  ASSERT_EQ(starts.size(), 9u);
  MppDecoder decoder;
  ASSERT_TRUE(decoder.Open(InputCodec::kH264, 25, 0, 0, Collect()));
  for (size_t i = 0; i + 1 < starts.size(); ++i) {
    ASSERT_TRUE(
        decoder.Decode(stream.data() + starts[i], starts[i + 1] - starts[i], false, 1000 + 40 * i));
  }
  // The stamps of the pictures run from 1000 to 1280 in steps of 40. The closing packet carries
  // 9999, so a picture that took its stamp from the packet that flushed it would be noticed.
  ASSERT_TRUE(decoder.Decode(nullptr, 0, true, 9999));
  ASSERT_EQ(pictures_.size(), 8u);
  for (size_t i = 0; i < pictures_.size(); ++i) EXPECT_EQ(pictures_[i].info.pts_ms, 1000 + 40 * i);
}

TEST_F(MppDecoderTest, SampledPacketsLogTheirInputLine) {
  velkor::Logger::Instance().SetVerbose(true);
  MppDecoder decoder;
  ASSERT_TRUE(decoder.Open(InputCodec::kH264, 25, 0, 0, Collect()));
  testing::internal::CaptureStdout();
  // One-byte packets keep the decoding trivial while the packet number rises to 31, just past the
  // sampled number 30.
  for (int i = 0; i < 31; ++i) ASSERT_TRUE(decoder.Decode(g_media->h264.data() + i, 1, false, 7));
  const std::string out = testing::internal::GetCapturedStdout();
  for (int n : {1, 5, 30}) {
    EXPECT_NE(out.find("MPP decode input packet #" + std::to_string(n) + " size=1 pts_ms=7 eos=0"),
              std::string::npos)
        << n;
  }
  // The space after the number ends it, so the search matches packet 6 and not a longer number
  // beginning with 6. Together with the loop above this pins both sides of the limits: 5 is logged
  // and 6 is not, 30 is logged and 31 is not.
  EXPECT_EQ(out.find("MPP decode input packet #6 "), std::string::npos);
  EXPECT_EQ(out.find("MPP decode input packet #31 "), std::string::npos);
}

TEST_F(MppDecoderTest, BufferFullIsRetriedUntilThePacketIsAccepted) {
  velkor::Logger::Instance().SetVerbose(true);
  MppDecoder decoder;
  ASSERT_TRUE(decoder.Open(InputCodec::kH264, 25, 0, 0, Collect()));
  // The next three put calls report a full queue. The retry lines must all name packet #1, which
  // shows that the same packet is offered again within one Decode call and is not numbered anew.
  mpp_test_put_full(3);
  testing::internal::CaptureStdout();
  const bool ok = decoder.Decode(g_media->h264.data(), g_media->h264.size(), true, 0);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok);
  EXPECT_EQ(CountOccurrences(out, "MPP decode_put_packet buffer full for packet #1, retrying"), 3u);
  EXPECT_NE(out.find("MPP decode_put_packet accepted packet #1"), std::string::npos);
  EXPECT_EQ(pictures_.size(), size_t(kFrames));
}

TEST_F(MppDecoderTest, TimeoutsAreRetriedAndNotCountedAsEmptyPolls) {
  // Reference: how many pictures one whole-stream call delivers without faults.
  size_t undisturbed = 0;
  {
    // This decoder lives in its own block, so it is destroyed before the second one opens, and
    // pictures_ is emptied so that the two counts can be compared.
    MppDecoder decoder;
    ASSERT_TRUE(decoder.Open(InputCodec::kH264, 25, 0, 0, Collect()));
    ASSERT_TRUE(decoder.Decode(g_media->h264.data(), g_media->h264.size(), false, 0));
    undisturbed = pictures_.size();
    pictures_.clear();
  }
  MppDecoder decoder;
  ASSERT_TRUE(decoder.Open(InputCodec::kH264, 25, 0, 0, Collect()));
  // Five timeouts are more than the two empty polls after which a call gives up. If a timeout
  // counted as an empty poll, the call would return before it fetched its pictures and the count
  // would fall short of the undisturbed one.
  mpp_test_get_timeout(5);
  ASSERT_TRUE(decoder.Decode(g_media->h264.data(), g_media->h264.size(), false, 0));
  EXPECT_EQ(pictures_.size(), undisturbed);
  ASSERT_TRUE(decoder.Decode(nullptr, 0, true, 0));
  EXPECT_EQ(pictures_.size(), size_t(kFrames));
}

struct FlagCase {
  uint32_t errinfo;
  uint32_t discard;
};

class MppDecoderFlagTest : public MppDecoderTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(MppDecoderFlagTest, FlaggedPictureIsSkippedWithAnError) {
  MppDecoder decoder;
  ASSERT_TRUE(decoder.Open(InputCodec::kH264, 25, 0, 0, Collect()));
  // Armed after Open and for one frame, so just the first picture is marked. Feed must still
  // succeed: a skipped picture is logged, but it does not fail the call.
  mpp_test_next_frames_flagged(1, GetParam().errinfo, GetParam().discard);
  testing::internal::CaptureStderr();
  const bool ok = Feed(decoder, g_media->h264, {0});
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ok);
  EXPECT_NE(err.find("Skipping decoded frame #1 due to errinfo/discard flags"), std::string::npos)
      << err;
  EXPECT_EQ(pictures_.size(), size_t(kFrames - 1));
  // With the first picture gone, delivered picture i is source picture i + 1, so 11 pictures are
  // compared from offset 1.
  ExpectMatchesReference(kFrames - 1, 1);  // the first source picture was the flagged one
}

// Covers the error flag alone, the discard flag alone and both together.
INSTANTIATE_TEST_SUITE_P(Flags, MppDecoderFlagTest,
                         ::testing::Values(FlagCase{1, 0}, FlagCase{0, 1}, FlagCase{4, 1}));

TEST_F(MppDecoderTest, GetErrorIsLoggedAndThePacketCountsAsConsumed) {
  MppDecoder decoder;
  ASSERT_TRUE(decoder.Open(InputCodec::kH264, 25, 0, 0, Collect()));
  // The fault hits the first fetch, when the packet has already been taken in. Decode therefore
  // reports success although it delivers nothing; returning false would suggest that the packet
  // has to be sent again.
  mpp_test_fail_call("decode_get_frame", -1, 1);
  testing::internal::CaptureStderr();
  const bool ok = decoder.Decode(g_media->h264.data(), g_media->h264.size(), false, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ok);
  EXPECT_NE(err.find("decode_get_frame failed: -1"), std::string::npos) << err;
  EXPECT_TRUE(pictures_.empty());
  // Nothing was lost: the next call delivers every picture.
  ASSERT_TRUE(decoder.Decode(nullptr, 0, true, 0));
  EXPECT_EQ(pictures_.size(), size_t(kFrames));
  ExpectMatchesReference();
}

TEST_F(MppDecoderTest, PutErrorFailsTheCall) {
  MppDecoder decoder;
  ASSERT_TRUE(decoder.Open(InputCodec::kH264, 25, 0, 0, Collect()));
  // The counterpart of the fetch error: the packet itself was refused, so its data did not reach
  // the decoder and the call has to return false.
  mpp_test_fail_call("decode_put_packet", -1004, 1);
  testing::internal::CaptureStderr();
  const bool ok = decoder.Decode(g_media->h264.data(), g_media->h264.size(), false, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ok);
  EXPECT_NE(err.find("decode_put_packet failed: -1004"), std::string::npos) << err;
}

TEST_F(MppDecoderTest, InfoChangeFailuresFailTheCall) {
  struct Case {
    const char* call;
    const char* text;
  };
  // One case per step that the decoder takes on an info change: getting a buffer group, handing it
  // over, limiting it and confirming the change. Each step fails once with -4, and the log must
  // name the step that failed.
  for (const Case& c :
       {Case{"mpp_buffer_group_get", "mpp_buffer_group_get_internal failed: -4"},
        Case{"control:0x310002", "MPP_DEC_SET_EXT_BUF_GROUP failed: -4"},
        Case{"mpp_buffer_group_limit_config", "mpp_buffer_group_limit_config failed: -4"},
        Case{"control:0x310003", "MPP_DEC_SET_INFO_CHANGE_READY failed: -4"}}) {
    // Taken before the decoder exists and compared after the inner block has destroyed it, so
    // buffers held by a living decoder are not mistaken for leaks.
    const int live = mpp_test_live_buffers();
    {
      MppDecoder decoder;
      ASSERT_TRUE(decoder.Open(InputCodec::kH264, 25, 0, 0, Collect()));
      // Has to come after Open so that the fault is still armed when the stream raises its info
      // change during Decode.
      mpp_test_fail_call(c.call, -4, 1);
      testing::internal::CaptureStderr();
      const bool ok = decoder.Decode(g_media->h264.data(), g_media->h264.size(), true, 0);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_FALSE(ok) << c.call;
      EXPECT_NE(err.find(c.text), std::string::npos) << err;
    }
    EXPECT_EQ(mpp_test_live_buffers(), live) << c.call << " leaked buffers";
    mpp_test_reset();
  }
  EXPECT_TRUE(pictures_.empty());
}

TEST_F(MppDecoderTest, DecodeBeforeOpenOrAfterCloseFailsSilently) {
  MppDecoder decoder;
  // A real byte with size 1, so a refusal comes from the state of the decoder and not from empty
  // input.
  const uint8_t byte = 0;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(decoder.Decode(&byte, 1, false, 0));
  ASSERT_TRUE(decoder.Open(InputCodec::kH264, 25, 0, 0, Collect()));
  decoder.Close();
  EXPECT_FALSE(decoder.Decode(&byte, 1, false, 0));
  decoder.Close();  // twice is harmless
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(MppDecoderTest, OpenFailuresAreLoggedAndLeaveNothingBehind) {
  struct Case {
    InputCodec codec;
    const char* call;
    const char* text;
  };
  const int live = mpp_test_live_buffers();
  // The codec is part of each case because MJPEG takes extra steps in Open, such as making its
  // input group, output buffer and output frame. All cases open at 64x64.
  for (const Case& c :
       {Case{InputCodec::kH264, "mpp_create", "mpp_create failed: -4"},
        Case{InputCodec::kMjpeg, "mpp_buffer_group_limit_config",
             "mpp_buffer_group_limit_config for MJPEG failed: -4"},
        Case{InputCodec::kH265, "mpp_init", "mpp_init decoder failed: -4"},
        Case{InputCodec::kH264, "control:0x310202", "Failed to configure decoder: -4"},
        Case{InputCodec::kH264, "mpp_dec_cfg_init", "Failed to configure decoder: -4"},
        Case{InputCodec::kMjpeg, "mpp_buffer_group_get",
             "mpp_buffer_group_get_internal for MJPEG input failed: -4"},
        Case{InputCodec::kMjpeg, "mpp_buffer_get", "mpp_buffer_get for MJPEG output failed: -4"},
        Case{InputCodec::kMjpeg, "mpp_frame_init", "mpp_frame_init for MJPEG output failed: -4"}}) {
    // Armed before Open, since the steps under test run inside it. The fault fires once.
    mpp_test_fail_call(c.call, -4, 1);
    MppDecoder decoder;
    testing::internal::CaptureStderr();
    const bool ok = decoder.Open(c.codec, 25, 64, 64, Collect());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok) << c.call;
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
    const uint8_t byte = 0;
    EXPECT_FALSE(decoder.Decode(&byte, 1, false, 0)) << c.call;
    // Compared while the decoder is still in scope, so a failed Open must have released its
    // buffers by itself; cleaning up in the destructor would be too late for this check.
    EXPECT_EQ(mpp_test_live_buffers(), live) << c.call;
    mpp_test_reset();
  }
}

// Every failure row of packet making: logged with its code, the call fails, nothing leaks and
// the next packet decodes.
TEST_F(MppDecoderTest, PacketFailuresAreLoggedFailTheCallAndTheNextPacketDecodes) {
  // A nonzero skip marks a fault that strikes during Open; the other cases strike in the first
  // Decode.
  struct Case {
    InputCodec codec;
    const char* call;
    int skip;  // calls of that name that pass first
    const char* text;
  };
  const int live = mpp_test_live_buffers();
  for (const Case& c :
       {Case{InputCodec::kMjpeg, "mpp_buffer_group_get", 1,
             "mpp_buffer_group_get_internal for MJPEG frame failed: -4"},
        Case{InputCodec::kH264, "mpp_packet_init", 0, "mpp_packet_init failed: -4"},
        Case{InputCodec::kMjpeg, "mpp_buffer_write", 0,
             "mpp_buffer_write for MJPEG input failed: -4"},
        Case{InputCodec::kMjpeg, "mpp_packet_init_with_buffer", 0,
             "mpp_packet_init_with_buffer failed: -4"},
        Case{InputCodec::kMjpeg, "mpp_packet_get_meta", 0, "Failed to get MJPEG packet metadata\n"},
        Case{InputCodec::kMjpeg, "mpp_meta_set_frame", 0,
             "mpp_meta_set_frame(KEY_OUTPUT_FRAME) failed: -4"}}) {
    pictures_.clear();
    const std::vector<uint8_t>& input =
        c.codec == InputCodec::kMjpeg ? g_media->jpeg420[0] : g_media->h264;
    {
      MppDecoder decoder;
      const bool at_open = c.skip > 0;  // the frame group is made by Open
      // The call has the same name for both MJPEG groups, so one is let through and the second,
      // the frame group, fails. Open then returns false and the Decode below is skipped.
      if (at_open) mpp_test_fail_call_after(c.call, -4, c.skip, 1);
      testing::internal::CaptureStderr();
      bool ok = decoder.Open(c.codec, 25, kWidth, kHeight, Collect());
      if (ok) {
        // Armed between Open and Decode, so calls of the same name made while opening cannot use
        // up the fault.
        mpp_test_fail_call(c.call, -4, 1);
        ok = decoder.Decode(input.data(), input.size(), false, 0);
      }
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_FALSE(ok) << c.call;
      EXPECT_NE(err.find(c.text), std::string::npos) << c.call << ": " << err;
      EXPECT_TRUE(pictures_.empty()) << c.call;
      if (!at_open) {
        // The same input is sent again to the same decoder. The H.264 clip needs the end-of-stream
        // flag to be drained in this call, while a JPEG is delivered by the call that carries it.
        EXPECT_TRUE(decoder.Decode(input.data(), input.size(), c.codec != InputCodec::kMjpeg, 1))
            << c.call;
        EXPECT_FALSE(pictures_.empty()) << c.call << ": the next packet decodes";
      }
    }
    EXPECT_EQ(mpp_test_live_buffers(), live) << c.call << " leaked buffers";
    mpp_test_reset();
  }
}

TEST_F(MppDecoderTest, PicturesInAnUnsupportedFormatAreReportedAndDropped) {
  testing_support::TempDir dir;
  // Three 10-bit pictures, a format for which no pixel buffer is delivered.
  ASSERT_TRUE(
      Ffmpeg({"-f", "lavfi", "-i", Source(64, 48, 3), "-c:v", "libx265", "-x265-params",
              "log-level=error", "-pix_fmt", "yuv420p10le", "-f", "hevc", dir.File("deep.hevc")}));
  const std::vector<uint8_t> stream = ReadBytes(dir.File("deep.hevc"));
  MppDecoder decoder;
  ASSERT_TRUE(decoder.Open(InputCodec::kH265, 25, 0, 0, Collect()));
  testing::internal::CaptureStderr();
  const bool ok = decoder.Decode(stream.data(), stream.size(), true, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(pictures_.empty());
  // Each of the three pictures gets its own line, and the call still succeeds. Nothing reaches the
  // callback, so receivers do not have to deal with a picture that has no pixels.
  EXPECT_EQ(
      CountOccurrences(err, "MPP decoder returned frame with null buffer, errinfo=1 discard=0"), 3u)
      << err;
}

// ---- MJPEG ----

struct JpegCase {
  const char* name;
  bool four_two_two;
};

class MppDecoderJpegTest : public MppDecoderTest, public ::testing::WithParamInterface<JpegCase> {};

// Each JPEG is a complete picture, so three calls give three pictures with exactly the stamps
// passed in, 100 to 102. The format value follows the sampling of the JPEG, since Open is given
// the same arguments in both cases.
TEST_P(MppDecoderJpegTest, DecodesEachJpegBySampling) {
  const auto& jpegs = GetParam().four_two_two ? g_media->jpeg422 : g_media->jpeg420;
  ASSERT_EQ(jpegs.size(), 3u);
  MppDecoder decoder;
  ASSERT_TRUE(decoder.Open(InputCodec::kMjpeg, 30, kWidth, kHeight, Collect()));
  for (size_t i = 0; i < jpegs.size(); ++i) {
    ASSERT_TRUE(decoder.Decode(jpegs[i].data(), jpegs[i].size(), i + 1 == jpegs.size(), 100 + i));
  }
  ASSERT_EQ(pictures_.size(), 3u);
  for (size_t i = 0; i < pictures_.size(); ++i) {
    const Picture& p = pictures_[i];
    EXPECT_EQ(p.info.width, kWidth);
    EXPECT_EQ(p.info.height, kHeight);
    EXPECT_EQ(p.info.hor_stride, 208);
    EXPECT_EQ(p.info.ver_stride, 128);
    EXPECT_EQ(p.info.format, GetParam().four_two_two ? 2u : 0u);
    EXPECT_EQ(p.info.pts_ms, 100 + i);
    // Same descriptor and same address for all three: the pixels are valid until the next JPEG is
    // decoded, so a receiver that needs them longer has to copy them, as Collect does.
    EXPECT_EQ(p.info.fd, pictures_[0].info.fd) << "every picture arrives in the same buffer";
    EXPECT_EQ(p.info.virt_addr, pictures_[0].info.virt_addr);
    const auto& planar = GetParam().four_two_two ? g_media->planar422 : g_media->planar420;
    EXPECT_GT(PsnrSemiPlanar(p, planar[i], GetParam().four_two_two), 50.0)
        << "picture " << i << " differs from ffmpeg's decoding of the same JPEG";
  }
}

INSTANTIATE_TEST_SUITE_P(Samplings, MppDecoderJpegTest,
                         ::testing::Values(JpegCase{"yuv420", false}, JpegCase{"yuv422", true}),
                         [](const ::testing::TestParamInfo<JpegCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(MppDecoderTest, CorruptJpegIsDroppedAndCountedAndTheNextDecodesIntoTheSameBuffer) {
  const std::vector<uint8_t>& good = g_media->jpeg420[0];
  // Three kinds of damage: a file cut to a third, bytes that are no JPEG at all, and a bare start
  // and end marker. The garbage is computed from the index, so it is the same in every run; it
  // begins 0, 221, 187.
  std::vector<uint8_t> truncated(good.begin(), good.begin() + good.size() / 3);
  std::vector<uint8_t> garbage(4000);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 7919 >> 3);
  std::vector<uint8_t> no_image = {0xFF, 0xD8, 0xFF, 0xD9};  // framing without a picture

  MppDecoder decoder;
  ASSERT_TRUE(decoder.Open(InputCodec::kMjpeg, 30, kWidth, kHeight, Collect()));
  ASSERT_TRUE(decoder.Decode(good.data(), good.size(), false, 1));
  ASSERT_EQ(pictures_.size(), 1u);
  // Serves as two expectations at once. Every round drops one picture and then delivers one, so
  // when a broken picture arrives, the number delivered so far (1, 2, 3) equals the dropped count
  // the log line must show.
  size_t delivered = 1;
  for (const auto* bad : {&truncated, &garbage, &no_image}) {
    testing::internal::CaptureStderr();
    const bool ok = decoder.Decode(bad->data(), bad->size(), false, 2);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ok) << "a broken picture is no reason to stop decoding";
    EXPECT_NE(
        err.find("MJPEG decoder returned an invalid frame errinfo=1 discard=0, picture dropped (" +
                 std::to_string(delivered) + " so far)"),
        std::string::npos)
        << err;
    EXPECT_EQ(pictures_.size(), delivered) << "a corrupt JPEG must not be delivered";
    ASSERT_TRUE(decoder.Decode(good.data(), good.size(), false, 3));
    ASSERT_EQ(pictures_.size(), ++delivered);
    EXPECT_EQ(pictures_.back().info.fd, pictures_[0].info.fd);
    EXPECT_EQ(pictures_.back().info.virt_addr, pictures_[0].info.virt_addr);
    // Compares the whole buffer including padding rows, so anything a broken JPEG left behind in
    // the shared buffer would show up here.
    EXPECT_EQ(pictures_.back().bytes, pictures_[0].bytes);
  }
  EXPECT_EQ(pictures_.size(), 4u);
  EXPECT_EQ(decoder.broken_pictures_count(), 3u);
}

TEST_F(MppDecoderTest, BrokenJpegLinesAreThinnedToTheFirstFiveThenEveryHundredth) {
  const std::vector<uint8_t> no_image = {0xFF, 0xD8, 0xFF, 0xD9};
  MppDecoder decoder;
  ASSERT_TRUE(decoder.Open(InputCodec::kMjpeg, 30, kWidth, kHeight, Collect()));
  testing::internal::CaptureStderr();
  // The counter moves on for each dropped picture whether or not a line is printed, which is why
  // the last line can say 200 although seven were written.
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(decoder.Decode(no_image.data(), no_image.size(), false, 0));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOccurrences(err, "picture dropped"), 7u) << err;  // 1-5, 100, 200
  EXPECT_NE(err.find("(200 so far)"), std::string::npos);
  EXPECT_EQ(decoder.broken_pictures_count(), 200u);
}

TEST_F(MppDecoderTest, MjpegPortFailuresFailTheCallAndLaterJpegsStillDecode) {
  struct Case {
    const char* call;
    int skip;  // calls of that name that pass first within one Decode
    const char* text;
  };
  const std::vector<uint8_t>& good = g_media->jpeg420[0];
  const int live = mpp_test_live_buffers();
  // The skip values follow the order of port calls in one Decode. The first poll, dequeue and
  // enqueue send the input task, the second ones fetch and return the output task, and the third
  // dequeue and enqueue take back the input task. So enqueue with skip 1 fails while the output
  // task is being returned.
  for (const Case& c : {Case{"poll", 0, "MJPEG input task dequeue failed: -4"},
                        Case{"dequeue", 0, "MJPEG input task dequeue failed: -4"},
                        Case{"enqueue", 0, "MJPEG input task enqueue failed: -4"},
                        Case{"enqueue", 1, "MJPEG output task recycle failed: -4"},
                        Case{"enqueue", 2, "MJPEG input task recycle failed: -4"},
                        Case{"dequeue", 2, "MJPEG input task recycle failed: -4"},
                        Case{"poll", 1, "MJPEG output task dequeue failed: -4"},
                        Case{"dequeue", 1, "MJPEG output task dequeue failed: -4"}}) {
    {
      MppDecoder decoder;
      ASSERT_TRUE(decoder.Open(InputCodec::kMjpeg, 30, kWidth, kHeight, Collect()));
      mpp_test_fail_call_after(c.call, -4, c.skip, 1);
      testing::internal::CaptureStderr();
      const bool ok = decoder.Decode(good.data(), good.size(), false, 0);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_FALSE(ok) << c.call << " after " << c.skip;
      EXPECT_NE(err.find(c.text), std::string::npos) << err;
      // The decoder goes on: every later JPEG is delivered and no packet is lost or released
      // twice.
      for (uint64_t pts = 1; pts <= 3; ++pts) {
        // Measured anew for each JPEG, because pictures_ is not cleared between cases. Exactly one
        // more picture per call shows that the failed call left no stale task that would shift or
        // double later results.
        const size_t before = pictures_.size();
        EXPECT_TRUE(decoder.Decode(good.data(), good.size(), false, pts))
            << c.call << " " << c.skip;
        EXPECT_EQ(pictures_.size(), before + 1);
      }
    }
    EXPECT_EQ(mpp_test_live_buffers(), live) << c.call << " " << c.skip << " leaked buffers";
    mpp_test_reset();
  }
}

// The output buffer follows each picture's own size: a camera may grant another size than the
// one asked for, and a stream may grow mid-way.
TEST_F(MppDecoderTest, OutputBufferGrowsToEachLargerJpeg) {
  testing_support::TempDir dir;
  ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", Source(640, 360, 1), "-pix_fmt", "yuvj422p", "-f",
                      "image2", dir.File("big.jpg")}));
  const std::vector<uint8_t> big = ReadBytes(dir.File("big.jpg"));
  ASSERT_FALSE(big.empty());
  const std::vector<uint8_t>& small = g_media->jpeg420[0];
  // Both opening sizes are smaller than either JPEG, so even the first picture needs a larger
  // buffer than Open was asked for.
  for (const int opened : {1, 32}) {
    pictures_.clear();
    MppDecoder decoder;
    ASSERT_TRUE(decoder.Open(InputCodec::kMjpeg, 30, opened, opened, Collect()));
    // Small and big alternate, and they differ in sampling as well, 4:2:0 against 4:2:2. The
    // reported size must follow each picture, also when a small one comes after a big one, and
    // growing must neither log an error nor count a picture as broken.
    for (const auto* jpeg : {&small, &big, &small, &big}) {
      testing::internal::CaptureStderr();
      EXPECT_TRUE(decoder.Decode(jpeg->data(), jpeg->size(), false, 0));
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_TRUE(err.empty()) << err;
    }
    ASSERT_EQ(pictures_.size(), 4u) << "opened at " << opened;
    EXPECT_EQ(pictures_[0].info.width, kWidth);
    EXPECT_EQ(pictures_[1].info.width, 640);
    EXPECT_EQ(pictures_[1].info.height, 360);
    EXPECT_EQ(pictures_[1].info.format, 2u);
    EXPECT_EQ(pictures_[2].info.width, kWidth);
    EXPECT_EQ(pictures_[3].info.height, 360);
    EXPECT_EQ(decoder.broken_pictures_count(), 0u);
  }
}

TEST_F(MppDecoderTest, MjpegReleasesEveryInputBuffer) {
  const int live = mpp_test_live_buffers();
  {
    MppDecoder decoder;
    ASSERT_TRUE(decoder.Open(InputCodec::kMjpeg, 30, kWidth, kHeight, Collect()));
    // Twenty rounds over three JPEGs. The limit of 8 buffers checked afterwards is well below 20,
    // so keeping one input buffer per call would exceed it.
    for (int round = 0; round < 20; ++round) {
      const auto& jpeg = g_media->jpeg422[size_t(round) % 3];
      ASSERT_TRUE(decoder.Decode(jpeg.data(), jpeg.size(), false, uint64_t(round)));
    }
    // The output pool (a few buffers handed out in turn) plus at most a few recycled input
    // buffers stay allocated.
    EXPECT_LE(mpp_test_live_buffers(), live + 8);
    // The pointer is valid and the size is zero without the end-of-stream flag, so this is an
    // empty JPEG and not the empty packet that closes a stream.
    const uint8_t nothing = 0;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(decoder.Decode(&nothing, 0, false, 0)) << "an empty JPEG is an error";
    EXPECT_NE(
        testing::internal::GetCapturedStderr().find("mpp_buffer_get for MJPEG input failed: "),
        std::string::npos);
  }
  // After the decoder is destroyed the count is back at its starting value, so the buffers
  // tolerated while it was open are released too. The empty JPEG added no picture, which leaves
  // 20.
  EXPECT_EQ(mpp_test_live_buffers(), live);
  EXPECT_EQ(pictures_.size(), 20u);
}

}  // namespace
}  // namespace brannik
