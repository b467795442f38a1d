// The inference phase of BenchmarkRunner: one fresh Yolov8Engine per model, fed 640x640
// synthetic NV12 pictures held in an MPP encoder's input buffer (a real dma-buf descriptor and
// CPU address, as a decoded picture has on the board).
#include <string>
#include <vector>

#include "ai/yolov8_engine.h"
#include "benchmark/benchmark_runner.h"
#include "benchmark/progress_line.h"
#include "codec/mpp_encoder.h"
#include "common/app_config.h"
#include "common/clock.h"
#include "common/logger.h"
#include "common/media_types.h"

namespace pellam {
namespace {

constexpr int32_t kFrameSize = 640;
// Open requires a bitrate, but the inference loop never encodes a frame; the encoder serves only
// as the owner of the picture buffer.
constexpr int32_t kFrameSourceBitrate = 4000000;

// Fills the metrics of a complete measured loop.
void Summarise(const std::vector<uint64_t>& latency_us, uint64_t preprocess_sum_us,
               uint64_t npu_sum_us, int64_t window_start_us, int64_t window_end_us,
               InferenceBenchmarkResult* result) {
  const size_t n = latency_us.size();
  result->success = true;
  result->measured_count = static_cast<int64_t>(n);
  // With no measured frames the run counts as a success with all metrics at 0, and the divisions
  // by count below are avoided.
  if (n == 0) return;
  uint64_t sum = 0;
  for (const uint64_t us : latency_us) sum += us;
  const double count = static_cast<double>(n);
  result->infer_avg_ms = static_cast<double>(sum) / 1000.0 / count;
  result->infer_p95_ms = PercentileMs(latency_us);
  // The window runs from the first measured call to the end of the last, so it includes painting
  // the pictures in between. 100 frames in 2 seconds give 50 fps even if the average latency is 15
  // ms, which alone would suggest about 67.
  const double span = static_cast<double>(window_end_us - window_start_us) / 1e6;
  result->infer_fps = span > 0.0 ? count / span : 0.0;
  result->preprocess_avg_ms = static_cast<double>(preprocess_sum_us) / 1000.0 / count;
  result->npu_avg_ms = static_cast<double>(npu_sum_us) / 1000.0 / count;
}

}  // namespace

InferenceBenchmarkResult RunInferenceBenchmark(const BenchmarkConfig& config,
                                               const InferenceModelProfile& model,
                                               ProgressLine* progress) {
  InferenceBenchmarkResult result;
  result.model_name = model.name;
  result.model_path = FindModelFile(config.model_dir, model.file_name);
  if (result.model_path.empty()) {
    result.error = "Model file not found";
    return result;
  }

  velkor::Yolov8Engine engine;
  velkor::AppConfigV2 engine_config;
  engine_config.detail_info = config.detail_info;
  engine.Configure(engine_config);
  if (!engine.LoadModel(result.model_path)) {
    result.error = engine.last_error();
    if (result.error.empty()) result.error = "Unknown inference error";
    return result;
  }
  brannik::MppEncoder frame_source;
  if (!frame_source.Open(kFrameSize, kFrameSize, config.fps, kFrameSourceBitrate,
                         brannik::InputCodec::kH264)) {
    result.error = "Failed to allocate benchmark frame buffer";
    engine.UnloadModel();
    return result;
  }

  const int64_t warmup = config.infer_warmup;
  const int64_t total = warmup + config.infer_frames;
  const uint64_t step = TimestampStepMs(config.fps);
  std::vector<uint64_t> latency_us;
  uint64_t preprocess_sum_us = 0;
  uint64_t npu_sum_us = 0;
  int64_t window_start_us = 0;
  int64_t window_end_us = 0;
  for (int64_t i = 0; i < total; ++i) {
    if (progress != nullptr) progress->Update("[infer]", model.name, i, total);
    uint8_t* input = frame_source.input_addr();
    if (frame_source.hor_stride() > 0 && frame_source.ver_stride() > 0 && input != nullptr) {
      FillTestPatternNv12(input, kFrameSize, kFrameSize, frame_source.hor_stride(),
                          frame_source.ver_stride(), i);
    }
    brannik::DecodedFrame frame;
    frame.width = kFrameSize;
    frame.height = kFrameSize;
    frame.hor_stride = frame_source.hor_stride();
    frame.ver_stride = frame_source.ver_stride();
    frame.format = 0;
    frame.fd = frame_source.input_fd();
    frame.virt_addr = input;
    frame.pts_ms = static_cast<uint64_t>(i) * step;
    velkor::DetectionFrame detections;
    const int64_t t0 = velkor::MonotonicUs();
    if (!engine.Infer(frame, &detections)) {
      result.error = engine.last_error();
      if (result.error.empty()) result.error = "Unknown inference error";
      frame_source.Close();
      engine.UnloadModel();
      return result;
    }
    const int64_t t1 = velkor::MonotonicUs();
    if (i == warmup) window_start_us = t0;
    if (i >= warmup) {
      window_end_us = t1;
      const int64_t us = t1 - t0;
      latency_us.push_back(us > 0 ? static_cast<uint64_t>(us) : 0);
      preprocess_sum_us +=
          detections.preprocess_us > 0 ? static_cast<uint64_t>(detections.preprocess_us) : 0;
      npu_sum_us += detections.npu_us > 0 ? static_cast<uint64_t>(detections.npu_us) : 0;
    }
  }
  frame_source.Close();
  engine.UnloadModel();
  Summarise(latency_us, preprocess_sum_us, npu_sum_us, window_start_us, window_end_us, &result);
  return result;
}

}  // namespace pellam
