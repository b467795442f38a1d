// MppEncoder over the platform stand-in: streams checked with ffprobe/ffmpeg, the configuration
// the stand-in recorded, buffers, and failure paths.
#include "codec/mpp_encoder.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/annexb/annexb.h"
#include "platform/mpp/mpp_test_control.h"
#include "tests/support/codec_media.h"
#include "tests/support/process.h"

namespace brannik {
namespace {

using testing_support::Ffmpeg;
using testing_support::ReadBytes;
using testing_support::WriteBytes;

// NAL unit types that carry decoder configuration: VPS, SPS and PPS are 32 to 34 in HEVC, SPS and
// PPS are 7 and 8 in H.264. The same number means different things in the two codecs, so the
// caller must pass the flag that matches the stream it parsed.
bool IsParameterSet(int type, bool hevc) {
  return hevc ? (type >= 32 && type <= 34) : (type == 7 || type == 8);
}

// Shared base of the plain and the parameterized tests here. The reset runs on both sides of a
// test, so a failure armed by one test cannot reach the next, even when an assertion ended the
// first one early.
class MppEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override { mpp_test_reset(); }
  void TearDown() override { mpp_test_reset(); }

  // Encodes `frames` painted pictures; returns the packets.
  std::vector<std::vector<uint8_t>> EncodePainted(MppEncoder& encoder, int frames) {
    // The encoder must already be open, since size, strides and input address are read from it. A
    // failed encode is only an EXPECT, so its packet is still pushed and the result holds `frames`
    // entries, with packet i belonging to picture i. Picture index and timestamp start again at 0
    // on each call.
    std::vector<std::vector<uint8_t>> packets;
    for (int i = 0; i < frames; ++i) {
      // Painted straight into the encoder's own input buffer. EncodeCurrentFrame takes no picture
      // argument and encodes what lies there, so painting has to come first.
      testing_support::PaintNv12(encoder.input_addr(), encoder.width(), encoder.height(),
                                 encoder.hor_stride(), encoder.ver_stride(), i);
      std::vector<uint8_t> packet;
      uint64_t encode_us = 0;
      EXPECT_TRUE(encoder.EncodeCurrentFrame(uint64_t(i) * 33, &packet, &encode_us)) << i;
      EXPECT_FALSE(packet.empty());
      packets.push_back(std::move(packet));
    }
    return packets;
  }

