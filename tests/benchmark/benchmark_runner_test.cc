// The runner's helpers and phases on the MPP stand-in: timestamps, the synthetic pattern, the
// percentile, encode and decode runs with injected codec faults, and Run's own failures.
#include "benchmark/benchmark_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "benchmark/benchmark_report.h"
#include "platform/mpp/mpp_test_control.h"
#include "tests/support/process.h"

namespace pellam {
namespace {

using testing_support::ReadFile;
using testing_support::TempDir;

// The step is 1000 / fps in whole milliseconds, so 3 fps gives 333 and 30 fps gives 33. Rates of
// zero or less fall back to the 1 fps step, and rates above 1000 are held at 1, because a step of
// 0 would give successive frames the same timestamp.
TEST(BenchmarkRunner, TimestampStepFollowsTheFrameRate) {
  const std::pair<int32_t, uint64_t> cases[] = {{-3, 1000}, {0, 1000}, {1, 1000}, {2, 500},
                                                {3, 333},   {30, 33},  {1000, 1}, {5000, 1}};
  for (const auto& [fps, step] : cases) EXPECT_EQ(TimestampStepMs(fps), step) << fps;
}

TEST(BenchmarkRunner, PercentileTakesTheRoundedNinetyFifthElement) {
  // Holds 0, 1000, 2000 and so on in microseconds, so after sorting, element k is exactly k
  // milliseconds and the expected figures read as indices. The shuffle makes the function do its
  // own sorting, and the fixed seed keeps the order repeatable.
  auto shuffled = [](size_t n) {
    std::vector<uint64_t> v(n);
    std::iota(v.begin(), v.end(), 0);
    for (auto& x : v) x *= 1000;
    std::shuffle(v.begin(), v.end(), std::mt19937(7));
    return v;
  };
  EXPECT_DOUBLE_EQ(PercentileMs({}), 0.0);
  EXPECT_DOUBLE_EQ(PercentileMs({1500}), 1.5);
  EXPECT_DOUBLE_EQ(PercentileMs(shuffled(120)), 113.0);  // round(119 * 0.95) = round(113.05)
  EXPECT_DOUBLE_EQ(PercentileMs(shuffled(200)), 189.0);  // round(189.05)
  EXPECT_DOUBLE_EQ(PercentileMs(shuffled(11)), 10.0);    // round(9.5) rounds away from zero
  EXPECT_DOUBLE_EQ(PercentileMs({3, 1}), 0.003);         // round(0.95): the larger one
}

// Past the bound the samples stay a bounded, uniform reservoir: the count and the sum stay exact
// and the percentile a close estimate; below it everything is exact.
TEST(BenchmarkRunner, TimingSamplesStayBoundedWithExactSumsAndCounts) {
  // The three samples add up to 6000 us: 6 ms / 3 is an average of 2 ms, and 3 frames in 0.006 s
  // are 500 fps. The percentile takes index round(2 * 0.95) = 2 of the sorted values, which is
  // 3000 us.
  TimingSamples exact;
  for (uint64_t v : {1000u, 3000u, 2000u}) exact.Add(v);
  EXPECT_EQ(exact.count(), 3u);
  EXPECT_DOUBLE_EQ(exact.AverageMs(), 2.0);
  EXPECT_DOUBLE_EQ(exact.FramesPerSecond(), 500.0);
  EXPECT_DOUBLE_EQ(exact.PercentileMs(), 3.0);

  TimingSamples many;
  // Three times the bound forces the reservoir to choose which samples to keep, while count and
  // sum must still cover every Add.
  const uint64_t n = 3 * kMaxTimingSamples;
  uint64_t sum = 0;
  for (uint64_t i = 0; i < n; ++i) {
    many.Add(i % 1000);  // 0..999 us, evenly
    sum += i % 1000;
  }
  EXPECT_EQ(many.count(), n);
  EXPECT_EQ(many.sum(), sum);
  // The values are spread evenly over 0..999 us, so the true 95th percentile lies near 949 us. The
  // kept samples only estimate it, hence a tolerance of 5 us instead of an exact comparison.
  EXPECT_NEAR(many.PercentileMs(), 0.949, 0.005);
}

TEST(BenchmarkRunner, TestPatternHasTheDocumentedValues) {
  // 7x5 picture in a 10x6 buffer: padding columns and rows keep the background.
  const int32_t w = 7, h = 5, hs = 10, vs = 6;
  // The prefill 0xEE is neither the luma background 16 nor the chroma background 128, so a padding
  // byte the function forgets to write shows up in the checks below.
  std::vector<uint8_t> frame0(hs * vs * 3 / 2, 0xEE);
  std::vector<uint8_t> frame1(frame0.size(), 0xEE);
  ASSERT_TRUE(FillTestPatternNv12(frame0.data(), w, h, hs, vs, 0));
  ASSERT_TRUE(FillTestPatternNv12(frame1.data(), w, h, hs, vs, 1));
  auto luma = [&](const std::vector<uint8_t>& f, int x, int y) { return f[y * hs + x]; };
  auto chroma = [&](const std::vector<uint8_t>& f, int x, int r) {
    return f[hs * vs + r * hs + x];
  };
  // Luma is (5 * frame + 3 * x + 2 * y) modulo 256. Stepping x, y and the frame number one at a
  // time from zero isolates each factor; the corner (6, 4) then combines them as 8 + 18 = 26.
  EXPECT_EQ(luma(frame0, 0, 0), 0);
  EXPECT_EQ(luma(frame0, 1, 0), 3);
  EXPECT_EQ(luma(frame0, 0, 1), 2);
  EXPECT_EQ(luma(frame0, 6, 4), (2 * 4 + 3 * 6) % 256);
  EXPECT_EQ(luma(frame1, 0, 0), 5);
  EXPECT_EQ(luma(frame0, 7, 0), 16) << "luma padding column";
  EXPECT_EQ(luma(frame0, 0, 5), 16) << "luma padding row";
  // Chroma bytes alternate U and V. U is 96 + (3 * frame + pair) % 64 and V is 160 - (2 * frame +
  // row) % 64, so U changes along a row and V from row to row: byte 2 is the U of pair 1, giving
  // 97, and V in row 1 is 159.
  EXPECT_EQ(chroma(frame0, 0, 0), 96);
  EXPECT_EQ(chroma(frame0, 1, 0), 160);
  EXPECT_EQ(chroma(frame0, 2, 0), 97);
  EXPECT_EQ(chroma(frame0, 1, 1), 159);
  EXPECT_EQ(chroma(frame1, 0, 0), 99);
  EXPECT_EQ(chroma(frame1, 1, 0), 158);
  EXPECT_EQ(chroma(frame0, 7, 0), 160) << "odd width: the last pair's V lies in the padding";
  EXPECT_EQ(chroma(frame0, 8, 0), 128) << "chroma padding";
  EXPECT_EQ(chroma(frame0, 0, 2), 128) << "chroma row past height / 2";
  EXPECT_NE(frame0, frame1);

  // Wrap-around: luma modulo 256, chroma modulo 64, for a late frame.
  std::vector<uint8_t> wide(256 * 2 * 3 / 2);
  ASSERT_TRUE(FillTestPatternNv12(wide.data(), 256, 2, 256, 2, 1000));
  // Here 5000 + 300 = 5300 leaves 180 modulo 256. In the chroma checks, 3070 % 64 = 62 gives U =
  // 158, and 2000 % 64 = 16 gives V = 144.
  EXPECT_EQ(wide[100], (5 * 1000 + 3 * 100) % 256);
  EXPECT_EQ(wide[256 * 2 + 2 * 70], 96 + (3 * 1000 + 70) % 64);
  EXPECT_EQ(wide[256 * 2 + 1], 160 - (2 * 1000) % 64);
}

TEST(BenchmarkRunner, TestPatternRefusesBuffersTooSmallForThePicture) {
  std::vector<uint8_t> buffer(64 * 64 * 3 / 2, 0xAB);
  // The refused inputs are, in order, a null buffer, a horizontal stride below the width, a
  // vertical stride below the height, zero strides and a negative frame number.
  EXPECT_FALSE(FillTestPatternNv12(nullptr, 8, 8, 8, 8, 0));
  EXPECT_FALSE(FillTestPatternNv12(buffer.data(), 16, 8, 8, 8, 0));
  EXPECT_FALSE(FillTestPatternNv12(buffer.data(), 8, 16, 8, 8, 0));
  EXPECT_FALSE(FillTestPatternNv12(buffer.data(), 8, 8, 0, 0, 0));
  EXPECT_FALSE(FillTestPatternNv12(buffer.data(), 8, 8, 8, 8, -1));
  // A refusal has to come before the first write, so the buffer must still hold its fill value
  // after all the failed calls.
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0xAB; }));
  // An odd picture in a buffer without padding stays inside the buffer.
  std::vector<uint8_t> tight(3 * 3 + 3 * 3 / 2 + 1, 0xCD);
  // The 3x3 picture needs 9 luma bytes and one chroma row of two pairs, 4 bytes, so indices 0 to
  // 12 belong to it. The extra byte at index 13 is a guard that must keep its fill value.
  ASSERT_TRUE(FillTestPatternNv12(tight.data(), 3, 3, 3, 3, 0));
  EXPECT_EQ(tight.back(), 0xCD);
}

