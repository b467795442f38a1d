/*
 * Times synthetic video through the MPP encoder and decoder, collects the figures in one report
 * and writes that report to disk as four files. Run is the driver: it takes the steps one after
 * another, appends each step's result to the report and looks for a stop request between steps.
 * The MJPEG packets kept by RunEncodeBenchmark are the input of RunDecodeBenchmark, so that encode
 * has to come first for each resolution. Both phases put durations into TimingSamples, which turns
 * them into averages, rates and percentiles. Warm-up frames go through the codecs but stay out of
 * the timings.
 */
#include "benchmark/benchmark_runner.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <utility>

#include "benchmark/benchmark_chart.h"
#include "benchmark/benchmark_report.h"
#include "benchmark/progress_line.h"
#include "codec/mpp_decoder.h"
#include "codec/mpp_encoder.h"
#include "common/clock.h"
#include "common/logger.h"
#include "common/stop_request.h"

namespace pellam {
namespace {

using velkor::Logger;
using velkor::LogMessage;

constexpr char kTag[] = "BENCH";

// Readings of velkor::MonotonicUs.
uint64_t MicrosecondsBetween(int64_t from_us, int64_t to_us) {
  // A reading that does not advance gives 0; subtracting in unsigned arithmetic would wrap to a
  // huge duration.
  return to_us > from_us ? static_cast<uint64_t>(to_us - from_us) : 0;
}

double SecondsBetween(int64_t from_us, int64_t to_us) {
  return static_cast<double>(to_us - from_us) / 1e6;
}

// A name other than "mjpg" or "h265" means H.264 here and in BitrateOf, so codec and bitrate stay
// matched. Keep the two in step when adding a codec.
brannik::InputCodec EncoderCodecOf(const std::string& codec) {
  if (codec == "mjpg") return brannik::InputCodec::kMjpeg;
  if (codec == "h265") return brannik::InputCodec::kH265;
  return brannik::InputCodec::kH264;
}

int32_t BitrateOf(const ResolutionProfile& resolution, const std::string& codec) {
  if (codec == "mjpg") return resolution.mjpeg_bitrate;
  if (codec == "h265") return resolution.h265_bitrate;
  return resolution.h264_bitrate;
}

// The progress line is wiped before the message so that the two do not share a terminal row. The
// text must bring its own line feed.
void Log(ProgressLine* progress, const std::string& text) {
  if (progress != nullptr && Logger::Instance().verbose()) progress->Clear();
  LogMessage(Logger::kInfo, kTag) << text;
}

// The resolution columns that encode and decode results share.
template <typename Result>
void FillResolution(const ResolutionProfile& resolution, Result* result) {
  // The two result structs have no common base; this works because these six fields have the same
  // names in both.
  result->resolution_name = resolution.name;
  result->width = resolution.width;
  result->height = resolution.height;
  result->mjpeg_bitrate = resolution.mjpeg_bitrate;
  result->h264_bitrate = resolution.h264_bitrate;
  result->h265_bitrate = resolution.h265_bitrate;
}

// The returned word completes the "stopped by ..." text that Run builds, so the default has to
// read well there too.
const char* SignalName(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a stop request";
  }
}

}  // namespace

uint64_t TimestampStepMs(int32_t fps) {
  // This also keeps 0 and negative rates away from the division below. At 30 fps the step is 33
  // ms; at 2000 fps the division gives 0, which is raised to 1 so that timestamps still increase.
  if (fps < 2) return 1000;
  return std::max<uint64_t>(1, static_cast<uint64_t>(1000 / fps));
}