  testing_support::TempDir dir_;
};

struct StreamCase {
  const char* name;
  InputCodec codec;
  int width;
  int height;
  const char* probe_codec;  // ffprobe's codec name
  const char* format;       // raw stream format for ffprobe/ffmpeg
};

// Combines the fixture's reset, temporary folder and EncodePainted with a gtest parameter;
// GetParam() then yields the StreamCase of the running instance.
class MppEncoderStreamTest : public MppEncoderTest,
                             public ::testing::WithParamInterface<StreamCase> {};

TEST_P(MppEncoderStreamTest, OutputDecodesToTheRightCodecSizeCountAndPicture) {
  const StreamCase& c = GetParam();
  constexpr int kFrames = 10;
  MppEncoder encoder;
  ASSERT_TRUE(encoder.Open(c.width, c.height, 30, 2000000, c.codec));
  std::vector<uint8_t> stream;
  ASSERT_TRUE(encoder.GetHeader(&stream));
  // Checks both directions: MJPEG must give an empty header while GetHeader still succeeds, and
  // H.264 and H.265 must give a non-empty one.
  EXPECT_EQ(stream.empty(), c.codec == InputCodec::kMjpeg);
  // The header is already at the front of `stream`, and packets follow in encoding order, which
  // makes the file a plain elementary stream.
  for (const auto& packet : EncodePainted(encoder, kFrames)) {
    stream.insert(stream.end(), packet.begin(), packet.end());
  }
  const std::string path = dir_.File("out.bin");
  ASSERT_TRUE(WriteBytes(path, stream));
  // A raw stream has no container to announce its codec, so the demuxer is named explicitly.
  const testing_support::StreamInfo probe = testing_support::ProbeVideo(path, {"-f", c.format});
  EXPECT_EQ(probe.codec, c.probe_codec);
  EXPECT_EQ(probe.width, c.width);
  EXPECT_EQ(probe.height, c.height);
  EXPECT_EQ(probe.frames, kFrames);

  // The pictures themselves: decoded by ffmpeg and compared with what was painted.
  const std::string raw = dir_.File("out.nv12");
  ASSERT_TRUE(Ffmpeg({"-f", c.format, "-i", path, "-f", "rawvideo", "-pix_fmt", "nv12", raw}));
  const std::vector<uint8_t> decoded = ReadBytes(raw);
  // NV12 takes 3/2 bytes per pixel, and rawvideo output has no row padding: 200x120 gives 36000
  // bytes per picture and 360000 for ten. The ASSERT on the total keeps the pointer arithmetic in
  // the comparison loop inside `decoded`.
  const size_t picture = size_t(c.width) * c.height * 3 / 2;
  ASSERT_EQ(decoded.size(), picture * kFrames);
  // The reference uses the encoder's strides while `decoded` is packed, so the two buffers can
  // differ in size and row length.
  std::vector<uint8_t> painted(size_t(encoder.hor_stride()) * encoder.ver_stride() * 3 / 2);
  for (int i = 0; i < kFrames; ++i) {
    // Painting with the same index i recreates what EncodePainted gave the encoder for that
    // packet, so no copy of the input had to be kept.
    testing_support::PaintNv12(painted.data(), c.width, c.height, encoder.hor_stride(),
                               encoder.ver_stride(), i);
    // The codecs are lossy, so equality cannot be asked for. 25 dB corresponds to a mean squared
    // error of about 206 per sample (255 * 255 / 10^2.5), which leaves room for compression loss
    // but not for shifted rows or chroma.
    EXPECT_GT(testing_support::PsnrNv12(painted.data(), encoder.hor_stride(), encoder.ver_stride(),
                                        decoded.data() + picture * i, c.width, c.height),
              25.0)
        << "picture " << i << " (misplaced strides would score far lower)";
  }
}

// 320x240 is a multiple of 16 both ways. 200x120 is not (12.5 and 7.5 blocks), so the padded cases
// show whether the visible size survives apart from the aligned one. The lambda makes `name` part
// of the test name, so names must be unique and stay within letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Codecs, MppEncoderStreamTest,
    ::testing::Values(StreamCase{"h264", InputCodec::kH264, 320, 240, "h264", "h264"},
                      StreamCase{"h264_padded", InputCodec::kH264, 200, 120, "h264", "h264"},
                      StreamCase{"h265", InputCodec::kH265, 320, 240, "hevc", "hevc"},
                      StreamCase{"h265_padded", InputCodec::kH265, 200, 120, "hevc", "hevc"},
                      StreamCase{"mjpeg", InputCodec::kMjpeg, 320, 240, "mjpeg", "mjpeg"},
                      StreamCase{"mjpeg_padded", InputCodec::kMjpeg, 200, 120, "mjpeg", "mjpeg"}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

class MppEncoderHeaderTest : public MppEncoderTest,
                             public ::testing::WithParamInterface<InputCodec> {};

// Shows that GetHeader's output is enough to start decoding: the first packet loses its own
// parameter sets, then is probed once with the header in front and once without.
TEST_P(MppEncoderHeaderTest, HeaderAloneMakesTheFirstPacketDecodable) {
  const bool hevc = GetParam() == InputCodec::kH265;
  MppEncoder encoder;
  ASSERT_TRUE(encoder.Open(320, 240, 30, 1000000, GetParam()));
  std::vector<uint8_t> header;
  ASSERT_TRUE(encoder.GetHeader(&header));
  const std::vector<annexb::NalUnit> header_units =
      annexb::FindNalUnits(header.data(), header.size(), hevc);
  ASSERT_FALSE(header_units.empty()) << "the header is an Annex-B stream";
  // Only parameter sets may appear here; a picture unit in the header would add to the frame count
  // probed below.
  for (const annexb::NalUnit& unit : header_units) {
    EXPECT_TRUE(IsParameterSet(unit.type, hevc)) << "header holds unit type " << int(unit.type);
  }
  // Copies the packet out of the temporary vector. A reference to element 0 would dangle after
  // this statement.
  const std::vector<uint8_t> first = EncodePainted(encoder, 1)[0];
  // Strip the in-band parameter sets so that only the header can supply them.
  std::vector<uint8_t> stripped;
  for (const annexb::NalUnit& unit : annexb::FindNalUnits(first.data(), first.size(), hevc)) {
    if (!IsParameterSet(unit.type, hevc)) {
      // The copy begins at the start code rather than at unit.offset, so the kept units still form
      // an Annex-B stream once they are joined.
      const size_t begin = annexb::StartCodeBegin(first.data(), unit.offset);
      stripped.insert(stripped.end(), first.begin() + long(begin),
                      first.begin() + long(unit.offset + unit.size));
    }
  }
  // Strictly smaller means something was really removed. If nothing had been, the probe below with
  // the header would prove nothing about the header.
  ASSERT_LT(stripped.size(), first.size()) << "the first IDR carries its parameter sets too";
  const char* format = hevc ? "hevc" : "h264";
  std::vector<uint8_t> with_header = header;
  with_header.insert(with_header.end(), stripped.begin(), stripped.end());
  ASSERT_TRUE(WriteBytes(dir_.File("with.bin"), with_header));
  ASSERT_TRUE(WriteBytes(dir_.File("without.bin"), stripped));
  EXPECT_EQ(testing_support::ProbeVideo(dir_.File("with.bin"), {"-f", format}).frames, 1);
  // The counter-check: without parameter sets the same picture must not decode as one frame. Any
  // other count passes, because how the probe reports an undecodable stream does not matter here.
  EXPECT_NE(testing_support::ProbeVideo(dir_.File("without.bin"), {"-f", format}).frames, 1);
}

// MJPEG is left out because its header is empty and its packets are not made of NAL units.
INSTANTIATE_TEST_SUITE_P(Codecs, MppEncoderHeaderTest,
                         ::testing::Values(InputCodec::kH264, InputCodec::kH265));

TEST_F(MppEncoderTest, ParameterSetsRepeatWithEveryIdrAndOnePacketComesPerPicture) {
  for (const InputCodec codec : {InputCodec::kH264, InputCodec::kH265}) {
    const bool hevc = codec == InputCodec::kH265;
    MppEncoder encoder;
    // The GOP is two seconds of pictures, 2 * 5 = 10, so the 21 pictures cover two full groups and
    // the first picture of a third: indices 0, 10 and 20.
    ASSERT_TRUE(encoder.Open(160, 96, 5, 300000, codec));  // GOP of 10 pictures
    const auto packets = EncodePainted(encoder, 21);
    ASSERT_EQ(packets.size(), 21u);
    std::vector<int> with_sets;
    for (size_t i = 0; i < packets.size(); ++i) {
      for (const annexb::NalUnit& unit :
           annexb::FindNalUnits(packets[i].data(), packets[i].size(), hevc)) {
        // One hit is enough per packet. Without the break an IDR carrying several parameter sets
        // would enter its index several times, and the comparison with {0, 10, 20} would fail.
        if (IsParameterSet(unit.type, hevc)) {
          with_sets.push_back(int(i));
          break;
        }
      }
    }
    EXPECT_EQ(with_sets, (std::vector<int>{0, 10, 20})) << (hevc ? "h265" : "h264");
  }
}

// The CPUs each thread of this process may run on, from /proc/self/task/*/status.
std::vector<std::pair<std::string, std::string>> ThreadCpuLists() {
  std::vector<std::pair<std::string, std::string>> lists;
  for (const std::string& task : testing_support::ListDir("/proc/self/task")) {
    const std::string status = testing_support::ReadFile("/proc/self/task/" + task + "/status");
    const size_t at = status.find("Cpus_allowed_list:");
    // A task whose status lacks this line, for example because nothing could be read from it, is
    // left out rather than reported with an empty list.
    if (at == std::string::npos) continue;
    // Skips the blanks after the label and stops at the line end, so "Cpus_allowed_list:\t2-3\n"
    // yields "2-3". The text stays in the kernel's own notation.
    const size_t begin = status.find_first_not_of(" \t", at + std::strlen("Cpus_allowed_list:"));
    lists.emplace_back(task, status.substr(begin, status.find('\n', begin) - begin));
  }
  return lists;
}

// Under `taskset -c 2,3` (or a container's CPU set) the encoder's worker threads must stay on
// those cores: a pool that pins itself to the whole machine measures and loads cores the process
// was not given.
TEST_F(MppEncoderTest, EncoderThreadsStayOnTheCoresTheProcessMayUse) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
  // Collects the CPUs this process is allowed, which may be fewer than the machine has and need
  // not be numbered without gaps.
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &original)) cpus.push_back(cpu);
  }
  // With only two allowed CPUs the restricted set would equal the original one, and a thread that
  // ignored the restriction could not be told apart.
  if (cpus.size() < 3) GTEST_SKIP() << "needs 3 CPUs to leave one out, has " << cpus.size();
  // The last two: a pool pinned to "node 0" or to every core would reach beyond them.
  cpu_set_t restricted;
  CPU_ZERO(&restricted);
  CPU_SET(cpus[cpus.size() - 2], &restricted);
  CPU_SET(cpus.back(), &restricted);
  // Builds the text the kernel prints for two CPUs, since the lists are compared as strings:
  // neighbours 2 and 3 become "2-3", while 2 and 5 become "2,5".
  const std::string want = std::to_string(cpus[cpus.size() - 2]) +
                           (cpus.back() == cpus[cpus.size() - 2] + 1 ? "-" : ",") +
                           std::to_string(cpus.back());
  // Pid 0 means the calling thread, and threads it creates later inherit its mask. This must
  // therefore precede Open, so that a wider mask seen afterwards can only come from a thread that
  // changed its own.
  ASSERT_EQ(sched_setaffinity(0, sizeof(restricted), &restricted), 0);
  for (const InputCodec codec : {InputCodec::kH264, InputCodec::kH265}) {
    const char* name = codec == InputCodec::kH265 ? "h265" : "h264";
    MppEncoder encoder;
    ASSERT_TRUE(encoder.Open(640, 360, 30, 1000000, codec)) << name;
    EncodePainted(encoder, 4);
    // Read while `encoder` is still open and in scope, because threads that have ended no longer
    // appear under /proc.
    const auto lists = ThreadCpuLists();
    // The test's own thread accounts for one entry. Without this check the loop below could pass
    // without having looked at any encoder thread.
    EXPECT_GT(lists.size(), 1u) << name << ": the encoder works with threads of its own";
    for (const auto& [task, list] : lists) {
      EXPECT_EQ(list, want) << name << ": thread " << task;
    }
  }
  sched_setaffinity(0, sizeof(original), &original);
}