class RunnerPhases : public ::testing::Test {
 protected:
  void SetUp() override {
    mpp_test_reset();
    config_.codec_warmup = 2;
    config_.codec_frames = 3;
    config_.fps = 30;
  }
  void TearDown() override { mpp_test_reset(); }

  // Depends on 720p being the first entry of the resolution table; the encode test checks the name
  // and width that result from it.
  const ResolutionProfile& p720() const { return ResolutionTable()[0]; }

  BenchmarkConfig config_;
};

TEST_F(RunnerPhases, EncodeMeasuresOnlyTheFramesAfterWarmUp) {
  for (const std::string codec : {"mjpg", "h264", "h265"}) {
    EncodedStream stream;
    const EncodeBenchmarkResult r = RunEncodeBenchmark(config_, p720(), codec, &stream, nullptr);
    ASSERT_TRUE(r.success) << codec << ": " << r.error;
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.codec_name, codec);
    EXPECT_EQ(r.resolution_name, "720p");
    EXPECT_EQ(r.width, 1280);
    EXPECT_EQ(r.h265_bitrate, 4000000);
    EXPECT_EQ(r.measured_frames, 3);
    ASSERT_EQ(stream.packets.size(), 5u) << "warm-up packets are kept in the stream too";
    for (size_t i = 0; i < stream.packets.size(); ++i) {
      // Timestamps advance by the truncated 33 ms step for 30 fps and start at the first warm-up
      // frame, so the measured packets carry 66, 99 and 132.
      EXPECT_EQ(stream.packets[i].pts_ms, i * 33) << codec;
      EXPECT_FALSE(stream.packets[i].bytes.empty()) << codec;
    }
    // Packets 0 and 1 are warm-up, so the byte count covers only indices 2 to 4, although the
    // stream holds all five.
    const uint64_t measured_bytes = stream.packets[2].bytes.size() +
                                    stream.packets[3].bytes.size() + stream.packets[4].bytes.size();
    EXPECT_EQ(r.encoded_bytes, measured_bytes) << codec;
    // Only the H.264 and H.265 streams come with a separate header; for MJPEG it must stay empty.
    EXPECT_EQ(stream.header.empty(), codec == "mjpg") << codec;
    EXPECT_GT(r.pure_encode_fps, 0.0) << codec;
    EXPECT_GT(r.encode_pipeline_fps, 0.0) << codec;
    EXPECT_GT(r.pure_avg_ms, 0.0) << codec;
    EXPECT_GE(r.pure_p95_ms, r.pure_avg_ms * 0.5) << codec;
    // The frame rate and the average must come from the same samples, so one is the reciprocal of
    // the other. The tolerance is relative and only absorbs floating-point rounding.
    EXPECT_NEAR(r.pure_encode_fps, 1000.0 / r.pure_avg_ms, r.pure_encode_fps * 1e-9) << codec;
  }
}