bool FillTestPatternNv12(uint8_t* buffer, int32_t width, int32_t height, int32_t hor_stride,
                         int32_t ver_stride, int64_t index) {
  if (buffer == nullptr || index < 0 || width < 0 || height < 0 || hor_stride < width ||
      ver_stride < height || hor_stride <= 0 || ver_stride <= 0) {
    return false;
  }
  const size_t luma_size = static_cast<size_t>(hor_stride) * static_cast<size_t>(ver_stride);
  // The background covers the full stride area, so the padding right of and below the picture has
  // defined content as well.
  std::memset(buffer, 16, luma_size);
  std::memset(buffer + luma_size, 128, luma_size / 2);
  // The index only shifts the pattern. Luma steps by 3 per column and 2 per row modulo 256,
  // which 8-bit arithmetic does by itself; chroma counts modulo 64.
  const uint8_t luma_shift = static_cast<uint8_t>(5 * (index % 256));
  // The index is reduced before it is multiplied, so a large index cannot overflow. For index 60
  // the shift is 300 modulo 256 = 44, and row 10 then starts at 64.
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = buffer + static_cast<size_t>(y) * static_cast<size_t>(hor_stride);
    uint8_t value = static_cast<uint8_t>(luma_shift + 2 * y);
    for (int32_t x = 0; x < width; ++x, value = static_cast<uint8_t>(value + 3)) row[x] = value;
  }
  // U rises by one per pixel pair along a row and stays within 96 to 159. V is constant along a
  // row, falls by one per row and stays within 97 to 160.
  const int32_t u_shift = static_cast<int32_t>((3 * (index % 64)) % 64);
  const int32_t v_shift = static_cast<int32_t>((2 * (index % 64)) % 64);
  uint8_t* chroma = buffer + luma_size;
  for (int32_t r = 0; r < height / 2; ++r) {
    uint8_t* row = chroma + static_cast<size_t>(r) * static_cast<size_t>(hor_stride);
    const uint8_t v = static_cast<uint8_t>(160 - (v_shift + r) % 64);
    int32_t u = u_shift;
    // For an odd width the last pair's second byte lies in the row padding; a row without
    // padding has no room for it, so that byte is left out.
    for (int32_t x = 0; x < width; x += 2, u = (u + 1) & 63) {
      row[x] = static_cast<uint8_t>(96 + u);
      if (x + 1 < hor_stride) row[x + 1] = v;
    }
  }
  return true;
}

double PercentileMs(std::vector<uint64_t> values_us) {
  if (values_us.empty()) return 0.0;
  std::sort(values_us.begin(), values_us.end());
  // With 10 values, 9 * 0.95 = 8.55 rounds to index 9, the largest; with 100 values, 94.05 gives
  // index 94. The min below keeps the index inside the list.
  const double position = std::round(static_cast<double>(values_us.size() - 1) * 0.95);
  const size_t index = std::min(values_us.size() - 1, static_cast<size_t>(position));
  return static_cast<double>(values_us[index]) / 1000.0;
}

void TimingSamples::Add(uint64_t us) {
  // Count and sum are updated before the early return, which is what keeps them exact once values
  // are no longer all kept.
  ++count_;
  sum_ += us;
  if (kept_.size() < kMaxTimingSamples) {
    kept_.push_back(us);
    return;
  }
  // Reservoir sampling: the count_-th value replaces a kept one with probability kept/count_.
  random_ = random_ * 6364136223846793005ull + 1442695040888963407ull;
  // The low bits of such a generator repeat after short periods, so 11 of them are dropped. count_
  // already includes this value, so the slot lies between 0 and count_ - 1; a slot beyond the kept
  // values discards the new one.
  const uint64_t slot = (random_ >> 11) % count_;
  if (slot < kept_.size()) kept_[slot] = us;
}

double TimingSamples::AverageMs() const {
  return count_ == 0 ? 0.0 : static_cast<double>(sum_) / 1000.0 / static_cast<double>(count_);
}

double TimingSamples::FramesPerSecond() const {
  // This is the rate over the summed durations only; time between samples does not count. Three
  // samples of 2000 us each give 3000000 / 6000 = 500.
  return sum_ == 0 ? 0.0 : static_cast<double>(count_) * 1000000.0 / static_cast<double>(sum_);
}

// The qualified name is needed because the member hides the free function. That function sorts its
// own copy, so kept_ is not reordered.
double TimingSamples::PercentileMs() const { return pellam::PercentileMs(kept_); }

const std::vector<std::string>& BenchmarkNotices() {
  static const std::vector<std::string> kNotices = {
      "Pure encode metrics include only MPP submit/wait calls; NV12 generation and "
      "encoded-packet copying are excluded.",
      "Encode pipeline FPS retains the full benchmark loop and includes NV12 generation plus "
      "packet copying.",
      "Pure decode metrics start after the compressed packet has been allocated and copied, and "
      "end when MPP returns the output frame.",
      "Decode pipeline FPS includes compressed-packet preparation and MPP task recycling.",
      "Inference benchmark uses 640x640 synthetic NV12 frames and measures full Infer call "
      "latency.",
  };
  return kNotices;
}

