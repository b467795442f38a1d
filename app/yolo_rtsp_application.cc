#include "app/yolo_rtsp_application.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <utility>

#include "app/frame_stamper.h"
#include "codec/mpp_decoder.h"
#include "common/clock.h"
#include "common/logger.h"
#include "common/stop_request.h"
#include "events/json_lines_sink.h"
#include "events/mqtt_publisher.h"
#include "legacy/pipeline_app.h"
#include "output/branch_output.h"
#include "source/source_factory.h"

namespace velkor {
namespace {

constexpr size_t kStreamBranchCapacity = 4;
constexpr size_t kAiQueueCapacity = 2;

bool FileExists(const std::string& path) {
  if (path.empty()) return false;
  std::ifstream file(path, std::ios::binary);
  return file.good();
}

}  // namespace

YoloRtspApplication::YoloRtspApplication(AppConfigV2 config)
    : config_(std::move(config)), ai_worker_(kAiQueueCapacity), detections_(config_.fps) {}

YoloRtspApplication::~YoloRtspApplication() { StopAiWorker(); }

bool YoloRtspApplication::Run() {
  // A stop requested while a step was failing (opening or probing the input cut short by the
  // signal) is a clean stop, not a failure.
  if (!PrintStartupSummary() || !PrepareEvents() || !PrepareSource() || !PrepareModel() ||
      !PrepareBranches()) {
    return StopRequested();
  }
  StartWebInterface();
  StartAiWorker();
  const bool result = RunCompatibilityBaseline();

  // The worker goes first, so that no result arrives for a stopped branch.
  StopAiWorker();
  FinishEvents();
  StopWebInterface();
  for (const auto& output : outputs_) output->Stop();
  outputs_.clear();
  dispatcher_.ClearBranches();
  branches_.clear();
  if (source_) source_->Close();
  return result || StopRequested();
}

bool YoloRtspApplication::PrintStartupSummary() const {
  std::string location;
  if (config_.source == kRtsp) {
    location = config_.DisplayRtspInputUrl();
  } else if (config_.source == kLocalVideo) {
    location = config_.localvideo;
  } else if (config_.source == kV4l2) {
    location = config_.device;
  }
  std::string streams;
  const std::pair<bool, const char*> roles[] = {
      {config_.enable_main, "main"}, {config_.enable_sub, "sub"}, {config_.enable_ai, "ai"}};
  for (const auto& [enabled, name] : roles) {
    if (!enabled) continue;
    if (!streams.empty()) streams += ",";
    streams += name;
  }
  const int ai_width = config_.ai_width >= 1 ? config_.ai_width : config_.camera_width;
  const int ai_height = config_.ai_height >= 1 ? config_.ai_height : config_.camera_height;
  std::ostringstream ai_stream;
  if (config_.enable_ai) {
    ai_stream << config_.rtsp_app << "/" << config_.ai_stream << " (" << ai_width << "x"
              << ai_height << ")";
  } else {
    ai_stream << "(disabled)";
  }

  LogMessage(Logger::kInfo, "APP", /*force=*/true)
      << "Starting tesmora\n"
      << "  source      : " << SourceTypeText(config_.source) << "\n"
      << "  device/url  : " << location << "\n"
      << "  streams     : " << streams << "\n"
      << "  main stream : "
      << (config_.enable_main ? config_.rtsp_app + "/" + config_.rtsp_stream : "(disabled)") << "\n"
      << "  sub stream  : "
      << (config_.enable_sub ? config_.rtsp_app + "/" + config_.sub_stream : "(disabled)") << "\n"
      << "  ai stream   : " << ai_stream.str() << "\n"
      << "  ai input    : 640x640 fixed\n"
      << "  model dir   : ./model\n"
      << "  docs        : docs/project_layout.md, docs/class_interfaces.md, docs/thread_model.md\n";
  return true;
}

bool YoloRtspApplication::PrepareSource() {
  source_ = CreateInputSource(config_);
  if (!source_) {
    LogMessage(Logger::kError, "APP") << "Failed to create input source\n";
    return false;
  }
  const SourceDescriptor descriptor = source_->Describe();
  LogMessage(Logger::kInfo, "APP") << "Prepared source adapter: " << source_->Name()
                                   << " location=" << descriptor.location
                                   << " compressed=" << YesNo(descriptor.compressed)
                                   << " raw=" << YesNo(descriptor.raw) << "\n";
  return true;
}

std::string YoloRtspApplication::ResolveModelPath() const {
  if (!config_.model.empty()) return config_.model;
  for (const char* candidate : {"model/yolov8n_rk3588.rknn", "model/yolov8s_rk3588.rknn",
                                "model/yolov8m_rk3588.rknn"}) {
    if (FileExists(candidate)) return candidate;
  }
  return std::string();
}

bool YoloRtspApplication::PrepareModel() {
  if (!config_.enable_ai) {
    LogMessage(Logger::kInfo, "APP")
        << "AI stream disabled by --streams; skip loading RKNN model and async inference worker.\n";
    return true;
  }
  const std::string path = ResolveModelPath();
  if (path.empty()) {
    LogMessage(Logger::kInfo, "APP")
        << "YOLOv8 model is not configured yet and no default model is found under ./model.\n";
    // Said at every verbosity: without it the ai stream just never shows a box.
    LogMessage(Logger::kWarn, "APP")
        << "No detection model: none given with --model and none of model/yolov8n_rk3588.rknn, "
           "model/yolov8s_rk3588.rknn, model/yolov8m_rk3588.rknn found; the ai stream runs without "
           "detections. scripts/get-model fetches one.\n";
    return true;
  }
  engine_.Configure(config_);
  if (!engine_.LoadModel(path)) {
    LogMessage(Logger::kError, "APP") << "Failed to load model: " << engine_.last_error() << "\n";
    return false;
  }
  LogMessage(Logger::kInfo, "APP")
      << "Prepared YOLOv8 model: " << engine_.model_path() << " input=" << engine_.input_width()
      << "x" << engine_.input_height() << " | " << engine_.model_info() << "\n";
  return true;
}

std::vector<StreamProfile> YoloRtspApplication::BuildStreamProfiles() const {
  // Fields: role, app, stream name, size, bitrate, OSD, detection overlay, resize mode.
  std::vector<StreamProfile> profiles;
  if (config_.enable_main) {
    profiles.push_back({kMain, config_.rtsp_app, config_.rtsp_stream, config_.output_width,
                        config_.output_height, config_.bitrate, true, false,
                        ResizeMode::kLetterbox});
  }
  if (config_.enable_sub) {
    profiles.push_back({kSub, config_.rtsp_app, config_.sub_stream, config_.sub_width,
                        config_.sub_height, config_.bitrate / 2, false, false,
                        ResizeMode::kCenterCrop});
  }
  if (config_.enable_ai) {
    profiles.push_back({kAi, config_.rtsp_app, config_.ai_stream,
                        config_.ai_width > 0 ? config_.ai_width : config_.camera_width,
                        config_.ai_height > 0 ? config_.ai_height : config_.camera_height,
                        config_.bitrate, true, true, ResizeMode::kLetterbox});
  }
  return profiles;
}

bool YoloRtspApplication::PrepareBranches() {
  const std::vector<StreamProfile> profiles = BuildStreamProfiles();
  dispatcher_.ClearBranches();
  branches_.clear();
  outputs_.clear();

  std::ostringstream summary;
  bool first = true;
  for (const StreamProfile& profile : profiles) {
    auto branch = std::make_shared<StreamBranch>(profile, kStreamBranchCapacity);
    const bool started = branch->Start([this](const UnifiedFrame& frame, const StreamProfile& p) {
      HandleDispatchedFrame(frame, p);
    });
    if (!started) {
      LogMessage(Logger::kError, "APP")
          << "Failed to start stream branch: " << StreamRoleText(profile.role) << "\n";
      dispatcher_.ClearBranches();
      branches_.clear();
      return false;
    }
    dispatcher_.AddBranch(branch);
    branches_.push_back(branch);
    outputs_.push_back(std::make_shared<BranchOutput>(profile, config_));

    if (!first) summary << ", ";
    first = false;
    summary << StreamRoleText(profile.role) << "=" << profile.width << "x" << profile.height
            << " osd=" << YesNo(profile.show_osd)
            << " ai_overlay=" << YesNo(profile.draw_detections);
  }
  LogMessage(Logger::kInfo, "APP") << "Prepared stream branches: " << summary.str() << "\n";
  return true;
}

bool YoloRtspApplication::RunCompatibilityBaseline() {
  if (config_.source == kRtsp || config_.source == kLocalVideo) return RunCompressedInputPipeline();

  LogMessage(Logger::kInfo, "APP")
      << "Entering V2 pipeline mode. "
      << "PipelineApp now runs capture/decode only; main/sub/ai RTSP streams are generated by V2 "
         "BranchOutput.\n";
  // The camera pipeline captures and decodes on this thread and hands every picture to the
  // per-frame handler; it opens the camera itself (the source adapter stays closed).
  brannik::AppConfig legacy = MakeLegacyConfig();
  legacy.decode_only = true;
  brannik::PipelineApp pipeline(legacy);
  pipeline.SetDecodedFrameCallback([this, &pipeline](const brannik::DecodedFrame& frame) {
    OnCompatibilityDecodedFrame(frame);
    if (stop_run_) pipeline.RequestStop();
  });
  return pipeline.Run() && !stop_run_;
}

bool YoloRtspApplication::RunCompressedInputPipeline() {
  if (!source_) {
    LogMessage(Logger::kError, "APP")
        << "Compressed input pipeline requires a prepared input source\n";
    return false;
  }
  if (!source_->SupportsPacketRead()) {
    LogMessage(Logger::kError, "APP")
        << "Selected source does not support packet read: " << source_->Name() << "\n";
    return false;
  }
  if (!source_->Open()) {
    if (StopRequested()) return true;
    LogMessage(Logger::kError, "APP")
        << "Failed to open compressed input source: " << source_->LastError() << "\n";
    return false;
  }
  LogMessage(Logger::kInfo, "APP") << "Entering compressed input pipeline mode. "
                                   << "Packets are pulled by the source adapter and decoded by MPP "
                                      "before entering V2 branches.\n";

  // The streams are published at the input's own rate (--fps when the probe did not learn it),
  // with evenly spaced times: the packets carry their read times, which jitter and jump at
  // every loop and reconnect.
  const double input_fps =
      source_->OutputFrameRate() > 0 ? source_->OutputFrameRate() : config_.fps;
  for (const auto& output : outputs_)
    output->SetFrameRate(static_cast<int>(std::lround(input_fps)));
  PublishInputStatus();
  FrameStamper stamper(input_fps);
  brannik::MppDecoder decoder;
  const int width = source_->OutputWidth() >= 1 ? source_->OutputWidth() : config_.camera_width;
  const int height = source_->OutputHeight() >= 1 ? source_->OutputHeight() : config_.camera_height;
  const bool opened = decoder.Open(source_->OutputCodec(), config_.fps, width, height,
                                   [this, &stamper](const brannik::DecodedFrame& frame) {
                                     brannik::DecodedFrame stamped = frame;
                                     stamped.pts_ms = stamper.Next(frame.pts_ms);
                                     OnCompatibilityDecodedFrame(stamped);
                                   });
  if (!opened) {
    LogMessage(Logger::kError, "APP") << "Failed to initialize MPP decoder for RTSP source\n";
    source_->Close();
    return false;
  }

  uint64_t n = 0;
  uint64_t reported_reconnects = 0;
  for (;;) {
    CompressedPacket packet;
    // A stop request (SIGINT/SIGTERM) ends the loop as the frame limit does.
    if (StopRequested() || stop_run_) break;
    if (!source_->ReadPacket(&packet)) {
      if (StopRequested()) break;
      LogMessage(Logger::kError, "APP")
          << "Compressed packet read failed: " << source_->LastError() << "\n";
      decoder.Close();
      source_->Close();
      return false;
    }
    if (packet.Empty()) continue;
    ++n;
    if (source_->Reconnects() != reported_reconnects) {
      reported_reconnects = source_->Reconnects();
      PublishInputStatus();
    }
    if (LogThinned(n, 5, 60)) {
      LogMessage(Logger::kInfo, "APP")
          << "Input packet #" << n << " codec=" << brannik::InputCodecText(packet.codec)
          << " size=" << packet.size << " pts_ms=" << packet.pts_ms << "\n";
    }
    if (!decoder.Decode(packet.data, packet.size, packet.end_of_stream, packet.pts_ms)) {
      LogMessage(Logger::kError, "APP") << "MPP decode failed for RTSP packet #" << n << "\n";
      decoder.Close();
      source_->Close();
      return false;
    }
    if (config_.frame_limit > 0 && n >= static_cast<uint64_t>(config_.frame_limit)) break;
  }
  if (StopRequested()) LogMessage(Logger::kInfo, "APP") << "Stop requested, shutting down\n";
  decoder.Close();
  source_->Close();
  return !stop_run_;
}

brannik::AppConfig YoloRtspApplication::MakeLegacyConfig() const { return LegacySettings(config_); }

void YoloRtspApplication::OnCompatibilityDecodedFrame(const brannik::DecodedFrame& frame) {
  // The run is ending: further pictures of the same Decode call (one call may deliver several)
  // would only fail again.
  if (stop_run_) return;
  if (AiActive() && !EnqueueAiFrame(frame)) {
    if (LogThinned(++ai_failures_, 5, 0)) {
      LogMessage(Logger::kError, "APP") << "[AI] enqueue failed for async inference\n";
    }
  }
  for (const auto& output : outputs_) {
    const int32_t role = output->profile().role;
    DetectionFrame detection;
    const DetectionFrame* matched = nullptr;
    if (role == kAi && config_.overlay_tracks) {
      if (PredictTracks(frame.pts_ms, &detection)) matched = &detection;
    } else if (role == kAi) {
      const bool hit = TryGetMatchedDetection(frame.pts_ms, &detection);
      web_status_->AddMatch(hit);
      if (hit) {
        ++match_hits_;
        matched = &detection;
      } else {
        ++match_misses_;
        if (LogThinned(match_misses_, 5, 120)) {
          LogMessage(Logger::kInfo, "APP") << "[AI-MATCH] miss frame_pts_ms=" << frame.pts_ms
                                           << " tolerance_ms=" << DetectionMatchToleranceMs()
                                           << " cache_size=" << DetectionCacheSize() << "\n";
        }
      }
    }
    if (!output->ProcessFrame(frame, matched)) {
      // Thinned: a failure that persists (a publish error) would otherwise flood the log.
      const uint64_t failures =
          ++branch_failures_[static_cast<size_t>(role) % branch_failures_.size()];
      if (LogThinned(failures)) {
        LogMessage(Logger::kError, "APP")
            << "[V2][" << StreamRoleText(role) << "] failed to generate branch stream "
            << output->profile().stream_name << "\n";
      }
      // A branch that could never be published (port in use, encoder refusing its settings)
      // would fail at every picture: the run ends instead.
      if (output->failed_for_good() && !stop_run_) {
        LogMessage(Logger::kError, "APP") << "[V2][" << StreamRoleText(role) << "] stream "
                                          << output->profile().stream_name
                                          << " cannot be published, ending the run\n";
        stop_run_ = true;
      }
    }
  }

  const UnifiedFrame unified = ConvertDecodedFrame(frame);
  if (!dispatcher_.Dispatch(unified)) {
    LogMessage(Logger::kError, "APP")
        << "Failed to dispatch decoded frame into V2 branch workers\n";
    return;
  }
  const uint64_t d = ++dispatched_frames_;
  if (!LogThinned(d, 5, 60)) return;
  LogMessage(Logger::kInfo, "APP")
      << "[V2] mirrored decoded frame #" << d << " pts_ms=" << unified.pts_ms
      << " size=" << unified.width << "x" << unified.height
      << " fmt=" << PixelFormatText(unified.format)
      << " storage=" << FrameStorageText(unified.storage)
      << " | branch_stats: " << dispatcher_.DumpStats() << "\n";
  for (const BranchStats& stats : dispatcher_.GetBranchStats()) {
    LogMessage(Logger::kInfo, "APP")
        << "[V2-QUEUE][" << StreamRoleText(stats.role) << "]"
        << " submitted=" << stats.submitted << " processed=" << stats.processed
        << " queue=" << stats.queue_depth << " drop=" << stats.dropped << "\n";
  }
  if (config_.enable_ai && d % 60 == 0) {
    const uint64_t total = match_hits_ + match_misses_;
    const double rate =
        total == 0 ? 0.0 : 100.0 * static_cast<double>(match_hits_) / static_cast<double>(total);
    LogMessage(Logger::kInfo, "APP").stream()
        << "[AI-MATCH-PERF]"
        << " hit=" << match_hits_ << " miss=" << match_misses_ << " hit_rate=" << std::fixed
        << std::setprecision(1) << rate << "%"
        << " tolerance_ms=" << DetectionMatchToleranceMs() << " cache_size=" << DetectionCacheSize()
        << "\n";
  }
}

UnifiedFrame YoloRtspApplication::ConvertDecodedFrame(const brannik::DecodedFrame& frame) const {
  UnifiedFrame unified =
      MakeUnifiedFrame(frame, source_ ? source_->Describe() : SourceDescriptor());
  unified.frame_id = dispatched_frames_ + 1;
  return unified;
}

void YoloRtspApplication::HandleDispatchedFrame(const UnifiedFrame& frame,
                                                const StreamProfile& profile) {
  if (!LogThinned(frame.frame_id, 3, 90)) return;
  LogMessage(Logger::kInfo, "APP")
      << "[V2][" << StreamRoleText(profile.role) << "] frame_id=" << frame.frame_id
      << " pts_ms=" << frame.pts_ms << " src=" << frame.width << "x" << frame.height
      << " dst=" << profile.width << "x" << profile.height
      << " fmt=" << PixelFormatText(frame.format)
      << " ai_overlay=" << YesNo(profile.draw_detections) << "\n";
}

void YoloRtspApplication::SetInferFunctionForTesting(InferFunction infer) {
  infer_for_testing_ = std::move(infer);
}

bool YoloRtspApplication::StartAiWorker() {
  if (!AiActive()) return true;
  return ai_worker_.Start([this](const brannik::DecodedFrame& frame) { InferOnWorker(frame); });
}

void YoloRtspApplication::StopAiWorker() { ai_worker_.Stop(); }

size_t YoloRtspApplication::AiQueueSize() const { return ai_worker_.QueueSize(); }

std::shared_ptr<YoloRtspApplication::AiFrameTask> YoloRtspApplication::MakeAiFrameTask(
    const brannik::DecodedFrame& frame) {
  return AiFrameTask::Make(frame);
}

bool YoloRtspApplication::EnqueueAiFrame(const brannik::DecodedFrame& frame) {
  return ai_worker_.Enqueue(frame);
}

bool YoloRtspApplication::RunInference(const brannik::DecodedFrame& frame, DetectionFrame* result,
                                       std::string* error) {
  if (infer_for_testing_) return infer_for_testing_(frame, result, error);
  const bool ok = engine_.Infer(frame, result);
  if (!ok) *error = engine_.last_error();
  return ok;
}

void YoloRtspApplication::AiInferLoop() { ai_worker_.Serve(); }

void YoloRtspApplication::InferOnWorker(const brannik::DecodedFrame& frame) {
  DetectionFrame result;
  std::string error;
  if (RunInference(frame, &result, &error)) {
    CacheDetectionResult(result);
    web_status_->AddInference(static_cast<uint64_t>(result.preprocess_us + result.npu_us),
                              result.boxes);
    if (TrackingActive()) TrackDetections(result);
    const uint64_t n = ++ai_success_;
    if (LogThinned(n, 5, 30)) {
      LogMessage line(Logger::kInfo, "APP");
      line << "[AI] frame #" << n << " input=" << result.input_width << "x" << result.input_height
           << " pts_ms=" << result.pts_ms << " preprocess=" << result.preprocess_us << "us"
           << " npu=" << result.npu_us << "us" << " boxes=" << result.boxes.size();
      if (!result.boxes.empty()) {
        const DetectionBox& first = result.boxes.front();
        line << " first=" << first.label << "@(" << first.x << "," << first.y << "," << first.width
             << "," << first.height << ") score=" << first.score;
      }
      line << "\n";
    }
  } else if (LogThinned(++ai_failures_, 5, 0)) {
    LogMessage(Logger::kError, "APP") << "[AI] inference failed: " << error << "\n";
  }
}

uint64_t YoloRtspApplication::DetectionMatchToleranceMs() const {
  return detections_.MatchToleranceMs();
}

uint64_t YoloRtspApplication::DetectionCacheMaxAgeMs() const { return detections_.MaxAgeMs(); }

void YoloRtspApplication::CacheDetectionResult(const DetectionFrame& result) {
  detections_.Add(result);
}

bool YoloRtspApplication::TryGetMatchedDetection(uint64_t pts_ms, DetectionFrame* out) const {
  return detections_.Match(pts_ms, out);
}

size_t YoloRtspApplication::DetectionCacheSize() const { return detections_.Size(); }

namespace {

// The broker settings from the command line; the password comes from its file only.
bool MakeMqttSettings(const AppConfigV2& config, MqttSettings* mqtt, std::string* error) {
  if (!ParseMqttUrl(config.mqtt_url, mqtt, error) ||
      !CheckMqttTopicPrefix(config.mqtt_topic_prefix, error)) {
    return false;
  }
  if (!config.mqtt_password_file.empty()) {
    if (mqtt->username.empty()) {
      *error = "--mqtt-password-file requires a user in --mqtt-url (mqtt://user@host)";
      return false;
    }
    if (!ReadPasswordFile(config.mqtt_password_file, &mqtt->password, error)) return false;
  }
  mqtt->topic_prefix = config.mqtt_topic_prefix;
  mqtt->camera = config.rtsp_stream;
  return true;
}

}  // namespace

void YoloRtspApplication::AddEventSink(std::shared_ptr<EventSink> sink) {
  events_.Add(std::move(sink));
}

bool YoloRtspApplication::PrepareEvents() {
  epoch_offset_s_ =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
      static_cast<double>(MonotonicMs()) / 1000.0;
  TrackerSettings settings;
  settings.end_after_s = static_cast<double>(config_.track_end_ms) / 1000.0;
  tracker_ = ObjectTracker(settings);
  // Events are named after the main stream, the camera's name on the server.
  const std::string camera = config_.rtsp_stream;
  if (!config_.events_file.empty()) {
    auto file = std::make_shared<JsonLinesSink>(camera);
    std::string error;
    if (!file->Open(config_.events_file, &error)) {
      LogMessage(Logger::kError, "EVENTS") << error << "\n";
      return false;
    }
    events_.Add(file);
    LogMessage(Logger::kInfo, "EVENTS")
        << "Writing track events to " << config_.events_file << "\n";
  }
  if (!config_.mqtt_url.empty()) {
    MqttSettings mqtt;
    std::string error;
    if (!MakeMqttSettings(config_, &mqtt, &error)) {
      LogMessage(Logger::kError, "EVENTS") << error << "\n";
      return false;
    }
    auto publisher = std::make_shared<MqttPublisher>(mqtt);
    if (!publisher->Start(&error)) {
      LogMessage(Logger::kError, "EVENTS") << error << "\n";
      return false;
    }
    events_.Add(publisher);
    LogMessage(Logger::kInfo, "EVENTS")
        << "Publishing track events to MQTT broker " << mqtt.host << ":" << mqtt.port << " under "
        << publisher->Topic("") << "\n";
  }
  if (TrackingActive() && !config_.enable_ai) {
    LogMessage(Logger::kWarn, "EVENTS")
        << "Tracking needs the ai stream (--streams with ai); no events will come\n";
  }
  return true;
}

void YoloRtspApplication::TrackDetections(const DetectionFrame& result) {
  std::vector<TrackEvent> events;
  tracker_.Update(result.boxes, FrameTime(result.pts_ms), &events);
  for (const TrackEvent& event : events) events_.OnEvent(event);
  std::map<std::string, int> counts = tracker_.LiveCounts();
  // A label that was counted stays in the report with 0 once its last track is gone.
  for (const auto& [label, count] : reported_counts_) counts.emplace(label, 0);
  if (counts != reported_counts_) {
    events_.OnCounts(counts);
    reported_counts_ = std::move(counts);
  }
  if (!config_.overlay_tracks) return;
  // Only what this pass saw is drawn: a track it did not match is an object that left, or one
  // that moved where its filter did not expect it, and its box would be drawn on nothing.
  const double time = FrameTime(result.pts_ms);
  std::vector<TrackedObject> tracked;
  for (TrackedObject& track : tracker_.ConfirmedTracks()) {
    if (track.last_seen == time) tracked.push_back(std::move(track));
  }
  // A result stays the latest for about one interval after it arrives, and arrives about one
  // interval after its picture (the worker is busy all the time with a slow detector): the boxes
  // follow their objects that far and stop there rather than run ahead of them.
  const double lead = 2.0 * tracker_.interval();
  MutexLock lock(tracks_mutex_);
  tracked_ = std::move(tracked);
  tracked_width_ = result.frame_width;
  tracked_height_ = result.frame_height;
  tracked_lead_s_ = lead;
}

void YoloRtspApplication::FinishEvents() {
  if (events_.empty()) return;
  std::vector<TrackEvent> events;
  tracker_.EndAll(FrameTime(static_cast<uint64_t>(MonotonicMs())), &events);
  for (const TrackEvent& event : events) events_.OnEvent(event);
  for (auto& [label, count] : reported_counts_) count = 0;
  if (!reported_counts_.empty()) events_.OnCounts(reported_counts_);
  events_.Close();
}

bool YoloRtspApplication::PredictTracks(uint64_t pts_ms, DetectionFrame* out) const {
  MutexLock lock(tracks_mutex_);
  if (tracked_width_ <= 0) return false;
  out->pts_ms = pts_ms;
  out->frame_width = tracked_width_;
  out->frame_height = tracked_height_;
  out->boxes.clear();
  const double time = FrameTime(pts_ms);
  for (const TrackedObject& track : tracked_) {
    const TrackBox b = track.BoxAt(std::min(time, track.last_seen + tracked_lead_s_));
    DetectionBox box;
    box.x = static_cast<int32_t>(std::lround(b.x1));
    box.y = static_cast<int32_t>(std::lround(b.y1));
    box.width = static_cast<int32_t>(std::lround(b.x2 - b.x1));
    box.height = static_cast<int32_t>(std::lround(b.y2 - b.y1));
    box.class_id = track.class_id;
    box.score = track.score;
    box.label = std::to_string(track.id) + " " + track.label;
    out->boxes.push_back(std::move(box));
  }
  return true;
}

}  // namespace velkor