TEST_F(RunnerPhases, EncodeFailuresAreRecordedWithZeroFigures) {
  struct Case {
    const char* call;
    // Number of matching calls that succeed before the injected failure. With 3, frames 0 to 2 are
    // encoded and frame 3 fails. Frame 2 was already a measured one by then, yet the result must
    // still report zero figures.
    int skip;
    std::string error;
  };
  const Case cases[] = {
      {"mpp_init", 0, "MppEncoder::Open failed"},
      {"encode_put_frame", 3, "EncodeCurrentFrame failed at frame 3"},
      {"encode_put_frame", 0, "EncodeCurrentFrame failed at frame 0"},
  };
  for (const Case& c : cases) {
    mpp_test_reset();
    mpp_test_fail_call_after(c.call, MPP_NOK, c.skip, 1);
    EncodedStream stream;
    const EncodeBenchmarkResult r = RunEncodeBenchmark(config_, p720(), "h264", &stream, nullptr);
    EXPECT_FALSE(r.success) << c.error;
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.pure_encode_fps, 0.0);
    EXPECT_EQ(r.encode_pipeline_fps, 0.0);
    EXPECT_EQ(r.pure_avg_ms, 0.0);
    EXPECT_EQ(r.pure_p95_ms, 0.0);
    EXPECT_EQ(r.measured_frames, 0);
  }
}