TEST_F(MppEncoderTest, H264BitrateLandsNearTheTarget) {
  // 150 pictures at 30 fps last 5 seconds, so 400000 bit/s comes to 250000 bytes. The accepted
  // range of 25 percent either way is 187500 to 312500 bytes.
  constexpr int kW = 320, kH = 240, kFps = 30, kFrames = 150, kBitrate = 400000;
  const std::vector<uint8_t> source = testing_support::RawNv12(dir_.path(), kW, kH, kFrames);
  ASSERT_EQ(source.size(), size_t(kW) * kH * 3 / 2 * kFrames);
  MppEncoder encoder;
  ASSERT_TRUE(encoder.Open(kW, kH, kFps, kBitrate, InputCodec::kH264));
  size_t bytes = 0;
  for (int i = 0; i < kFrames; ++i) {
    const uint8_t* src = source.data() + size_t(i) * kW * kH * 3 / 2;
    uint8_t* dst = encoder.input_addr();
    // The source rows are packed at kW bytes and the destination rows are hor_stride apart, so the
    // plane is copied row by row instead of in one block.
    for (int y = 0; y < kH; ++y)
      std::memcpy(dst + size_t(y) * encoder.hor_stride(), src + size_t(y) * kW, kW);
    // Chroma begins after ver_stride rows, not after kH rows; using the visible height would put
    // it into the luma padding whenever the two differ.
    uint8_t* dst_uv = dst + size_t(encoder.hor_stride()) * encoder.ver_stride();
    // NV12 interleaves U and V, so a chroma row is as many bytes wide as a luma row, but there are
    // only half as many rows.
    for (int y = 0; y < kH / 2; ++y) {
      std::memcpy(dst_uv + size_t(y) * encoder.hor_stride(), src + size_t(kW) * kH + size_t(y) * kW,
                  kW);
    }
    std::vector<uint8_t> packet;
    ASSERT_TRUE(encoder.EncodeCurrentFrame(uint64_t(i) * 33, &packet, nullptr));
    bytes += packet.size();
  }
  const double seconds = double(kFrames) / kFps;
  const double bps = double(bytes) * 8 / seconds;
  // Stores the measured rate in gtest's XML report, so drift inside the accepted range can be
  // followed without a failing test.
  RecordProperty("measured_bps", std::to_string(int(bps)));
  EXPECT_GT(bps, kBitrate * 0.75) << bps;
  EXPECT_LT(bps, kBitrate * 1.25) << bps;
}

