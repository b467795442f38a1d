#include "output/branch_output.h"

#include <iomanip>
#include <sstream>
#include <utility>

#include "common/logger.h"

namespace velkor {

using brannik::DecodedFrame;
using brannik::WatermarkImage;

namespace {

const WatermarkImage kNoImage;

}  // namespace

void BranchOutput::WindowStat::Add(uint64_t us) {
  ++count;
  sum_us += us;
  if (us > max_us) max_us = us;
}

std::string BranchOutput::WindowStat::Text() const {
  if (count == 0) return "avg=N/A max=N/A";
  std::ostringstream out;
  out << "avg=" << (sum_us / count) << "us max=" << max_us << "us";
  return out.str();
}

BranchOutput::BranchOutput(StreamProfile profile, const AppConfigV2& config)
    : profile_(std::move(profile)), config_(config), overlay_(&osd_.renderer()) {}

BranchOutput::~BranchOutput() { Stop(); }

brannik::AppConfig BranchOutput::MakeStreamConfig() const {
  brannik::AppConfig record;
  record.device = config_.device;
  record.rtsp_app = profile_.app;
  record.rtsp_stream = profile_.stream_name;
  record.width = config_.camera_width;
  record.height = config_.camera_height;
  record.output_width = output_width_;
  record.output_height = output_height_;
  record.fps = config_.fps;
  record.rtsp_port = config_.rtsp_port;
  record.bitrate = profile_.bitrate > 0 ? profile_.bitrate : config_.bitrate;
  return record;
}

bool BranchOutput::EnsureReady(int width, int height) {
  if (ready_ && width == output_width_ && height == output_height_) return true;
  rtsp_.Stop();
  encoder_.Close();
  header_sent_ = false;
  ready_ = false;
  const int bitrate = profile_.bitrate < 1 ? config_.bitrate : profile_.bitrate;
  // The first opening uses the settings as given: when it fails, they can never work (port in
  // use, a size the encoder refuses), and every later picture would fail the same way.
  if (!encoder_.Open(width, height, config_.fps, bitrate, brannik::InputCodec::kH264)) {
    LogMessage(Logger::kError, "APP") << "[V2][" << role() << "] init encoder failed\n";
    failed_for_good_ = !opened_once_;
    return false;
  }
  if (!rtsp_.Start(MakeStreamConfig(), width, height)) {
    LogMessage(Logger::kError, "APP") << "[V2][" << role() << "] init RTSP server failed\n";
    encoder_.Close();
    failed_for_good_ = !opened_once_;
    return false;
  }
  opened_once_ = true;
  output_width_ = width;
  output_height_ = height;
  transform_ = brannik::ComputeResizeGeometry(profile_.resize_mode, width, height, width, height);
  ready_ = true;
  LogMessage(Logger::kInfo, "APP") << "[V2][" << role() << "] RTSP ready at " << rtsp_.RtspUrl()
                                   << " output=" << width << "x" << height << "\n";
  return true;
}

brannik::EncoderPicture BranchOutput::CurrentPicture() const {
  return brannik::DescribeEncoderPicture(encoder_);
}

bool BranchOutput::ProcessFrame(const DecodedFrame& frame, const DetectionFrame* detections) {
  if (frame.width <= 0 || frame.height <= 0) return false;
  const bool fallback = fallback_.active();
  const int target_width = fallback ? frame.width : profile_.width;
  const int target_height = fallback ? frame.height : profile_.height;
  if (!EnsureReady(target_width, target_height)) return false;

  const auto t0 = std::chrono::steady_clock::now();
  const bool with_detections = profile_.draw_detections && detections != nullptr;
  bool prepared = false;
  if (fallback) {
    prepared = PrepareFrameWithoutRga(frame);  // no on-screen text in this state
  } else {
    const WatermarkImage* image = &kNoImage;
    if (profile_.show_osd) {
      image = with_detections ? &BuildAiPerfWatermark(frame.pts_ms)
                              : &BuildTimeWatermark(frame.pts_ms);
    }
    prepared = rga_.ProcessFrame(frame, *image, &encoder_, profile_.resize_mode, &transform_);
    if (!prepared) {
      prepared = ActivateSoftwareFallback(frame);
      if (prepared) prepared = PrepareFrameWithoutRga(frame);
      if (prepared && profile_.show_osd && !image->rgba.empty()) {
        prepared = BlendWatermarkOnCurrentFrame(*image);
      }
    }
  }
  if (!prepared) return false;

  if (with_detections && !DrawDetectionOverlayOnCurrentFrame(*detections)) {
    LogMessage(Logger::kError, "APP") << "[V2][" << role() << "] draw AI overlay failed\n";
    return false;
  }

  if (!header_sent_) {
    // One attempt per (re)initialisation: a stream without a separate header still plays from
    // the parameter sets the encoder repeats with its IDR pictures.
    std::vector<uint8_t> header;
    if (encoder_.GetHeader(&header) && !header.empty()) {
      rtsp_.PushH264(header.data(), header.size(), frame.pts_ms);
    }
    header_sent_ = true;
  }

  const auto t1 = std::chrono::steady_clock::now();
  if (!encoder_.EncodeCurrentFrame(frame.pts_ms, &packet_, nullptr)) {
    LogMessage(Logger::kError, "V2") << "[" << role() << "] encode failed";
    return false;
  }
  const auto t2 = std::chrono::steady_clock::now();
  last_process_us_ = ToMicroseconds(t1 - t0);
  last_encode_us_ = ToMicroseconds(t2 - t1);

  const auto t3 = std::chrono::steady_clock::now();
  if (!rtsp_.PushH264(packet_.data(), packet_.size(), frame.pts_ms)) {
    // The next picture is pushed again; a failure that persists is not logged at every frame.
    ++push_failures_;
    if (LogThinned(push_failures_)) {
      LogMessage(Logger::kError, "APP") << "[V2][" << role() << "] push rtsp failed (" << push_failures_
                                        << " so far)\n";
    }
    return false;
  }
  const auto t4 = std::chrono::steady_clock::now();
  push_.Add(ToMicroseconds(t4 - t3));
  process_.Add(last_process_us_);
  encode_.Add(last_encode_us_);
  end_to_end_.Add(ToMicroseconds(t4 - t0));
  MaybePrintPerfSummary(0, dropped_frames_);
  return true;
}

bool BranchOutput::PrepareFrameWithoutRga(const DecodedFrame& frame) {
  if (!ready_) return false;
  return brannik::PrepareFrameWithoutRga(frame, CurrentPicture(), role());
}

bool BranchOutput::ActivateSoftwareFallback(const DecodedFrame& frame) {
  return fallback_.Activate(frame, role(),
                            [this](int width, int height) { return EnsureReady(width, height); });
}

bool BranchOutput::BlendWatermarkOnCurrentFrame(const WatermarkImage& image) {
  return brannik::BlendWatermarkOnCurrentFrame(image, CurrentPicture(), output_width_,
                                               output_height_);
}

const WatermarkImage& BranchOutput::BuildTimeWatermark(uint64_t pts_ms) {
  return osd_.BuildTimeWatermark(pts_ms);
}

const WatermarkImage& BranchOutput::BuildAiPerfWatermark(uint64_t pts_ms) {
  return osd_.BuildAiPerfWatermark(pts_ms, CurrentAiOsdFps());
}

double BranchOutput::CurrentAiOsdFps() const {
  return brannik::CurrentAiOsdFps(measured_fps_, config_.fps);
}

bool BranchOutput::DrawDetectionOverlayOnCurrentFrame(const DetectionFrame& detections) {
  return overlay_.Draw(detections, CurrentPicture(), output_width_, output_height_,
                       profile_.resize_mode, transform_);
}

uint64_t BranchOutput::ToMicroseconds(std::chrono::steady_clock::duration duration) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
  return ns > 0 ? static_cast<uint64_t>(ns) / 1000 : 0;
}