EncodeBenchmarkResult RunEncodeBenchmark(const BenchmarkConfig& config,
                                         const ResolutionProfile& resolution,
                                         const std::string& codec, EncodedStream* stream,
                                         ProgressLine* progress) {
  Log(progress, "[encode] start " + resolution.name + " codec=" + codec + "\n");
  EncodeBenchmarkResult result;
  FillResolution(resolution, &result);
  result.codec_name = codec;
  // The caller's stream is reset first, so after a failure it holds only packets of this run.
  stream->packets.clear();
  stream->header.clear();
  stream->encoded_count = 0;
  stream->cut = false;
  size_t kept_bytes = 0;

  const int64_t warmup = config.codec_warmup;
  const int64_t total = warmup + config.codec_frames;
  const uint64_t step = TimestampStepMs(config.fps);
  TimingSamples pure_us;
  int64_t window_start = 0;
  int64_t window_end = 0;
  bool failed = false;
  {
    brannik::MppEncoder encoder;
    if (!encoder.Open(resolution.width, resolution.height, config.fps, BitrateOf(resolution, codec),
                      EncoderCodecOf(codec))) {
      result.error = "MppEncoder::Open failed";
      failed = true;
    } else {
      encoder.GetHeader(&stream->header);
      stream->packets.reserve(static_cast<size_t>(std::min<int64_t>(total, kMaxKeptPackets)));
      const std::string item = resolution.name + " " + codec;
      for (int64_t i = 0; i < total; ++i) {
        if (progress != nullptr) progress->Update("[encode]", item, i, total);
        uint8_t* input = encoder.input_addr();
        if (input != nullptr && resolution.width > 0 && resolution.height > 0 &&
            encoder.hor_stride() > 0 && encoder.ver_stride() > 0) {
          FillTestPatternNv12(input, resolution.width, resolution.height, encoder.hor_stride(),
                              encoder.ver_stride(), i);
        }
        // Timestamps follow from the frame number: at 30 fps frame 3 gets 99 ms.
        // RunDecodeBenchmark uses the same formula for packets beyond the kept ones.
        const uint64_t pts = static_cast<uint64_t>(i) * step;
        // Read after the picture is painted, so a frame's own painting lies before its t0.
        const int64_t t0 = velkor::MonotonicUs();
        EncodedPacket packet;
        packet.pts_ms = pts;
        uint64_t encode_us = 0;
        if (!encoder.EncodeCurrentFrame(pts, &packet.bytes, &encode_us)) {
          result.error = "EncodeCurrentFrame failed at frame " + std::to_string(i);
          failed = true;
          break;
        }
        const int64_t t1 = velkor::MonotonicUs();
        // The size is taken here because the move below empties the packet, and the byte total
        // still needs it.
        const size_t packet_size = packet.bytes.size();
        ++stream->encoded_count;
        // Once cut is set no later packet is kept, even a small one that would fit. The kept
        // packets are therefore an unbroken run from the first frame.
        if (!stream->cut && stream->packets.size() < kMaxKeptPackets &&
            kept_bytes + packet_size <= kMaxKeptPacketBytes) {
          kept_bytes += packet_size;
          stream->packets.push_back(std::move(packet));
        } else {
          stream->cut = true;
        }
        // The pipeline window runs from t0 of the first measured frame to t1 of the last. With 10
        // warm-up and 100 measured frames it opens at frame 10 and closes at frame 109, and
        // includes the painting and packet keeping between them.
        if (i == warmup) window_start = t0;
        if (i >= warmup) {
          pure_us.Add(encode_us);
          result.encoded_bytes += packet_size;
          window_end = t1;
        }
      }
    }
  }  // the encoder is destroyed after each codec run

  if (!failed) {
    result.success = true;
    result.measured_frames = config.codec_frames;
    result.pure_avg_ms = pure_us.AverageMs();
    result.pure_p95_ms = pure_us.PercentileMs();
    result.pure_encode_fps = pure_us.FramesPerSecond();
    const double span = SecondsBetween(window_start, window_end);
    // 100 frames over 2 seconds give 50. The test avoids a division by zero when the clock
    // readings do not differ.
    result.encode_pipeline_fps = span > 0.0 ? config.codec_frames / span : 0.0;
  } else {
    // A failed run's figures stay 0; its bytes are those of the measured packets before it.
    if (result.error.empty()) result.error = "Unknown encode error";
  }
  return result;
}