// One Open call and what must come of it. `keys` lists just the settings that matter to the case;
// settings that are not listed go unchecked.
struct ConfigCase {
  int width;
  int height;
  int fps;
  int bitrate;
  InputCodec codec;
  int hor_stride;
  int ver_stride;
  std::vector<std::pair<const char*, int64_t>> keys;
};

class MppEncoderConfigTest : public MppEncoderTest,
                             public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(MppEncoderConfigTest, AppliesTheConfigurationForSizeRateAndLevel) {
  const ConfigCase& c = GetParam();
  MppEncoder encoder;
  ASSERT_TRUE(encoder.Open(c.width, c.height, c.fps, c.bitrate, c.codec));
  EXPECT_EQ(encoder.hor_stride(), c.hor_stride);
  EXPECT_EQ(encoder.ver_stride(), c.ver_stride);
  // Must follow Open, since it fetches the most recent context, which is taken to be the one this
  // encoder created.
  MppCtx ctx = mpp_test_last_context();
  ASSERT_NE(ctx, nullptr);
  for (const auto& kv : c.keys) {
    // A start value that no case expects, so a lookup that leaves it untouched also fails the
    // comparison.
    int64_t value = -12345;
    EXPECT_EQ(mpp_test_enc_applied(ctx, kv.first, &value), 0) << kv.first;
    EXPECT_EQ(value, kv.second) << kv.first;
  }
  // For H.264 and H.265 mode 1 must be recorded, in line with the test that finds parameter sets
  // at each IDR. MJPEG has no such header, and -1 is expected.
  EXPECT_EQ(mpp_test_enc_header_mode(ctx), c.codec == InputCodec::kMjpeg ? -1 : 1);
}

