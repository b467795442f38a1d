#include "output/branch_output.h"

#include <iomanip>
#include <sstream>
#include <utility>

#include "common/clock.h"
#include "common/logger.h"
#include "output/nv12_picture.h"
#include "output/resize_geometry.h"

namespace velkor {

using brannik::DecodedFrame;
using brannik::WatermarkImage;

namespace {

// Stands for "no text" on the engine path, so that the step there gets an image in either case.
const WatermarkImage kNoImage;

}  // namespace

BranchOutput::BranchOutput(StreamProfile profile, const AppConfigV2& config)
    : profile_(std::move(profile)),
      config_(config),
      failure_texts_{std::string("[V2][") + role() + "] ", "init encoder failed",
                     "init RTSP server failed",
                     "software fallback only supports matching dimensions.",
                     "unsupported software fallback format: "},
      overlay_(&osd_.renderer()) {}

BranchOutput::~BranchOutput() { Stop(); }

brannik::AppConfig BranchOutput::MakeStreamConfig() const {
  brannik::AppConfig record = StreamSettings(config_);
  record.rtsp_app = profile_.app;
  record.rtsp_stream = profile_.stream_name;
  record.output_width = output_width_;
  record.output_height = output_height_;
  // Zero or a negative bitrate in the profile means that the shared setting stays in force.
  if (profile_.bitrate > 0) record.bitrate = profile_.bitrate;
  return record;
}

bool BranchOutput::EnsureReady(int width, int height) {
  // Makes the call cheap enough for every picture: work is done only for the first one or when the
  // wanted size changes.
  if (stream_.IsOpenAt(width, height)) return true;
  // The first opening uses the settings as given: when it fails, they can never work (port in
  // use, a size the encoder refuses), and every later picture would fail the same way.
  if (!stream_.OpenAndLog(MakeStreamConfig(), width, height, failure_texts_)) {
    failed_for_good_ = !opened_once_;
    return false;
  }
  opened_once_ = true;
  output_width_ = width;
  output_height_ = height;
  // Source and target are the same size here, which fits the software path; the engine step is
  // handed transform_ by address for its own scaling.
  transform_ = brannik::ComputeResizeGeometry(profile_.resize_mode, width, height, width, height);
  LogMessage(Logger::kInfo, "APP") << "[V2][" << role() << "] RTSP ready at " << stream_.RtspUrl()
                                   << " output=" << width << "x" << height << "\n";
  return true;
}

bool BranchOutput::ProcessFrame(const DecodedFrame& frame, const DetectionFrame* detections,
                                const OverlayShapes* shapes) {
  DCHECK_RUN_ON(&video_thread_);
  if (frame.width <= 0 || frame.height <= 0) return false;
  if (tap_) tap_->CountIn();
  const bool fallback = stream_.software_fallback();
  const int target_width = fallback ? frame.width : profile_.width;
  const int target_height = fallback ? frame.height : profile_.height;
  if (!EnsureReady(target_width, target_height)) return false;

  const int64_t t0 = MonotonicUs();
  const bool with_detections = profile_.draw_detections && detections != nullptr;
  const WatermarkImage* image = &kNoImage;
  if (profile_.show_osd && !fallback) {  // no on-screen text once switched to software
    image =
        with_detections ? &BuildAiPerfWatermark(frame.pts_ms) : &BuildTimeWatermark(frame.pts_ms);
  }
  const auto result = stream_.Prepare(frame, *image, profile_.resize_mode, &transform_,
                                      failure_texts_, [this](int width, int height) {
                                        DCHECK_RUN_ON(&video_thread_);
                                        return ActivateSoftwareFallback(width, height);
                                      });
  bool prepared = result != brannik::EncodedStream::PrepareResult::kFailed;
  // The picture of the switch still shows the text the engine could not draw.
  if (result == brannik::EncodedStream::PrepareResult::kSwitched && !image->rgba.empty()) {
    prepared = BlendWatermarkOnCurrentFrame(*image);
  }
  if (!prepared) return false;

  if (profile_.draw_detections && shapes != nullptr &&
      !overlay_.DrawShapes(*shapes, frame.width, frame.height, stream_.picture(), output_width_,
                           output_height_, profile_.resize_mode, transform_)) {
    LogMessage(Logger::kError, "APP") << "[V2][" << role() << "] draw zones failed\n";
    return false;
  }
  if (with_detections && !DrawDetectionOverlayOnCurrentFrame(*detections)) {
    LogMessage(Logger::kError, "APP") << "[V2][" << role() << "] draw AI overlay failed\n";
    return false;
  }

  if (tap_) tap_->OfferPicture(stream_.picture());

  brannik::EncodedStream::Timing timing;
  if (!stream_.Encode(frame.pts_ms, &timing)) {
    LogMessage(Logger::kError, "V2") << "[" << role() << "] encode failed";
    return false;
  }
  // "process" covers preparation, drawing and the one-time header push.
  last_process_us_ = static_cast<uint64_t>(timing.encode_start_us - t0);
  last_encode_us_ = static_cast<uint64_t>(timing.encode_us);

  if (!stream_.Push(frame.pts_ms, &timing)) {
    // The next picture is pushed again; a failure that persists is not logged at every frame.
    ++push_failures_;
    if (LogThinned(push_failures_)) {
      LogMessage(Logger::kError, "APP")
          << "[V2][" << role() << "] push rtsp failed (" << push_failures_ << " so far)\n";
    }
    return false;
  }
  push_.Add(static_cast<uint64_t>(timing.push_us));
  if (tap_) {
    tap_->CountOut(stream_.packet().size());
    // The client count takes the media's lock: once a second is enough.
    const int64_t now = MonotonicMs();
    if (now - clients_checked_ms_ >= 1000) {
      clients_checked_ms_ = now;
      tap_->SetClients(stream_.ReaderCount());
    }
  }
  process_.Add(last_process_us_);
  encode_.Add(last_encode_us_);
  end_to_end_.Add(static_cast<uint64_t>(timing.pushed_at_us - t0));
  // The branch queue keeps its own counts (the [V2-QUEUE] lines); this output drops nothing.
  MaybePrintPerfSummary(0, 0);
  return true;
}

bool BranchOutput::ActivateSoftwareFallback(int width, int height) {
  const bool ready = EnsureReady(width, height);
  if (ready) {
    LogMessage(Logger::kError, "APP")
        << "[V2][" << role() << "] fallback to software copy/conversion. Resize/overlay dependent "
        << "on RGA are disabled; "
        << "output switches to " << width << "x" << height << ".\n";
  }
  return ready;
}

bool BranchOutput::BlendWatermarkOnCurrentFrame(const WatermarkImage& image) {
  // The buffer may be padded, so the strides locate rows and the chroma plane while the output
  // size bounds the visible area.
  const brannik::EncoderPicture picture = stream_.picture();
  return brannik::BlendRgbaOverNv12(image, picture.addr, picture.hor_stride, picture.ver_stride,
                                    output_width_, output_height_);
}

const WatermarkImage& BranchOutput::BuildTimeWatermark(uint64_t pts_ms) {
  return osd_.BuildTimeWatermark(pts_ms);
}

const WatermarkImage& BranchOutput::BuildAiPerfWatermark(uint64_t pts_ms) {
  return osd_.BuildAiPerfWatermark(pts_ms, CurrentAiOsdFps());
}

// The measured rate is 0 until the first summary has been printed, so the configured rate is
// passed along with it.
double BranchOutput::CurrentAiOsdFps() const {
  return brannik::CurrentAiOsdFps(measured_fps_, config_.fps);
}

bool BranchOutput::DrawDetectionOverlayOnCurrentFrame(const DetectionFrame& detections) {
  return overlay_.Draw(detections, stream_.picture(), output_width_, output_height_,
                       profile_.resize_mode, transform_);
}

void BranchOutput::MaybePrintPerfSummary(uint64_t queue_depth, uint64_t dropped) {
  if (config_.perf_interval_ms <= 0) return;
  const int64_t now = MonotonicNs();
  if (last_summary_ns_ == 0) {
    last_summary_ns_ = now;
    window_start_ns_ = now;
    return;
  }
  if (now - last_summary_ns_ < int64_t{config_.perf_interval_ms} * 1000000) return;
  const double elapsed_s = static_cast<double>(now - window_start_ns_) / 1e9;
  const double fps = elapsed_s > 0 ? static_cast<double>(process_.count) / elapsed_s : 0.0;
  measured_fps_ = fps;
  std::ostringstream fps_text;
  fps_text << std::fixed << std::setprecision(1) << fps;
  LogMessage(Logger::kInfo, "V2-PERF")
      << "[" << role() << "]"
      << " frames=" << process_.count << " process=" << brannik::FormatPerfAccumulator(process_)
      << " encode=" << brannik::FormatPerfAccumulator(encode_)
      << " push=" << brannik::FormatPerfAccumulator(push_)
      << " e2e=" << brannik::FormatPerfAccumulator(end_to_end_) << " fps=" << fps_text.str()
      << " queue=" << queue_depth << " drop=" << dropped
      << " fallback=" << (stream_.software_fallback() ? "on" : "off") << " output=" << output_width_
      << "x" << output_height_;
  last_summary_ns_ = now;
  window_start_ns_ = now;
  process_.Clear();
  encode_.Clear();
  push_.Clear();
  end_to_end_.Clear();
}

void BranchOutput::Stop() {
  DCHECK_RUN_ON(&video_thread_);
  stream_.Close();
  stream_.ResetSoftwareFallback();
  transform_ = FrameTransformInfo{};
  output_width_ = 0;
  output_height_ = 0;
  osd_.Reset();
  measured_fps_ = 0.0;
  overlay_.Clear();
}

}  // namespace velkor