void BranchOutput::MaybePrintPerfSummary(uint64_t queue_depth, uint64_t dropped) {
  if (config_.perf_interval_ms <= 0) return;
  const SteadyTime now = std::chrono::steady_clock::now();
  if (last_summary_ == SteadyTime{}) {
    last_summary_ = now;
    window_start_ = now;
    return;
  }
  if (now - last_summary_ < std::chrono::milliseconds(config_.perf_interval_ms)) return;
  const double elapsed_s =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - window_start_).count() / 1e9;
  const double fps = elapsed_s > 0 ? static_cast<double>(process_.count) / elapsed_s : 0.0;
  measured_fps_ = fps;
  std::ostringstream fps_text;
  fps_text << std::fixed << std::setprecision(1) << fps;
  LogMessage(Logger::kInfo, "V2-PERF")
      << "[" << role() << "]" << " frames=" << process_.count << " process=" << process_.Text()
      << " encode=" << encode_.Text() << " push=" << push_.Text()
      << " e2e=" << end_to_end_.Text() << " fps=" << fps_text.str() << " queue=" << queue_depth
      << " drop=" << dropped << " fallback=" << (fallback_.active() ? "on" : "off")
      << " output=" << output_width_ << "x" << output_height_;
  last_summary_ = now;
  window_start_ = now;
  process_ = WindowStat{};
  encode_ = WindowStat{};
  push_ = WindowStat{};
  end_to_end_ = WindowStat{};
}

void BranchOutput::Stop() {
  rtsp_.Stop();
  encoder_.Close();
  header_sent_ = false;
  ready_ = false;
  fallback_.Reset();
  transform_ = FrameTransformInfo{};
  output_width_ = 0;
  output_height_ = 0;
  osd_.Reset();
  measured_fps_ = 0.0;
  overlay_.Clear();
}

}  // namespace velkor