// Expected numbers follow from the inputs: 1080 rounds up to 1088 and 360 to 368, the next
// multiples of 16; gop is twice the fps, and 0 when fps is 0; bps_max and bps_min are 17/16 and
// 15/16 of the target, 4250000 and 3750000 for 4000000. The 240 and 250 fps cases lie close
// together but expect different levels, which pins a boundary between them.
INSTANTIATE_TEST_SUITE_P(
    Cases, MppEncoderConfigTest,
    ::testing::Values(
        ConfigCase{1280,
                   720,
                   30,
                   2000000,
                   InputCodec::kH264,
                   1280,
                   720,
                   {{"h264:level", 31}, {"rc:gop", 60}, {"prep:hor_stride", 1280}}},
        ConfigCase{1920,
                   1080,
                   30,
                   4000000,
                   InputCodec::kH264,
                   1920,
                   1088,
                   {{"rc:bps_target", 4000000},
                    {"rc:bps_max", 4250000},
                    {"rc:bps_min", 3750000},
                    {"rc:gop", 60},
                    {"h264:level", 42},
                    {"h264:profile", 100},
                    {"h264:cabac_en", 1},
                    {"h264:trans8x8", 1},
                    {"rc:mode", 1},
                    {"rc:qp_min", 10},
                    {"rc:qp_max", 51},
                    {"rc:qp_ip", 2},
                    {"codec:type", 7},
                    {"prep:ver_stride", 1088}}},
        ConfigCase{
            1920,
            1080,
            0,
            4000000,
            InputCodec::kH264,
            1920,
            1088,
            {{"rc:fps_in_num", 0}, {"rc:fps_out_num", 0}, {"rc:gop", 0}, {"h264:level", 31}}},
        ConfigCase{1920, 1080, 100, 4000000, InputCodec::kH264, 1920, 1088, {{"h264:level", 50}}},
        ConfigCase{1920, 1080, 240, 4000000, InputCodec::kH264, 1920, 1088, {{"h264:level", 52}}},
        ConfigCase{1920, 1080, 250, 4000000, InputCodec::kH264, 1920, 1088, {{"h264:level", 62}}},
        ConfigCase{1280,
                   720,
                   30,
                   2000000,
                   InputCodec::kH265,
                   1280,
                   720,
                   {{"h265:level", 30}, {"codec:type", 0x1000004}}},
        ConfigCase{1920, 1080, 30, 2000000, InputCodec::kH265, 1920, 1088, {{"h265:level", 120}}},
        ConfigCase{1920, 1080, 100, 2000000, InputCodec::kH265, 1920, 1088, {{"h265:level", 150}}},
        ConfigCase{1920, 1080, 240, 2000000, InputCodec::kH265, 1920, 1088, {{"h265:level", 153}}},
        ConfigCase{1920, 1080, 250, 2000000, InputCodec::kH265, 1920, 1088, {{"h265:level", 180}}},
        ConfigCase{640,
                   360,
                   30,
                   2000000,
                   InputCodec::kMjpeg,
                   640,
                   368,
                   {{"rc:mode", 2},
                    {"jpeg:q_factor", 80},
                    {"jpeg:qf_max", 90},
                    {"jpeg:qf_min", 70},
                    {"codec:type", 8}}}));