// Encodes the input for the decode tests. It uses EXPECT because the ASSERT macros return without
// a value and so cannot be used in a function that returns a stream. Faults meant for the decoder
// must be armed after this call, or the encoder may meet them first.
EncodedStream MjpegStream(const BenchmarkConfig& config, const ResolutionProfile& resolution) {
  EncodedStream stream;
  const EncodeBenchmarkResult r = RunEncodeBenchmark(config, resolution, "mjpg", &stream, nullptr);
  EXPECT_TRUE(r.success) << r.error;
  return stream;
}

TEST_F(RunnerPhases, DecodeMeasuresEveryPictureAfterWarmUp) {
  const EncodedStream stream = MjpegStream(config_, p720());
  const DecodeBenchmarkResult r = RunDecodeBenchmark(config_, p720(), true, stream, nullptr);
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_FALSE(r.partial);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.codec_name, "mjpg");
  // Five packets give five pictures, and the two warm-up pictures are left out of both the actual
  // and the expected count.
  EXPECT_EQ(r.decoded_frames, 3);
  EXPECT_EQ(r.expected_decoded_frames, 3);
  EXPECT_GT(r.pure_decode_fps, 0.0);
  EXPECT_GT(r.decode_pipeline_fps, 0.0);
  EXPECT_GT(r.pure_avg_ms, 0.0);
  EXPECT_GT(r.pure_p95_ms, 0.0);
}

