#include "legacy/pipeline_app.h"

#include <utility>

#include "common/logger.h"
#include "common/stop_request.h"

namespace brannik {
namespace {

using velkor::LogMessage;
using velkor::Logger;
using Clock = std::chrono::steady_clock;

// Per-packet and per-frame lines: the first five, then every thirtieth.
bool Thinned(uint64_t n) { return n < 6 || n % 30 == 0; }

constexpr uint32_t kMppFormatMask = 0xFFFFF;

}  // namespace

PipelineApp::PipelineApp(AppConfig config) : config_(std::move(config)), perf_(config_.perf_interval_ms) {}

PipelineApp::~PipelineApp() {
  monitor_.Stop();
  CloseDumpFiles();
}

uint64_t PipelineApp::ToMicroseconds(Clock::duration duration) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count() / 1000);
}

bool PipelineApp::OpenDumpFiles() {
  if (config_.dump_h264) {
    h264_dump_.reset(std::fopen(config_.dump_h264_path.c_str(), "wb"));
    if (!h264_dump_) {
      LogMessage(Logger::kError, "APP") << "Failed to open H.264 dump file: " << config_.dump_h264_path << "\n";
      return false;
    }
  }
  if (config_.dump_mjpg) {
    mjpg_dump_.reset(std::fopen(config_.dump_mjpg_path.c_str(), "wb"));
    if (!mjpg_dump_) {
      LogMessage(Logger::kError, "APP") << "Failed to open MJPG dump file: " << config_.dump_mjpg_path << "\n";
      return false;
    }
  }
  return true;
}

void PipelineApp::CloseDumpFiles() {
  h264_dump_.reset();
  mjpg_dump_.reset();
}

void PipelineApp::DumpMjpgPacket(const uint8_t* data, size_t size) {
  if (!mjpg_dump_ || data == nullptr || size == 0) return;
  std::fwrite(data, 1, size, mjpg_dump_.get());
  std::fflush(mjpg_dump_.get());
}

void PipelineApp::DumpPacket(const std::vector<uint8_t>& bytes) {
  if (!h264_dump_ || bytes.empty()) return;
  std::fwrite(bytes.data(), 1, bytes.size(), h264_dump_.get());
  std::fflush(h264_dump_.get());
}

bool PipelineApp::Run() {
  if (!OpenDumpFiles()) return false;
  const bool decoder_open =
      decoder_.Open(static_cast<InputCodec>(config_.codec), config_.fps, config_.width, config_.height,
                    [this](const DecodedFrame& frame) { OnDecodedFrame(frame); });
  if (!decoder_open) {
    LogMessage(Logger::kError, "APP") << "Failed to initialize MPP decoder\n";
    return false;
  }
  if (!camera_.Open(config_)) {
    LogMessage(Logger::kError, "APP") << "Failed to initialize V4L2 camera\n";
    return false;
  }
  if (config_.perf_interval_ms > 0) {
    perf_.StartInterval(Clock::now());
    monitor_.Start(config_.perf_interval_ms, [this](const ResourceSnapshot& s) { OnResourceSnapshot(s); });
  }
  if (config_.decode_only) {
    LogMessage(Logger::kInfo, "APP") << "PipelineApp decode-only mode enabled. Encoding and RTSP publishing are "
                                        "handled by V2 branches.\n";
    // Nothing is encoded here in this mode: say so rather than leave an empty file unexplained.
    if (h264_dump_) {
      LogMessage(Logger::kWarn, "APP") << "H.264 dump stays empty in decode-only mode: " << config_.dump_h264_path
                                       << "\n";
    }
  } else if (!InitEncoderAndRtsp(0, 0)) {
    monitor_.Stop();
    return false;
  }
  LogMessage(Logger::kInfo, "APP") << "Capture started from " << config_.device << "\n";
  decode_failed_ = false;
  const bool captured = camera_.CaptureLoop(
      [this](const uint8_t* data, size_t size, uint64_t pts_ms) { return OnPacket(data, size, pts_ms); },
      config_.frame_limit);
  monitor_.Stop();
  // The loop reports its own stop as success: a decoder that cannot go on is a failed run.
  return captured && !decode_failed_;
}