DecodeBenchmarkResult RunDecodeBenchmark(const BenchmarkConfig& config,
                                         const ResolutionProfile& resolution, bool mjpeg_encode_ok,
                                         const EncodedStream& stream, ProgressLine* progress) {
  DecodeBenchmarkResult result;
  FillResolution(resolution, &result);
  result.codec_name = "mjpg";

  const int64_t warmup = config.codec_warmup;
  const int64_t measured = config.codec_frames;
  // The exits below go through here, so an unsuccessful result never leaves without an error text.
  auto finish = [&result]() {
    if (!result.success && result.error.empty()) result.error = "Unknown decode error";
    return result;
  };
  if (!mjpeg_encode_ok) {
    result.error = "Skipped because MJPG encode benchmark failed";
    return finish();
  }
  if (stream.packets.empty()) {
    result.error = "No encoded packets available for decode benchmark";
    return finish();
  }
  // Set only after both skip checks, since 0 means that decoding was not attempted. A failed Open
  // still reports the expected count.
  result.expected_decoded_frames = config.codec_frames;

  TimingSamples pure_us;
  TimingSamples pipeline_us;
  int64_t decoded = 0;
  // Declared after the samples and the counter that its callback refers to, so it is destroyed
  // before them.
  brannik::MppDecoder decoder;
  const bool opened = decoder.Open(brannik::InputCodec::kMjpeg, config.fps, resolution.width,
                                   resolution.height, [&](const brannik::DecodedFrame& frame) {
                                     ++decoded;
                                     // Warm-up is counted here in pictures delivered, not packets
                                     // sent. With 10 warm-up and 100 measured frames, pictures 11
                                     // to 110 are sampled, so there are never more samples than
                                     // measured frames.
                                     if (decoded > warmup && decoded <= warmup + measured) {
                                       pure_us.Add(frame.decode_total_us);
                                     }
                                   });
  if (!opened) {
    result.error = "MppDecoder::Open failed";
    return finish();
  }
  if (!stream.header.empty() &&
      !decoder.Decode(stream.header.data(), stream.header.size(), false, 0)) {
    result.error = "Header decode failed";
    decoder.Close();
    return finish();
  }
  // A cut stream is decoded as long as it was, cycling through the kept packets.
  const size_t kept = stream.packets.size();
  const size_t count = stream.cut ? static_cast<size_t>(stream.encoded_count) : kept;
  const uint64_t step = TimestampStepMs(config.fps);
  const std::string item = resolution.name + " mjpg";
  for (size_t i = 0; i < count; ++i) {
    if (progress != nullptr) {
      progress->Update("[decode]", item, static_cast<int64_t>(i), static_cast<int64_t>(count));
    }
    const EncodedPacket& packet = stream.packets[i % kept];
    // With 300 kept of 1000 packets, packet 650 reuses the bytes of number 50. Its old timestamp
    // would jump back, so a new one is computed: 650 * 33 = 21450 ms at 30 fps.
    const uint64_t pts = i < kept ? packet.pts_ms : static_cast<uint64_t>(i) * step;
    const int64_t t0 = velkor::MonotonicUs();
    if (!decoder.Decode(packet.bytes.data(), packet.bytes.size(), i + 1 == count, pts)) {
      result.error = "Decode failed at packet " + std::to_string(i);
      decoder.Close();
      return finish();
    }
    const int64_t t1 = velkor::MonotonicUs();
    // Here warm-up is counted in packets, and only the time inside Decode is summed. Unlike the
    // encode pipeline figure, the loop's own work between calls is left out.
    if (static_cast<int64_t>(i) >= warmup) pipeline_us.Add(MicrosecondsBetween(t0, t1));
  }
  decoder.Close();

  const int64_t collected = static_cast<int64_t>(pure_us.count());
  // Decode calls that all succeed can still yield no picture past the warm-up; that counts as a
  // failure, not as a rate of 0.
  if (collected == 0) {
    result.error = "No measured decoded frames were collected";
    return finish();
  }
  result.success = true;
  result.decoded_frames = static_cast<int32_t>(collected);
  result.partial = collected != measured;
  // A partial run is a success that also carries an error text, so callers must test success and
  // not whether error is empty.
  if (result.partial) {
    result.error = "Decoded measured frame count mismatch, expected=" + std::to_string(measured) +
                   " actual=" + std::to_string(collected);
  }
  result.pure_avg_ms = pure_us.AverageMs();
  result.pure_p95_ms = pure_us.PercentileMs();
  result.pure_decode_fps = pure_us.FramesPerSecond();
  result.decode_pipeline_fps = pipeline_us.FramesPerSecond();
  return finish();
}

BenchmarkRunner::BenchmarkRunner(BenchmarkConfig config) : config_(std::move(config)) {
  config_.output_dir = ResolveOutputDirectory(config_.output_dir);
}