// Long runs keep only the first packets; the decode run still decodes as many pictures as were
// encoded, cycling through them, with the same figures.
TEST_F(RunnerPhases, LongRunsKeepABoundedStreamAndDecodeEveryPicture) {
  config_.codec_warmup = 2;
  // Together with the two warm-up frames this encodes kMaxKeptPackets + 42 pictures, so 42 packets
  // are counted but not kept.
  config_.codec_frames = static_cast<int32_t>(kMaxKeptPackets) + 40;
  EncodedStream stream;
  const EncodeBenchmarkResult encoded =
      RunEncodeBenchmark(config_, p720(), "mjpg", &stream, nullptr);
  ASSERT_TRUE(encoded.success) << encoded.error;
  EXPECT_EQ(stream.packets.size(), kMaxKeptPackets);
  EXPECT_TRUE(stream.cut);
  EXPECT_EQ(stream.encoded_count, kMaxKeptPackets + 42);
  const DecodeBenchmarkResult decoded = RunDecodeBenchmark(config_, p720(), true, stream, nullptr);
  EXPECT_TRUE(decoded.success) << decoded.error;
  EXPECT_FALSE(decoded.partial) << decoded.error;
  // The decode run has to reuse packets from the kept part to reach the full count. After the
  // warm-up, that leaves exactly codec_frames measured pictures.
  EXPECT_EQ(decoded.decoded_frames, config_.codec_frames);
}

TEST_F(RunnerPhases, FewerPicturesThanExpectedGiveAPartialSuccess) {
  EncodedStream stream = MjpegStream(config_, p720());
  // Only the packet list shrinks; the other fields of the stream stay as the encoder left them.
  // Four packets minus two warm-up pictures leave 2 measured against 3 expected.
  stream.packets.pop_back();  // the stream ends one picture early
  const DecodeBenchmarkResult r = RunDecodeBenchmark(config_, p720(), true, stream, nullptr);
  EXPECT_TRUE(r.success) << r.error;
  EXPECT_TRUE(r.partial);
  EXPECT_EQ(r.decoded_frames, 2);
  EXPECT_EQ(r.expected_decoded_frames, 3);
  EXPECT_EQ(r.error, "Decoded measured frame count mismatch, expected=3 actual=2");
  EXPECT_GT(r.pure_decode_fps, 0.0);
  EXPECT_GT(r.decode_pipeline_fps, 0.0);
}

TEST_F(RunnerPhases, DecodeFailuresAreRecorded) {
  const EncodedStream stream = MjpegStream(config_, p720());
  struct Case {
    bool mjpeg_ok;
    bool empty_stream;
    const char* fail_call;  // injected into the decoder, or null
    int skip;
    std::string error;
    int32_t expected;
  };
  // The expected count stays 0 when the run is refused before decoding starts, and is 3 from the
  // opening of the decoder onwards. In the last row three dequeue calls succeed, and the fourth
  // already belongs to packet 1.
  const Case cases[] = {
      {false, false, nullptr, 0, "Skipped because MJPG encode benchmark failed", 0},
      {true, true, nullptr, 0, "No encoded packets available for decode benchmark", 0},
      {true, false, "mpp_init", 0, "MppDecoder::Open failed", 3},
      {true, false, "enqueue", 0, "Decode failed at packet 0", 3},
      {true, false, "poll", 0, "Decode failed at packet 0", 3},
      {true, false, "dequeue", 3, "Decode failed at packet 1", 3},
  };
  for (const Case& c : cases) {
    mpp_test_reset();
    if (c.fail_call != nullptr) mpp_test_fail_call_after(c.fail_call, MPP_NOK, c.skip, 1);
    const DecodeBenchmarkResult r = RunDecodeBenchmark(
        config_, p720(), c.mjpeg_ok, c.empty_stream ? EncodedStream{} : stream, nullptr);
    EXPECT_FALSE(r.success) << c.error;
    // A codec error halfway is a plain failure with no pictures reported. Partial is kept for runs
    // that reach the end of the stream with too few pictures.
    EXPECT_FALSE(r.partial) << c.error;
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.expected_decoded_frames, c.expected) << c.error;
    EXPECT_EQ(r.decoded_frames, 0) << c.error;
    EXPECT_EQ(r.pure_decode_fps, 0.0) << c.error;
  }
  mpp_test_reset();
  mpp_test_next_frames_flagged(1, 1, 0);  // a damaged picture is dropped and decoding goes on
  const DecodeBenchmarkResult damaged = RunDecodeBenchmark(config_, p720(), true, stream, nullptr);
  // Five packets now give four pictures; two of them serve as warm-up, which leaves 2.
  EXPECT_EQ(damaged.error, "Decoded measured frame count mismatch, expected=3 actual=2");
  EXPECT_EQ(damaged.decoded_frames, 2);

  // Only warm-up pictures: nothing measured is a failure, not a partial success.
  EncodedStream warmup_only = stream;
  // Both remaining packets are used up by the warm-up, so no sample exists from which a figure
  // could be worked out.
  warmup_only.packets.resize(2);
  const DecodeBenchmarkResult none =
      RunDecodeBenchmark(config_, p720(), true, warmup_only, nullptr);
  EXPECT_FALSE(none.success);
  EXPECT_FALSE(none.partial);
  EXPECT_EQ(none.expected_decoded_frames, 3);
  EXPECT_EQ(none.error, "No measured decoded frames were collected");
}