TEST_F(MppEncoderTest, SizesFollowTheAlignmentRules) {
  MppEncoder encoder;
  ASSERT_TRUE(encoder.Open(1280, 720, 30, 2000000, InputCodec::kH264));
  // 1474560 is 1280 * 768 * 3 / 2: the buffer is sized for a height rounded up to a multiple of
  // 64, although the vertical stride for this size is 720. It is thus larger than the 1382400
  // bytes the picture needs.
  EXPECT_EQ(encoder.frame_size(), 1474560u);
  // 14400 is 1280 * 720 / 64.
  EXPECT_EQ(encoder.motion_size(), 14400u);
  struct stat st;
  ASSERT_EQ(fstat(encoder.input_fd(), &st), 0);
  // Whoever maps the descriptor uses frame_size as the length, so the object behind it must be
  // exactly that large.
  EXPECT_EQ(size_t(st.st_size), encoder.frame_size());
}

TEST_F(MppEncoderTest, MjpegHasNoMotionBufferAndNoHeader) {
  // Counts are compared with this baseline rather than with 0, so buffers held elsewhere in the
  // process do not disturb the test.
  const int live = mpp_test_live_buffers();
  MppEncoder encoder;
  ASSERT_TRUE(encoder.Open(320, 240, 30, 2000000, InputCodec::kMjpeg));
  EXPECT_EQ(mpp_test_live_buffers(), live + 2) << "input and packet buffers only";
  // Filled beforehand so that the empty result shows GetHeader clearing the vector, not merely
  // leaving it alone.
  std::vector<uint8_t> header = {1, 2, 3};
  EXPECT_TRUE(encoder.GetHeader(&header));
  EXPECT_TRUE(header.empty());
  // Closed explicitly because the count is checked while the object still exists; the destructor
  // would run too late.
  encoder.Close();
  EXPECT_EQ(mpp_test_live_buffers(), live);
}

