/*
 * Publishes a run's streams, model and input into the shared status_ and serves them over HTTP.
 * Start fills status_ before the server exists, so the first request already finds the streams
 * described. PublishInput may be called again later and only writes status_, whether or not a
 * server is running.
 */
#include "app/web_interface.h"

#include <string>
#include <utility>

#include "common/client_address.h"
#include "common/logger.h"
#include "http/recent_events.h"
#include "output/branch_output.h"

namespace velkor {
namespace {

// The newest events the page lists.
constexpr size_t kRecentEvents = 100;

}  // namespace

std::shared_ptr<EventSink> WebInterface::Start(
    const std::vector<std::shared_ptr<BranchOutput>>& outputs, const std::string& model_path,
    const IInputSource* source) {
  // Port 0 turns the interface off, and a second Start while a server exists changes nothing; both
  // give the caller no sink.
  if (config_.http_port == 0 || http_) return nullptr;
  for (const auto& output : outputs) {
    const StreamProfile& profile = output->profile();
    auto tap = std::make_shared<StreamTap>(
        profile.stream_name, StreamRoleText(profile.role),
        ClientRtspUrl(config_.rtsp_bind, config_.rtsp_port, profile.app, profile.stream_name),
        profile.width, profile.height);
    output->SetTap(tap);
    status_->AddStream(std::move(tap));
  }
  status_->SetModel(model_path);
  if (source != nullptr) {
    const InputSnapshot input = SnapshotOf(*source);
    PublishInput(&input);
  } else {
    PublishInput(nullptr);
  }

  std::shared_ptr<RecentEvents> events;
  if (config_.enable_ai) {
    // Events are named after the main stream, as in the other sinks.
    events = std::make_shared<RecentEvents>(config_.rtsp_stream, kRecentEvents);
  }
  HttpSettings settings;
  settings.bind = config_.rtsp_bind;
  settings.port = config_.http_port;
  settings.viewers = config_.rtsp_viewers;
  settings.metrics_token = config_.metrics_token;
  http_ = std::make_unique<HttpServer>(std::move(settings), status_, events);
  std::string error;
  if (!http_->Start(&error)) {
    LogMessage(Logger::kWarn, "HTTP") << error << "; going on without the web page\n";
    // Null goes back instead of the events list, so the detection side does not fill a list that
    // no page can show.
    http_.reset();
    return nullptr;
  }
  LogMessage(Logger::kInfo, "HTTP", /*force=*/true) << "Web page: " << http_->PageUrl() << "\n";
  return events;
}

void WebInterface::PublishInput(const InputSnapshot* snapshot) {
  InputStatus input;
  input.source = SourceTypeText(config_.source);
  // A camera is described by its configured settings alone, and the snapshot is ignored.
  if (config_.source == kV4l2) {
    input.location = config_.device;
    input.codec = brannik::InputCodecText(brannik::InputCodec::kMjpeg);
    input.width = config_.camera_width;
    input.height = config_.camera_height;
    input.fps = config_.fps;
  } else if (snapshot != nullptr) {
    input.location = config_.source == kRtsp ? config_.DisplayRtspInputUrl() : config_.localvideo;
    input.codec = brannik::InputCodecText(snapshot->codec);
    // Each value the probe did not learn falls back on its own: a snapshot of 1920x1080 with fps 0
    // shows 1920x1080 at the configured rate.
    input.width = snapshot->width >= 1 ? snapshot->width : config_.camera_width;
    input.height = snapshot->height >= 1 ? snapshot->height : config_.camera_height;
    input.fps = snapshot->fps > 0 ? snapshot->fps : config_.fps;
    input.reconnects = snapshot->reconnects;
  }
  status_->SetInput(input);
}

void WebInterface::Stop() {
  if (http_) http_->Stop();
  // With http_ empty, a second Stop, such as the destructor's, does nothing.
  http_.reset();
}

}  // namespace velkor