TEST(BenchmarkRunnerRun, RefusesWhatItCannotRun) {
  TempDir dir;
  EXPECT_FALSE(BenchmarkRunner(BenchmarkConfig{}).Run(nullptr));
  // A named runner is needed here, since the temporary above is gone before its error text could
  // be read.
  BenchmarkRunner null_report{BenchmarkConfig{}};
  null_report.Run(nullptr);
  EXPECT_EQ(null_report.error(), "BenchmarkReport pointer is null");

  // A regular file in the middle of a path stops directories from being created below it, so the
  // first row fails whatever the user's permissions are.
  ASSERT_TRUE(WriteTextFile(dir.File("file"), "x"));
  struct Case {
    std::string output_dir;
    std::vector<std::string> resolutions;
    std::vector<std::string> models;
    std::string error;
  };
  // The last row names a valid resolution so that the run gets as far as the model list and is
  // refused there.
  const Case cases[] = {
      {dir.File("file/out"), {}, {}, "Failed to create output directory: " + dir.File("file/out")},
      {dir.File("a"), {"1440p"}, {}, "No valid resolutions selected"},
      {dir.File("b"), {"720p"}, {"yolov9"}, "No valid models selected"},
  };
  for (const Case& c : cases) {
    BenchmarkConfig config;
    config.output_dir = c.output_dir;
    config.resolutions = c.resolutions;
    config.models = c.models;
    BenchmarkRunner runner(config);
    BenchmarkReport report;
    // A leftover from an earlier run must not survive in the report, even when Run fails before
    // any phase has started.
    report.notices = {"left over"};
    EXPECT_FALSE(runner.Run(&report));
    EXPECT_EQ(runner.error(), c.error);
    EXPECT_TRUE(report.notices.empty()) << "the report is emptied first";
    EXPECT_TRUE(report.encode_results.empty());
  }
}

// Smallest run that still goes through all phases. The model directory does not exist, so
// inference ends with a recorded error and needs no model file.
BenchmarkConfig SmallRun(const std::string& output_dir) {
  BenchmarkConfig config;
  config.output_dir = output_dir;
  config.resolutions = {"720p"};
  config.models = {"yolov8n"};
  config.model_dir = output_dir + "/no-models-here";
  config.codec_warmup = 1;
  config.codec_frames = 2;
  config.infer_warmup = 0;
  config.infer_frames = 1;
  return config;
}

