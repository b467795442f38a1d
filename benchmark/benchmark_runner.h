// The measurements of pellam and the records they fill.
//
// BenchmarkRunner::Run, on the main thread: for each selected resolution it encodes a synthetic
// NV12 sequence as MJPEG, H.264 and H.265 with MppEncoder and decodes the MJPEG stream it just
// made with MppDecoder; then it runs each selected YOLOv8 model on synthetic 640x640 frames;
// finally it writes the Markdown summary, the two CSV files and the chart. A failing item is
// recorded in its result and the run goes on; Run itself fails only for a null report, an output
// directory it cannot create, an empty selection or a report it cannot write (error() says which).
// A stop request (velkor::StopRequested, set by SIGINT or SIGTERM) ends the run at the next step
// (one codec run, one decode run or one model): the reports of the steps measured are written,
// marked as cut short (report->cut_short), and Run returns false with error() saying so.
// One runner, one Run. Single-threaded: the decoder's callback runs inside Decode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "benchmark/benchmark_config.h"

namespace pellam {

struct EncodeBenchmarkResult {
  std::string resolution_name;
  int32_t width = 0;
  int32_t height = 0;
  int32_t mjpeg_bitrate = 0;
  int32_t h264_bitrate = 0;
  int32_t h265_bitrate = 0;
  std::string codec_name;  // "mjpg", "h264" or "h265"
  bool success = false;
  std::string error;
  double pure_encode_fps = 0.0;
  double encode_pipeline_fps = 0.0;
  double pure_avg_ms = 0.0;
  double pure_p95_ms = 0.0;
  uint64_t encoded_bytes = 0;  // measured packets only
  int32_t measured_frames = 0;
};

struct DecodeBenchmarkResult {
  std::string resolution_name;
  int32_t width = 0;
  int32_t height = 0;
  int32_t mjpeg_bitrate = 0;
  int32_t h264_bitrate = 0;
  int32_t h265_bitrate = 0;
  std::string codec_name = "mjpg";
  bool success = false;
  bool partial = false;  // a success with fewer measured pictures than expected
  std::string error;
  double pure_decode_fps = 0.0;
  double decode_pipeline_fps = 0.0;
  double pure_avg_ms = 0.0;
  double pure_p95_ms = 0.0;
  int32_t decoded_frames = 0;
  int32_t expected_decoded_frames = 0;  // 0 when decoding was not attempted
};

struct InferenceBenchmarkResult {
  std::string model_name;
  std::string model_path;  // "" when the file was not found
  bool success = false;
  std::string error;
  double infer_fps = 0.0;
  double infer_avg_ms = 0.0;
  double infer_p95_ms = 0.0;
  double preprocess_avg_ms = 0.0;
  double npu_avg_ms = 0.0;
  int64_t measured_count = 0;
};

struct BenchmarkReport {
  std::vector<EncodeBenchmarkResult> encode_results;
  std::vector<DecodeBenchmarkResult> decode_results;
  std::vector<InferenceBenchmarkResult> inference_results;
  std::vector<std::string> notices;
  std::string markdown_path;
  std::string video_csv_path;
  std::string inference_csv_path;
  std::string chart_path;  // the SVG chart, written after the three reports
  // Empty for a complete run. A run stopped by a signal says here how far it came ("stopped by
  // SIGINT after 5 of 16 steps"); the results then hold the steps that were measured.
  std::string cut_short;
};

// One codec run's output: the packets in encoding order with the timestamps they were encoded
// with, and the stream header the encoder returned (empty for MJPEG). Memory stays bounded
// whatever the frame counts: only the first kMaxKeptPackets packets (and at most
// kMaxKeptPacketBytes of them) are kept; `encoded_count` says how many there were, and a decode
// run of a cut stream decodes that many, cycling through the kept ones (each MJPEG picture
// stands alone, so the work per picture is the same).
constexpr size_t kMaxKeptPackets = 300;
constexpr size_t kMaxKeptPacketBytes = size_t{256} << 20;
struct EncodedPacket {
  std::vector<uint8_t> bytes;
  uint64_t pts_ms = 0;
};
struct EncodedStream {
  std::vector<EncodedPacket> packets;
  std::vector<uint8_t> header;
  uint64_t encoded_count = 0;  // packets encoded; more than packets.size() when cut
  bool cut = false;            // packets holds only the first ones
};

// Per-frame durations in microseconds, kept for their sum, count and 95th percentile. Memory is
// bounded: past kMaxTimingSamples values, a uniform sample of that many is kept (reservoir
// sampling with a fixed seed), so the percentile is exact up to that count and a close estimate
// beyond; the sum and the count are always exact.
constexpr size_t kMaxTimingSamples = size_t{1} << 20;
class TimingSamples {
 public:
  void Add(uint64_t us);
  uint64_t count() const { return count_; }
  uint64_t sum() const { return sum_; }
  double AverageMs() const;
  double FramesPerSecond() const;
  double PercentileMs() const;  // the 95th

 private:
  std::vector<uint64_t> kept_;
  uint64_t count_ = 0;
  uint64_t sum_ = 0;
  uint64_t random_ = 0x9E3779B97F4A7C15ull;
};

class ProgressLine;

class BenchmarkRunner {
 public:
  // Takes the configuration over; a relative output directory is made absolute here.
  explicit BenchmarkRunner(BenchmarkConfig config);

  bool Run(BenchmarkReport* report);

  const std::string& error() const { return error_; }
  const BenchmarkConfig& config() const { return config_; }

 private:
  BenchmarkConfig config_;
  std::string error_;
};

// The phases of Run, one item each. `progress` may be null.
// Encodes codec_warmup + codec_frames synthetic pictures with `codec` ("mjpg", "h264", "h265").
EncodeBenchmarkResult RunEncodeBenchmark(const BenchmarkConfig& config,
                                         const ResolutionProfile& resolution,
                                         const std::string& codec, EncodedStream* stream,
                                         ProgressLine* progress);
// Decodes the MJPEG stream of `resolution`; `mjpeg_encode_ok` false skips it.
DecodeBenchmarkResult RunDecodeBenchmark(const BenchmarkConfig& config,
                                         const ResolutionProfile& resolution, bool mjpeg_encode_ok,
                                         const EncodedStream& stream, ProgressLine* progress);
// Finds the model file, loads it into a fresh engine and infers synthetic 640x640 frames.
InferenceBenchmarkResult RunInferenceBenchmark(const BenchmarkConfig& config,
                                               const InferenceModelProfile& model,
                                               ProgressLine* progress);

// Milliseconds between the timestamps of two frames at `fps`: 1000 below 2 fps, else 1000 / fps
// (integer division), at least 1.
uint64_t TimestampStepMs(int32_t fps);

// Paints frame `index` of the synthetic sequence into an NV12 buffer of hor_stride x ver_stride
// luma bytes followed by hor_stride x ver_stride / 2 chroma bytes: background 16/128, a diagonal
// luma ramp and slowly varying chroma that shift with the index. Returns false and writes nothing
// when the buffer is null, the index negative or a stride smaller than the picture.
bool FillTestPatternNv12(uint8_t* buffer, int32_t width, int32_t height, int32_t hor_stride,
                         int32_t ver_stride, int64_t index);

// 95th percentile of microsecond values, in milliseconds: element round((n - 1) * 0.95) of the
// sorted list (halves away from zero); 0 for an empty list.
double PercentileMs(std::vector<uint64_t> values_us);

// The five fixed notices every report carries, in order.
const std::vector<std::string>& BenchmarkNotices();

}  // namespace pellam