TEST_F(MppEncoderTest, InputBufferIsSharedMemoryReachableByDescriptorAndAddress) {
  MppEncoder encoder;
  EXPECT_EQ(encoder.input_fd(), -1);
  EXPECT_EQ(encoder.input_addr(), nullptr);
  ASSERT_TRUE(encoder.Open(320, 240, 30, 1000000, InputCodec::kH264));
  // The mapping goes through a duplicate, so closing `fd` below leaves the encoder's own
  // descriptor open.
  const int fd = dup(encoder.input_fd());
  ASSERT_GE(fd, 0);
  void* mapped = mmap(nullptr, encoder.frame_size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  // The write is checked in both directions, at two different offsets. Both lie inside the 115200
  // bytes of a 320x240 NV12 picture, and a private copy on either side would fail one of the
  // checks.
  encoder.input_addr()[12345] = 0xA5;
  EXPECT_EQ(static_cast<uint8_t*>(mapped)[12345], 0xA5);
  static_cast<uint8_t*>(mapped)[54321] = 0x5A;  // as a 2D engine writing through the descriptor
  EXPECT_EQ(encoder.input_addr()[54321], 0x5A);
  munmap(mapped, encoder.frame_size());
  close(fd);
  encoder.Close();
  EXPECT_EQ(encoder.input_fd(), -1);
  EXPECT_EQ(encoder.input_addr(), nullptr);
  EXPECT_EQ(encoder.hor_stride(), 0);
  std::vector<uint8_t> out;
  // A closed encoder must refuse work by returning false, even though its input address is now
  // null.
  EXPECT_FALSE(encoder.EncodeCurrentFrame(0, &out, nullptr));
  EXPECT_FALSE(encoder.GetHeader(&out));
}

TEST_F(MppEncoderTest, FailedOpenLogsAndLeavesTheConstructedState) {
  struct Case {
    InputCodec codec;
    const char* call;
    const char* text;
    // Open requests its buffers in the order frame, packet, motion, all through mpp_buffer_get.
    // Skipping 0, 1 or 2 calls selects which of them fails, and the expected text names that
    // buffer.
    int skip = 0;  // calls of that name that pass first
  };
  const int live = mpp_test_live_buffers();
  for (const Case& c :
       {Case{InputCodec::kMjpeg, "mpp_buffer_group_get",
             "mpp_buffer_group_get_internal failed: -4"},
        Case{InputCodec::kH265, "mpp_buffer_get", "mpp_buffer_get(frame) failed: -4"},
        Case{InputCodec::kH264, "mpp_buffer_get", "mpp_buffer_get(packet) failed: -4", 1},
        Case{InputCodec::kH265, "mpp_buffer_get", "mpp_buffer_get(motion) failed: -4", 2},
        Case{InputCodec::kH265, "mpp_create", "mpp_create encoder failed: -4"},
        Case{InputCodec::kMjpeg, "mpp_init", "mpp_init encoder failed: -4"},
        Case{InputCodec::kH265, "mpp_enc_cfg_init", "mpp_enc_cfg_init failed: -4"},
        Case{InputCodec::kMjpeg, "control:0x320001", "MPP_ENC_SET_CFG failed: -4"},
        Case{InputCodec::kH265, "control:0x328001", "MPP_ENC_SET_HEADER_MODE failed: -4"}}) {
    // Armed before Open, with a new encoder for each case, so the state examined afterwards comes
    // from this one failed call.
    mpp_test_fail_call_after(c.call, -4, c.skip, 1);
    MppEncoder encoder;
    testing::internal::CaptureStderr();
    const bool ok = encoder.Open(320, 240, 30, 1000000, c.codec);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok) << c.call;
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
    // H.264 is the codec of a freshly constructed encoder. The H.265 and MJPEG cases would
    // therefore reveal a codec that was stored before the failure and not put back.
    EXPECT_EQ(encoder.codec(), InputCodec::kH264) << c.call;
    EXPECT_EQ(encoder.width(), 0);
    EXPECT_EQ(encoder.frame_size(), 0u);
    EXPECT_EQ(encoder.input_fd(), -1);
    // Checked while `encoder` is still alive, so Open itself must have released what it acquired
    // before failing; the destructor cannot hide a leftover.
    EXPECT_EQ(mpp_test_live_buffers(), live) << c.call << " left buffers behind";
    // SetUp and TearDown run once for the whole test, so the loop resets for itself and an armed
    // failure does not spill into the next case.
    mpp_test_reset();
  }
}

