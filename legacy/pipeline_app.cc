#include "legacy/pipeline_app.h"

#include <utility>

#include "common/clock.h"
#include "common/logger.h"
#include "common/stop_request.h"

namespace brannik {
namespace {

using velkor::LogMessage;
using velkor::Logger;
using velkor::MonotonicUs;

// Per-packet and per-frame lines: the first five, then every thirtieth.
bool Thinned(uint64_t n) { return velkor::LogThinned(n, 5, 30); }

const EncodedStream::FailureTexts kFailureTexts{
    "", "Failed to initialize MPP encoder", "Failed to initialize RTSP server",
    "Software fallback only supports matching dimensions.",
    "Software fallback does not support frame format: "};

}  // namespace

PipelineApp::PipelineApp(AppConfig config)
    : config_(std::move(config)), perf_(config_.perf_interval_ms) {}

PipelineApp::~PipelineApp() {
  // Stopped first, because its callback uses this object and perf_.
  monitor_.Stop();
  CloseDumpFiles();
}

bool PipelineApp::OpenDumpFiles() {
  if (config_.dump_h264) {
    h264_dump_.reset(std::fopen(config_.dump_h264_path.c_str(), "wb"));
    if (!h264_dump_) {
      LogMessage(Logger::kError, "APP")
          << "Failed to open H.264 dump file: " << config_.dump_h264_path << "\n";
      return false;
    }
  }
  if (config_.dump_mjpg) {
    mjpg_dump_.reset(std::fopen(config_.dump_mjpg_path.c_str(), "wb"));
    if (!mjpg_dump_) {
      LogMessage(Logger::kError, "APP")
          << "Failed to open MJPG dump file: " << config_.dump_mjpg_path << "\n";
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
  // Flushed per packet, so the file can be read while the pipeline runs and an abrupt end does not
  // leave packets in the stdio buffer.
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
      decoder_.Open(static_cast<InputCodec>(config_.codec), config_.fps, config_.width,
                    config_.height, [this](const DecodedFrame& frame) { OnDecodedFrame(frame); });
  if (!decoder_open) {
    LogMessage(Logger::kError, "APP") << "Failed to initialize MPP decoder\n";
    return false;
  }
  if (!camera_.Open(config_)) {
    LogMessage(Logger::kError, "APP") << "Failed to initialize V4L2 camera\n";
    return false;
  }
  if (config_.perf_interval_ms > 0) {
    perf_.StartInterval(PipelinePerf::Clock::now());
    monitor_.Start(config_.perf_interval_ms,
                   [this](const ResourceSnapshot& s) { OnResourceSnapshot(s); });
  }
  if (config_.decode_only) {
    LogMessage(Logger::kInfo, "APP")
        << "PipelineApp decode-only mode enabled. Encoding and RTSP publishing are "
           "handled by V2 branches.\n";
    // Nothing is encoded here in this mode: say so rather than leave an empty file unexplained.
    if (h264_dump_) {
      LogMessage(Logger::kWarn, "APP")
          << "H.264 dump stays empty in decode-only mode: " << config_.dump_h264_path << "\n";
    }
  } else if (!InitEncoderAndRtsp(0, 0)) {
    monitor_.Stop();
    return false;
  }
  LogMessage(Logger::kInfo, "APP") << "Capture started from " << config_.device << "\n";
  decode_failed_ = false;
  const bool captured =
      camera_.CaptureLoop([this](const uint8_t* data, size_t size,
                                 uint64_t pts_ms) { return OnPacket(data, size, pts_ms); },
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
    LogMessage(Logger::kInfo, "APP")
        << "Captured MJPG packet #" << count << " size=" << size << " pts_ms=" << pts_ms << "\n";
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
  // A repeated pts_ms overwrites the earlier trace. The map is ordered by pts_ms, so trimming
  // drops the lowest times first.
  FrameTrace& trace = frame_traces_[pts_ms];
  trace.capture_us = MonotonicUs();
  trace.mjpg_size = size;
  while (frame_traces_.size() > kMaxFrameTraces) frame_traces_.erase(frame_traces_.begin());
}

void PipelineApp::OnDecodedFrame(const DecodedFrame& frame) {
  const uint64_t decoded = perf_.AddDecoded(frame.decode_total_us, frame.decode_wait_us);
  if (decoded_frame_callback_) decoded_frame_callback_(frame);
  LogMessage(Logger::kInfo, "APP")
      << "Pipeline received decoded frame #" << decoded << " width=" << frame.width
      << " height=" << frame.height << " fmt=" << frame.format << " fd=" << frame.fd
      << " pts_ms=" << frame.pts_ms << " decode_total=" << frame.decode_total_us
      << "us decode_wait=" << frame.decode_wait_us << "us decode_put=" << frame.decode_put_us
      << "us\n";
  if (config_.decode_only) {
    MaybePrintPerfSummary();
    return;
  }

  const int64_t t0 = MonotonicUs();
  // No time stamp once switched to software.
  const WatermarkImage image =
      stream_.software_fallback() ? WatermarkImage{} : watermark_.Render(frame.pts_ms);
  const bool prepared = stream_.Prepare(frame, image, velkor::ResizeMode::kStretch, nullptr,
                                        kFailureTexts, [this](int width, int height) {
                                          return ActivateSoftwareFallback(width, height);
                                        }) != EncodedStream::PrepareResult::kFailed;
  if (!prepared) {
    LogMessage(Logger::kError, "APP") << "Frame processing failed\n";
    return;
  }
  const uint64_t process_us = static_cast<uint64_t>(MonotonicUs() - t0);
  perf_.AddTiming(PipelinePerf::kProcess, process_us);
  EncodeAndPublish(frame, decoded, process_us);
}

void PipelineApp::EncodeAndPublish(const DecodedFrame& frame, uint64_t decoded,
                                   uint64_t process_us) {
  EncodedStream::Timing timing;
  const bool encoded_ok = stream_.Encode(frame.pts_ms, &timing);
  if (timing.header_requested) {
    // Not retried: a header that cannot be had now will not come later either.
    perf_.AddTiming(PipelinePerf::kHeader, static_cast<uint64_t>(timing.header_us));
    if (timing.header_received) {
      DumpPacket(stream_.header());
      perf_.AddTiming(PipelinePerf::kRtspPush, static_cast<uint64_t>(timing.header_push_us));
      LogMessage(Logger::kInfo, "APP") << "Frame #" << decoded << " header_us=" << timing.header_us
                                       << " rtsp_header_push_us=" << timing.header_push_us
                                       << " header_size=" << stream_.header().size() << "\n";
    }
  }
  if (!encoded_ok) {
    LogMessage(Logger::kError, "APP") << "Frame encoding failed\n";
    return;
  }
  const std::vector<uint8_t>& packet = stream_.packet();
  perf_.AddTiming(PipelinePerf::kEncode, static_cast<uint64_t>(timing.encode_us));
  const uint64_t encoded = perf_.AddEncoded();
  if (Thinned(encoded)) {
    LogMessage(Logger::kInfo, "APP")
        << "Pipeline encoded H.264 frame #" << encoded << " size=" << packet.size()
        << " pts_ms=" << frame.pts_ms << " process_us=" << process_us
        << " encode_us=" << timing.encode_us << "\n";
  }
  DumpPacket(packet);

  if (!stream_.Push(frame.pts_ms, &timing)) {
    LogMessage(Logger::kError, "APP") << "Push H.264 frame to RTSP failed\n";
    MaybePrintPerfSummary();
    return;
  }
  perf_.AddTiming(PipelinePerf::kRtspPush, static_cast<uint64_t>(timing.push_us));
  const auto trace = frame_traces_.find(frame.pts_ms);
  if (trace != frame_traces_.end()) {
    const uint64_t e2e_us = static_cast<uint64_t>(timing.pushed_at_us - trace->second.capture_us);
    perf_.AddTiming(PipelinePerf::kE2eSubmit, e2e_us);
    if (Thinned(decoded)) {
      LogMessage(Logger::kInfo, "APP")
          << "Frame #" << decoded << " submit_latency_us=" << timing.push_us
          << " e2e_submit_us=" << e2e_us << " mjpg_size=" << trace->second.mjpg_size
          << " h264_size=" << packet.size()
          << " fallback=" << (stream_.software_fallback() ? "on" : "off") << "\n";
    }
  }
  // This frame's trace and those of older packets that never made it out.
  frame_traces_.erase(frame_traces_.begin(), frame_traces_.upper_bound(frame.pts_ms));
  MaybePrintPerfSummary();
}

// A width or height of 0 or less means the configured output size: Run passes 0, 0, the fallback
// passes the frame's own size. Nothing is reopened if the stream is already open at that size.
bool PipelineApp::InitEncoderAndRtsp(int width, int height) {
  if (width <= 0) width = config_.output_width;
  if (height <= 0) height = config_.output_height;
  if (stream_.IsOpenAt(width, height)) return true;
  if (!stream_.OpenAndLog(config_, width, height, kFailureTexts)) return false;
  LogMessage(Logger::kInfo, "APP") << "RTSP service ready at " << stream_.RtspUrl() << "\n";
  return true;
}

bool PipelineApp::ActivateSoftwareFallback(int width, int height) {
  LogMessage(Logger::kError, "APP") << "RGA unavailable, fallback to software copy/conversion. "
                                    << "Resize and watermark are disabled; RTSP output switches to "
                                    << width << "x" << height << ".\n";
  return InitEncoderAndRtsp(width, height);
}

void PipelineApp::OnResourceSnapshot(const ResourceSnapshot& snapshot) {
  perf_.StoreSnapshot(snapshot);
  MaybePrintPerfSummary();
}

// Called from the frame path and from the monitor's callback, so a summary can still come out when
// no frames arrive; perf_ decides whether one is due.
void PipelineApp::MaybePrintPerfSummary() { perf_.MaybePrint(PipelinePerf::Clock::now()); }

}  // namespace brannik