TEST(BenchmarkRunnerRun, FailedMjpegEncodeSkipsItsDecodeButNotTheOtherCodecs) {
  TempDir dir;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  // The output directory is given as the relative path "out", so the working directory decides
  // where it lands. Moving to an empty directory also keeps a model from being found relative to
  // it.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);  // no model/ here
  mpp_test_reset();
  // The fault fires once. MJPEG is encoded first and uses it up, so the two codecs after it must
  // succeed.
  mpp_test_fail_call("encode_put_frame", MPP_NOK, 1);  // MJPEG's first picture
  BenchmarkRunner runner(SmallRun("out"));
  BenchmarkReport report;
  const bool ok = runner.Run(&report);
  // Faults and working directory are put back before the result is checked, because a failing
  // ASSERT leaves the test at once and later tests would inherit both.
  mpp_test_reset();
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(ok) << runner.error();
  EXPECT_EQ(runner.error(), "");
  EXPECT_EQ(runner.config().output_dir, dir.path() + "/out") << "made absolute";

  ASSERT_EQ(report.encode_results.size(), 3u);
  EXPECT_EQ(report.encode_results[0].codec_name, "mjpg");
  EXPECT_EQ(report.encode_results[0].error, "EncodeCurrentFrame failed at frame 0");
  EXPECT_TRUE(report.encode_results[1].success) << report.encode_results[1].error;
  EXPECT_TRUE(report.encode_results[2].success) << report.encode_results[2].error;
  // Only MJPEG is decoded, so three encode results go with a single decode result. It is present
  // even though the phase was skipped, with the reason as its error.
  ASSERT_EQ(report.decode_results.size(), 1u);
  EXPECT_EQ(report.decode_results[0].error, "Skipped because MJPG encode benchmark failed");
  ASSERT_EQ(report.inference_results.size(), 1u);
  EXPECT_EQ(report.inference_results[0].error, "Model file not found");
  EXPECT_EQ(report.inference_results[0].model_path, "");
  EXPECT_EQ(report.notices, BenchmarkNotices());
  ASSERT_EQ(report.notices.size(), 5u);

  EXPECT_EQ(report.markdown_path, dir.path() + "/out/benchmark_summary.md");
  EXPECT_EQ(report.video_csv_path, dir.path() + "/out/video_codec_benchmark.csv");
  EXPECT_EQ(report.inference_csv_path, dir.path() + "/out/yolov8_inference_benchmark.csv");
  EXPECT_EQ(report.chart_path, dir.path() + "/out/benchmark_summary.svg");
  // Building the text again from the returned report must give the same bytes as the file, so the
  // report has to hold everything that was written.
  EXPECT_EQ(ReadFile(report.video_csv_path), BuildVideoCsv(report));
  EXPECT_EQ(ReadFile(report.inference_csv_path), BuildInferenceCsv(report));
  const std::string md = ReadFile(report.markdown_path);
  EXPECT_NE(md.find("- encode/720p/mjpg: EncodeCurrentFrame failed at frame 0\n"),
            std::string::npos);
  EXPECT_NE(md.find("- infer/yolov8n: Model file not found\n"), std::string::npos);
  EXPECT_NE(ReadFile(report.chart_path).find("</svg>"), std::string::npos);
}

TEST(BenchmarkRunnerRun, UnwritableReportFailsTheRunAndKeepsEarlierFiles) {
  struct Case {
    std::string blocked;  // made a directory so that the file cannot be written
    std::string error;
    std::vector<std::string> written;
  };
  // The rows follow the order in which the reports are written: markdown, video CSV, inference
  // CSV. Each row lists the files finished before the blocked one.
  const Case cases[] = {
      {"benchmark_summary.md", "Failed to write markdown report", {}},
      {"video_codec_benchmark.csv", "Failed to write video csv report", {"benchmark_summary.md"}},
      {"yolov8_inference_benchmark.csv",
       "Failed to write inference csv report",
       {"benchmark_summary.md", "video_codec_benchmark.csv"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // A directory with the report's name makes opening it for writing fail even for root, which
    // removing write permission would not do.
    ASSERT_TRUE(EnsureDirectoryExists(dir.File(c.blocked)));
    BenchmarkRunner runner(SmallRun(dir.path()));
    BenchmarkReport report;
    EXPECT_FALSE(runner.Run(&report));
    EXPECT_EQ(runner.error(), c.error);
    for (const std::string& name : c.written) {
      EXPECT_FALSE(ReadFile(dir.File(name)).empty()) << name << " stays on disk";
    }
  }
}

}  // namespace
}  // namespace pellam