bool PipelineApp::OnPacket(const uint8_t* data, size_t size, uint64_t pts_ms) {
  // A stop request (SIGINT/SIGTERM, or the caller's) ends the loop as the frame limit does.
  if (stop_requested_ || velkor::StopRequested()) return false;
  const uint64_t count = perf_.AddCaptured();
  // Traces serve the end-to-end figure, which only full mode measures.
  if (!config_.decode_only) RecordFrameTrace(pts_ms, size);
  if (Thinned(count)) {
    LogMessage(Logger::kInfo, "APP") << "Captured MJPG packet #" << count << " size=" << size << " pts_ms=" << pts_ms
                                     << "\n";
  }
  DumpMjpgPacket(data, size);
  // A broken picture is dropped (and counted) by the decoder, which then goes on; false here is
  // a decoder that cannot go on.
  if (!decoder_.Decode(data, size, false, pts_ms)) {
    LogMessage(Logger::kError, "APP") << "MPP decode failed for camera packet #" << count << "\n";
    decode_failed_ = true;
    return false;
  }
  return !stop_requested_;
}

void PipelineApp::RecordFrameTrace(uint64_t pts_ms, size_t size) {
  FrameTrace& trace = frame_traces_[pts_ms];
  trace.capture_time = Clock::now();
  trace.mjpg_size = size;
  while (frame_traces_.size() > kMaxFrameTraces) frame_traces_.erase(frame_traces_.begin());
}

void PipelineApp::OnDecodedFrame(const DecodedFrame& frame) {
  const uint64_t decoded = perf_.AddDecoded(frame.decode_total_us, frame.decode_wait_us);
  if (decoded_frame_callback_) decoded_frame_callback_(frame);
  LogMessage(Logger::kInfo, "APP") << "Pipeline received decoded frame #" << decoded << " width=" << frame.width
                                   << " height=" << frame.height << " fmt=" << frame.format << " fd=" << frame.fd
                                   << " pts_ms=" << frame.pts_ms << " decode_total=" << frame.decode_total_us
                                   << "us decode_wait=" << frame.decode_wait_us
                                   << "us decode_put=" << frame.decode_put_us << "us\n";
  if (config_.decode_only) {
    MaybePrintPerfSummary();
    return;
  }

  const auto t0 = Clock::now();
  bool prepared = false;
  if (!software_fallback_) {
    const WatermarkImage image = watermark_.Render(frame.pts_ms);
    prepared = rga_.ProcessFrame(frame, image, &encoder_, velkor::ResizeMode::kStretch, nullptr);
    if (!prepared && ActivateSoftwareFallback(frame)) prepared = PrepareFrameWithoutRga(frame);
  } else {
    prepared = PrepareFrameWithoutRga(frame);
  }
  if (!prepared) {
    LogMessage(Logger::kError, "APP") << "Frame processing failed\n";
    return;
  }
  const uint64_t process_us = ToMicroseconds(Clock::now() - t0);
  perf_.AddTiming(PipelinePerf::kProcess, process_us);
  EncodeAndPublish(frame, decoded, process_us);
}

void PipelineApp::EncodeAndPublish(const DecodedFrame& frame, uint64_t decoded, uint64_t process_us) {
  if (!header_sent_) {
    const auto header_start = Clock::now();
    const bool got_header = encoder_.GetHeader(&header_);
    const uint64_t header_us = ToMicroseconds(Clock::now() - header_start);
    perf_.AddTiming(PipelinePerf::kHeader, header_us);
    if (got_header) {
      DumpPacket(header_);
      const auto push_start = Clock::now();
      rtsp_.PushH264(header_.data(), header_.size(), frame.pts_ms);
      const uint64_t push_us = ToMicroseconds(Clock::now() - push_start);
      perf_.AddTiming(PipelinePerf::kRtspPush, push_us);
      LogMessage(Logger::kInfo, "APP") << "Frame #" << decoded << " header_us=" << header_us
                                       << " rtsp_header_push_us=" << push_us << " header_size=" << header_.size()
                                       << "\n";
    }
    // Not retried: a header that cannot be had now will not come later either.
    header_sent_ = true;
  }

  const auto encode_start = Clock::now();
  if (!encoder_.EncodeCurrentFrame(frame.pts_ms, &packet_, nullptr)) {
    LogMessage(Logger::kError, "APP") << "Frame encoding failed\n";
    return;
  }
  const uint64_t encode_us = ToMicroseconds(Clock::now() - encode_start);
  perf_.AddTiming(PipelinePerf::kEncode, encode_us);
  const uint64_t encoded = perf_.AddEncoded();
  if (Thinned(encoded)) {
    LogMessage(Logger::kInfo, "APP") << "Pipeline encoded H.264 frame #" << encoded << " size=" << packet_.size()
                                     << " pts_ms=" << frame.pts_ms << " process_us=" << process_us
                                     << " encode_us=" << encode_us << "\n";
  }
  DumpPacket(packet_);

  const auto push_start = Clock::now();
  if (!rtsp_.PushH264(packet_.data(), packet_.size(), frame.pts_ms)) {
    LogMessage(Logger::kError, "APP") << "Push H.264 frame to RTSP failed\n";
    MaybePrintPerfSummary();
    return;
  }
  const auto pushed = Clock::now();
  const uint64_t push_us = ToMicroseconds(pushed - push_start);
  perf_.AddTiming(PipelinePerf::kRtspPush, push_us);
  const auto trace = frame_traces_.find(frame.pts_ms);
  if (trace != frame_traces_.end()) {
    const uint64_t e2e_us = ToMicroseconds(pushed - trace->second.capture_time);
    perf_.AddTiming(PipelinePerf::kE2eSubmit, e2e_us);
    if (Thinned(decoded)) {
      LogMessage(Logger::kInfo, "APP") << "Frame #" << decoded << " submit_latency_us=" << push_us
                                       << " e2e_submit_us=" << e2e_us << " mjpg_size=" << trace->second.mjpg_size
                                       << " h264_size=" << packet_.size()
                                       << " fallback=" << (software_fallback_ ? "on" : "off") << "\n";
    }
  }
  // This frame's trace and those of older packets that never made it out.
  frame_traces_.erase(frame_traces_.begin(), frame_traces_.upper_bound(frame.pts_ms));
  MaybePrintPerfSummary();
}

