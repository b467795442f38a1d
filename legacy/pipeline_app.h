// PipelineApp is the single-stream camera pipeline: it captures MJPEG from a V4L2 camera,
// decodes it, and either hands every decoded picture to an installed callback (decode-only mode,
// the V4L2 input of tesmora) or, in full mode, stamps the time on it with the 2D engine (plain
// copy once the engine has failed), encodes it to H.264 and publishes it on one RTSP media
// through an EncodedStream (as the branch outputs do), optionally dumping the captured MJPEG and
// the produced H.264. It measures each stage and prints a "[PERF]" summary per interval, with
// the load from a SystemMonitor.
//
// Lifecycle: constructed idle (nothing opened) -> install the decoded-frame callback -> Run once
// (dump files, decoder, camera, monitor, encoder and media in full mode; returns when capture
// ends) -> destroyed (stops the monitor, closes the dump files, releases the devices).
// Threading: Run, the packet handler, OnDecodedFrame, the callback, encoding and publishing run
// on the thread that called Run. The monitor's thread calls OnResourceSnapshot; the state the
// two threads share is the performance state (PipelinePerf, one mutex).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "codec/mpp_decoder.h"
#include "common/app_config.h"
#include "common/media_types.h"
#include "common/unique_file.h"
#include "legacy/pipeline_perf.h"
#include "legacy/system_monitor.h"
#include "output/encoded_stream.h"
#include "output/watermark_renderer.h"
#include "source/v4l2_camera.h"

namespace brannik {

class PipelineApp {
 public:
  using DecodedFrameCallback = std::function<void(const DecodedFrame&)>;
  // Size and capture time of the MJPEG packet with a given presentation time (full mode only).
  struct FrameTrace {
    uint64_t mjpg_size = 0;
    int64_t capture_us = 0;  // monotonic clock (common/clock.h)
  };
  // Traces of packets whose frame is never pushed (decoder drops, failed frames) must not pile
  // up: at most this many are kept, the oldest going first.
  static constexpr size_t kMaxFrameTraces = 64;

  explicit PipelineApp(AppConfig config);
  ~PipelineApp();
  PipelineApp(const PipelineApp&) = delete;
  PipelineApp& operator=(const PipelineApp&) = delete;

  // Called with every decoded picture, before the pipeline's own steps; may be empty.
  void SetDecodedFrameCallback(DecodedFrameCallback callback) {
    decoded_frame_callback_ = std::move(callback);
  }

  // Ends the capture loop after the current picture (from the decoded-frame callback).
  void RequestStop() { stop_requested_ = true; }

  // The whole capture run: true when the camera loop ended normally (frame limit or stop);
  // false when a step failed, the decoder included (broken pictures are dropped, not failures).
  bool Run();

  void OnDecodedFrame(const DecodedFrame& frame);
  bool InitEncoderAndRtsp(int width, int height);
  // The pipeline's part of the switch to software (EncodedStream::Prepare): logged, reopened at
  // the decoded size.
  bool ActivateSoftwareFallback(int width, int height);
  void OnResourceSnapshot(const ResourceSnapshot& snapshot);
  void MaybePrintPerfSummary();

  bool OpenDumpFiles();
  void CloseDumpFiles();
  void DumpMjpgPacket(const uint8_t* data, size_t size);
  void DumpPacket(const std::vector<uint8_t>& bytes);

  const AppConfig& config() const { return config_; }
  const PipelinePerf& perf() const { return perf_; }
  bool header_sent() const { return stream_.header_sent(); }
  bool encoder_ready() const { return stream_.ready(); }
  bool software_fallback() const { return stream_.software_fallback(); }
  size_t frame_trace_count() const { return frame_traces_.size(); }
  std::string RtspUrl() const { return stream_.RtspUrl(); }

 private:
  // The camera loop's callback for one MJPEG packet; false ends the loop.
  bool OnPacket(const uint8_t* data, size_t size, uint64_t pts_ms);
  void RecordFrameTrace(uint64_t pts_ms, size_t size);
  void EncodeAndPublish(const DecodedFrame& frame, uint64_t decoded_count, uint64_t process_us);

  using File = velkor::UniqueFile;

  AppConfig config_;
  // Totals, per-stage timings and the load sample: shared with the monitor thread (declared
  // before the monitor, so it outlives the monitor's thread).
  PipelinePerf perf_;
  V4L2Camera camera_;
  MppDecoder decoder_;
  EncodedStream stream_;  // full mode: encoder, engine step, media, header, software switch
  WatermarkRenderer watermark_;
  SystemMonitor monitor_;
  File h264_dump_;
  File mjpg_dump_;
  bool decode_failed_ = false;   // the decoder could not go on: Run fails
  bool stop_requested_ = false;  // RequestStop: the loop ends after the current picture
  DecodedFrameCallback decoded_frame_callback_;
  // Ordered by presentation time, so that traces older than a pushed frame go at once.
  std::map<uint64_t, FrameTrace> frame_traces_;
};

}  // namespace brannik