TEST_F(MppEncoderTest, EncodeFailuresAreReportedAndTheNextPictureEncodes) {
  MppEncoder encoder;
  ASSERT_TRUE(encoder.Open(320, 240, 30, 1000000, InputCodec::kH264));
  struct Case {
    const char* call;
    const char* text;
  };
  // The three failures hit the same open encoder one after another, with no Close or Open in
  // between. A call that left it unusable would show in the following case or in the final encode.
  for (const Case& c : {Case{"encode_put_frame", "encode_put_frame failed: -1"},
                        Case{"encode_get_packet", "encode_get_packet failed: -1"},
                        Case{"control:0x32000d", "MPP_ENC_GET_HDR_SYNC failed: -1"}}) {
    mpp_test_fail_call(c.call, -1, 1);
    // Starts non-empty so that the check below proves a failed call clears the output and leaves
    // no stale bytes for the caller.
    std::vector<uint8_t> out = {9};
    uint64_t us = 77;
    testing::internal::CaptureStderr();
    // Wrapped in std::string to compare the text; == on two char pointers would compare addresses.
    // The header control is reached through GetHeader, the other two through encoding.
    const bool ok = std::string(c.call) == "control:0x32000d"
                        ? encoder.GetHeader(&out)
                        : encoder.EncodeCurrentFrame(1, &out, &us);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok) << c.call;
    EXPECT_TRUE(out.empty());
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
  }
  std::vector<uint8_t> out;
  EXPECT_TRUE(encoder.EncodeCurrentFrame(2, &out, nullptr));
  EXPECT_FALSE(out.empty());
  // The packet pointer is required, while the timing pointer may be null, as the successful call
  // above shows.
  EXPECT_FALSE(encoder.EncodeCurrentFrame(3, nullptr, nullptr));
  EXPECT_FALSE(encoder.GetHeader(nullptr));
}

TEST_F(MppEncoderTest, ReopensAtAnotherSizeAndCodec) {
  MppEncoder encoder;
  ASSERT_TRUE(encoder.Open(320, 240, 30, 1000000, InputCodec::kH264));
  // Real encoding work before Close, so the second Open has used state to replace and not just a
  // fresh configuration.
  EncodePainted(encoder, 2);
  encoder.Close();
  ASSERT_TRUE(encoder.Open(640, 480, 25, 1000000, InputCodec::kH265));
  EXPECT_EQ(encoder.hor_stride(), 640);
  EXPECT_EQ(encoder.codec(), InputCodec::kH265);
  std::vector<uint8_t> stream;
  ASSERT_TRUE(encoder.GetHeader(&stream));
  // Only packets of the second session are collected, after its own header. The probe must count 3
  // frames, not 5, at the new width, so nothing of the 320x240 H.264 session may show.
  for (const auto& packet : EncodePainted(encoder, 3))
    stream.insert(stream.end(), packet.begin(), packet.end());
  ASSERT_TRUE(WriteBytes(dir_.File("re.hevc"), stream));
  const testing_support::StreamInfo probe =
      testing_support::ProbeVideo(dir_.File("re.hevc"), {"-f", "hevc"});
  EXPECT_EQ(probe.width, 640);
  EXPECT_EQ(probe.frames, 3);
}

}  // namespace
}  // namespace brannik