bool BenchmarkRunner::Run(BenchmarkReport* report) {
  if (report == nullptr) {
    error_ = "BenchmarkReport pointer is null";
    return false;
  }
  *report = BenchmarkReport{};
  // Refers into config_, which must therefore stay unchanged while Run is working.
  const std::string& dir = config_.output_dir;
  if (!EnsureDirectoryExists(dir)) {
    error_ = "Failed to create output directory: " + dir;
    return false;
  }
  const std::vector<ResolutionProfile> resolutions = SelectResolutions(config_);
  if (resolutions.empty()) {
    error_ = "No valid resolutions selected";
    return false;
  }
  const std::vector<InferenceModelProfile> models = SelectModels(config_);
  if (models.empty()) {
    error_ = "No valid models selected";
    return false;
  }

  ProgressLine progress(stderr, ProgressLine::StderrIsTerminal());
  Log(&progress, "Benchmark output dir: " + dir + "\n");
  // A step is one codec run, one decode run or one model. A stop request is honoured between
  // steps, so that every figure in the reports comes from a whole step.
  const size_t total_steps = resolutions.size() * (VideoCodecs().size() + 1) + models.size();
  size_t steps_done = 0;
  // Besides answering, this records the reason in cut_short, which the loops below use as their
  // stop flag.
  auto stop_here = [&]() {
    if (!velkor::StopRequested()) return false;
    report->cut_short = std::string("stopped by ") + SignalName(velkor::StopSignal()) + " after " +
                        std::to_string(steps_done) + " of " + std::to_string(total_steps) +
                        " steps";
    return true;
  };
  for (const ResolutionProfile& resolution : resolutions) {
    if (stop_here()) break;
    Log(&progress, "[video] start " + resolution.name + " (" + std::to_string(resolution.width) +
                       "x" + std::to_string(resolution.height) + ")\n");
    EncodedStream mjpeg_stream;  // kept until this resolution's decode benchmark ends
    bool mjpeg_ok = false;
    for (const VideoCodecProfile& codec : VideoCodecs()) {
      // This leaves only the codec loop; the check after that loop sees cut_short and ends the
      // resolution loop too.
      if (stop_here()) break;
      const bool is_mjpeg = codec.name == "mjpg";
      EncodedStream other_stream;
      report->encode_results.push_back(RunEncodeBenchmark(
          config_, resolution, codec.name, is_mjpeg ? &mjpeg_stream : &other_stream, &progress));
      if (is_mjpeg) mjpeg_ok = report->encode_results.back().success;
      ++steps_done;
    }
    // cut_short is tested first so that a reason already recorded is not written again.
    if (!report->cut_short.empty() || stop_here()) break;
    report->decode_results.push_back(
        RunDecodeBenchmark(config_, resolution, mjpeg_ok, mjpeg_stream, &progress));
    ++steps_done;
  }
  for (const InferenceModelProfile& model : models) {
    if (!report->cut_short.empty() || stop_here()) break;
    Log(&progress, "[infer] start " + model.name + "\n");
    report->inference_results.push_back(RunInferenceBenchmark(config_, model, &progress));
    ++steps_done;
  }
  progress.Clear();
  // Set before the documents are built, because they are made from the report as it stands at that
  // point.
  report->notices = BenchmarkNotices();

  const std::string markdown = BuildMarkdownReport(config_, *report);
  const std::string video_csv = BuildVideoCsv(*report);
  const std::string inference_csv = BuildInferenceCsv(*report);
  report->markdown_path = JoinPath(dir, "benchmark_summary.md");
  report->video_csv_path = JoinPath(dir, "video_codec_benchmark.csv");
  report->inference_csv_path = JoinPath(dir, "yolov8_inference_benchmark.csv");
  // The first failed write ends Run; files written before it stay on disk and later ones are not
  // attempted.
  if (!WriteTextFile(report->markdown_path, markdown)) {
    error_ = "Failed to write markdown report";
    return false;
  }
  if (!WriteTextFile(report->video_csv_path, video_csv)) {
    error_ = "Failed to write video csv report";
    return false;
  }
  if (!WriteTextFile(report->inference_csv_path, inference_csv)) {
    error_ = "Failed to write inference csv report";
    return false;
  }
  report->chart_path = JoinPath(dir, "benchmark_summary.svg");
  if (!WriteTextFile(report->chart_path, BuildSvgChart(*report))) {
    error_ = "Failed to write svg chart";
    return false;
  }
  // Tested only after all four files are written, so a stopped run leaves its reports behind
  // although it returns false.
  if (!report->cut_short.empty()) {
    error_ = "Run cut short (" + report->cut_short + "); the reports hold the steps measured";
    return false;
  }
  error_.clear();
  return true;
}

}  // namespace pellam
