// The application's side of the web interface: the streams shown, the input described, the
// server started and stopped. See YoloRtspApplication's header for the threads.
#include <memory>
#include <string>

#include "app/yolo_rtsp_application.h"
#include "common/logger.h"
#include "http/recent_events.h"
#include "output/branch_output.h"

namespace velkor {
namespace {

// The newest events the page lists.
constexpr size_t kRecentEvents = 100;

}  // namespace

void YoloRtspApplication::StartWebInterface() {
  // Port 0 means no web page, and a server that already exists turns a second call into a no-op.
  if (config_.http_port == 0 || http_) return;
  for (const auto& output : outputs_) {
    const StreamProfile& profile = output->profile();
    auto tap = std::make_shared<StreamTap>(
        profile.stream_name, StreamRoleText(profile.role),
        "rtsp://<board-ip>:" + std::to_string(config_.rtsp_port) + "/" + profile.app + "/" + profile.stream_name,
        profile.width, profile.height);
    // Output and status share one tap, so this copy of the pointer must be taken before the next
    // line moves it away.
    output->SetTap(tap);
    web_status_->AddStream(std::move(tap));
  }
  web_status_->SetModel(engine_.loaded() ? engine_.model_path() : std::string());
  PublishInputStatus();

  std::shared_ptr<RecentEvents> events;
  // The list is filled only from tracking, which needs inference, so without the ai role the
  // server is handed a null pointer.
  if (config_.enable_ai) {
    // Events are named after the main stream, as in the other sinks.
    events = std::make_shared<RecentEvents>(config_.rtsp_stream, kRecentEvents);
    // This must come before the detection worker starts, because events_ has no lock. A registered
    // sink also makes TrackingActive() true, so the page alone is enough to switch tracking on.
    AddEventSink(events);
  }
  HttpSettings settings;
  settings.bind = config_.rtsp_bind;
  settings.port = config_.http_port;
  settings.viewers = config_.rtsp_viewers;
  http_ = std::make_unique<HttpServer>(std::move(settings), web_status_, std::move(events));
  std::string error;
  if (!http_->Start(&error)) {
    LogMessage(Logger::kWarn, "HTTP") << error << "; going on without the web page\n";
    http_.reset();
    return;
  }
  LogMessage(Logger::kInfo, "HTTP", /*force=*/true) << "Web page: " << http_->PageUrl() << "\n";
}

void YoloRtspApplication::PublishInputStatus() {
  InputStatus input;
  input.source = SourceTypeText(config_.source);
  // The camera's source adapter is never opened, so its description comes from the configuration
  // alone.
  if (config_.source == kV4l2) {
    input.location = config_.device;
    input.codec = brannik::InputCodecText(brannik::InputCodec::kMjpeg);
    input.width = config_.camera_width;
    input.height = config_.camera_height;
    input.fps = config_.fps;
  } else if (source_) {
    input.location = config_.source == kRtsp ? config_.DisplayRtspInputUrl() : config_.localvideo;
    input.codec = brannik::InputCodecText(source_->OutputCodec());
    // A size below 1 counts as unknown: a source reporting 0x0 with a 1280x720 camera setting is
    // shown as 1280x720. The rate falls back to config_.fps in the same way.
    input.width = source_->OutputWidth() >= 1 ? source_->OutputWidth() : config_.camera_width;
    input.height = source_->OutputHeight() >= 1 ? source_->OutputHeight() : config_.camera_height;
    input.fps = source_->OutputFrameRate() > 0 ? source_->OutputFrameRate() : config_.fps;
    input.reconnects = source_->Reconnects();
  }
  web_status_->SetInput(input);
}

void YoloRtspApplication::StopWebInterface() {
  // http_ is null when the server was disabled or failed to start.
  if (http_) http_->Stop();
  http_.reset();
}

}  // namespace velkor