bool PipelineApp::InitEncoderAndRtsp(int width, int height) {
  if (width <= 0) width = config_.output_width;
  if (height <= 0) height = config_.output_height;
  if (encoder_ready_) {
    if (width == output_width_ && height == output_height_) return true;
    rtsp_.Stop();
    encoder_.Close();
    encoder_ready_ = false;
  }
  header_sent_ = false;
  if (!encoder_.Open(width, height, config_.fps, config_.bitrate, InputCodec::kH264)) {
    LogMessage(Logger::kError, "APP") << "Failed to initialize MPP encoder\n";
    return false;
  }
  if (!rtsp_.Start(config_, width, height)) {
    LogMessage(Logger::kError, "APP") << "Failed to initialize RTSP server\n";
    return false;
  }
  LogMessage(Logger::kInfo, "APP") << "RTSP service ready at " << rtsp_.RtspUrl() << "\n";
  output_width_ = width;
  output_height_ = height;
  encoder_ready_ = true;
  return true;
}

bool PipelineApp::ActivateSoftwareFallback(const DecodedFrame& frame) {
  if (software_fallback_ || frame.width <= 0 || frame.height <= 0) return software_fallback_;
  LogMessage(Logger::kError, "APP") << "RGA unavailable, fallback to software copy/conversion. "
                                    << "Resize and watermark are disabled; RTSP output switches to " << frame.width
                                    << "x" << frame.height << ".\n";
  software_fallback_ = true;
  return InitEncoderAndRtsp(frame.width, frame.height);
}

bool PipelineApp::PrepareFrameWithoutRga(const DecodedFrame& frame) {
  const EncoderPicture picture = DescribeEncoderPicture(encoder_);
  if (!encoder_ready_ || picture.addr == nullptr || frame.virt_addr == nullptr) return false;
  if (frame.width != picture.width || frame.height != picture.height) {
    LogMessage(Logger::kError, "APP") << "Software fallback only supports matching dimensions. decoded="
                                      << frame.width << "x" << frame.height << " encoder=" << picture.width << "x"
                                      << picture.height << "\n";
    return false;
  }
  const uint32_t format = frame.format & kMppFormatMask;
  if (format != 0 && format != 2 && format != 5 && format != 7) {
    LogMessage(Logger::kError, "APP") << "Software fallback does not support frame format: " << frame.format << "\n";
    return false;
  }
  // The shared copy routine; its own checks have all passed above, so it logs nothing.
  return brannik::PrepareFrameWithoutRga(frame, picture, "legacy");
}

void PipelineApp::OnResourceSnapshot(const ResourceSnapshot& snapshot) {
  perf_.StoreSnapshot(snapshot);
  MaybePrintPerfSummary();
}

void PipelineApp::MaybePrintPerfSummary() { perf_.MaybePrint(Clock::now()); }

}  // namespace brannik
