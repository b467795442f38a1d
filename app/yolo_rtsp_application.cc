/*
 * Drives a run from configuration to shutdown, with decoding, rendering and publishing on the main
 * thread. Compressed input comes from a reader thread as packets, while the camera path gets its
 * pictures from PipelineApp. Both paths end in OnCompatibilityDecodedFrame, which offers the
 * picture to detection, renders it to the outputs and then dispatches a frame to the branch
 * workers for tracing. When compressed input falls silent, filler pictures go straight to the
 * outputs instead. A branch that can never be published sets stop_run_, which both input paths
 * check to end the run.
 */
#include "app/yolo_rtsp_application.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <utility>

#include "app/frame_stamper.h"
#include "app/input_reader.h"
#include "codec/mpp_decoder.h"
#include "common/clock.h"
#include "common/logger.h"
#include "common/stop_request.h"
#include "legacy/pipeline_app.h"
#include "output/branch_output.h"
#include "output/no_signal_picture.h"
#include "source/source_factory.h"

namespace velkor {
namespace {

// Each branch holds at most four waiting frames; a fifth pushes out the oldest, so a slow trace
// handler costs frames rather than memory.
constexpr size_t kStreamBranchCapacity = 4;

bool FileExists(const std::string& path) {
  if (path.empty()) return false;
  // A file counts as present only if it can be opened for reading, so an unreadable one is passed
  // over like an absent one.
  std::ifstream file(path, std::ios::binary);
  return file.good();
}

}  // namespace

// web_ and detection_ are built from the member config_, not from the parameter, which has been
// moved from by then. The declaration order matters: config_ and engine_ come before the parts
// that refer to them, and web_ comes before detection_, which takes its status.
YoloRtspApplication::YoloRtspApplication(AppConfigV2 config)
    : config_(std::move(config)), web_(config_), detection_(config_, &engine_, web_.status()) {}

YoloRtspApplication::~YoloRtspApplication() { StopAiWorker(); }

bool YoloRtspApplication::Run() {
  DCHECK_RUN_ON(&main_thread_);
  // A stop requested while a step was failing (opening or probing the input cut short by the
  // signal) is a clean stop, not a failure.
  if (!PrintStartupSummary() || !detection_.Prepare() || !PrepareSource() || !PrepareModel() ||
      !PrepareBranches()) {
    return StopRequested();
  }
  // Runs after PrepareBranches because it taps the outputs made there, and after PrepareModel
  // because it shows the loaded path. An empty path stands for no loaded model.
  if (auto recent = web_.Start(outputs_, engine_.loaded() ? engine_.model_path() : std::string(),
                               source_.get())) {
    // The sink is added before StartAiWorker, so the worker begins with its sinks complete.
    detection_.AddSink(std::move(recent));
  }
  StartAiWorker();
  const bool result = RunCompatibilityBaseline();

  // The worker goes first, so that no result arrives for a stopped branch.
  service_.Stopping();
  StopAiWorker();
  // Comes after the worker has stopped, so nothing adds results during the finishing, and before
  // web_.Stop, while the server is still there to show what it reports.
  detection_.Finish();
  web_.Stop();
  for (const auto& output : outputs_) output->Stop();
  outputs_.clear();
  // Both lists are emptied to let the branches go. Destroying a branch joins its worker, which
  // first hands its queued frames to HandleDispatchedFrame on this object, so this has to happen
  // while the application is alive.
  dispatcher_.ClearBranches();
  branches_.clear();
  if (source_) source_->Close();
  // A stop request makes the run a success even when the input loop reported a failure on its way
  // out.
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
  // The same fallback as in BuildStreamProfiles, so the size printed here is the one the ai stream
  // gets.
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
  DCHECK_RUN_ON(&main_thread_);
  source_ = CreateInputSource(config_);
  if (!source_) {
    LogMessage(Logger::kError, "APP") << "Failed to create input source\n";
    return false;
  }
  // The source is only described here, not opened. RunCompressedInputPipeline opens it later, and
  // the descriptor is kept because ConvertDecodedFrame needs it for every picture.
  const SourceDescriptor descriptor = source_->Describe();
  source_descriptor_ = descriptor;
  LogMessage(Logger::kInfo, "APP")
      << "Prepared source adapter: " << source_->Name() << " location=" << descriptor.location
      << " compressed=" << YesNo(descriptor.compressed) << " raw=" << YesNo(descriptor.raw) << "\n";
  return true;
}

std::string YoloRtspApplication::ResolveModelPath() const {
  // A configured path is returned without a check. If it does not load, PrepareModel fails the run
  // rather than falling back to a default model.
  if (!config_.model.empty()) return config_.model;
  return FindDefaultModel({"model", kServiceModelDir});
}

std::string FindDefaultModel(const std::vector<std::string>& folders) {
  // The folder outranks the model name: with yolov8s in the first folder and yolov8n in the
  // second, the yolov8s of the first is taken.
  for (const std::string& folder : folders) {
    for (const char* name : {"yolov8n_rk3588.rknn", "yolov8s_rk3588.rknn", "yolov8m_rk3588.rknn"}) {
      const std::string candidate = folder + "/" + name;
      if (FileExists(candidate)) return candidate;
    }
  }
  return std::string();
}

// Fails only when a model was found and did not load. With the ai role off, or with no model
// found, the run goes on and the video streams are not affected.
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
        << "No detection model: none given with --model and none of yolov8n_rk3588.rknn, "
           "yolov8s_rk3588.rknn, yolov8m_rk3588.rknn found in ./model or "
        << kServiceModelDir
        << "; the ai stream runs without detections. scripts/get-model fetches one.\n";
    return true;
  }
  // The engine is configured before LoadModel, and both calls happen before StartAiWorker, because
  // from then on the engine belongs to the worker.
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

// The order main, sub, ai carries over to branches_ and outputs_, so it is also the order in which
// PublishToOutputs renders each picture. A disabled role gets no profile and therefore neither a
// branch nor an output.
std::vector<StreamProfile> YoloRtspApplication::BuildStreamProfiles() const {
  // Fields: role, app, stream name, size, bitrate, OSD, detection overlay, resize mode.
  std::vector<StreamProfile> profiles;
  if (config_.enable_main) {
    profiles.push_back({kMain, config_.rtsp_app, config_.rtsp_stream, config_.output_width,
                        config_.output_height, config_.bitrate, true, false,
                        ResizeMode::kLetterbox});
  }
  if (config_.enable_sub) {
    // The sub stream gets half the configured bitrate by integer division: 4000 gives 2000, and
    // 4001 gives 2000 too.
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

// Each profile yields two separate things: a StreamBranch, whose worker only traces, and a
// BranchOutput, which PublishToOutputs calls on the main thread. Lists from an earlier call are
// emptied first, so calling this again does not double the streams.
bool YoloRtspApplication::PrepareBranches() {
  DCHECK_RUN_ON(&main_thread_);
  const std::vector<StreamProfile> profiles = BuildStreamProfiles();
  dispatcher_.ClearBranches();
  branches_.clear();
  outputs_.clear();

  std::ostringstream summary;
  bool first = true;
  for (const StreamProfile& profile : profiles) {
    auto branch = std::make_shared<StreamBranch>(profile, kStreamBranchCapacity);
    // The handler captures this and runs on the branch's worker, so it may touch no main-thread
    // field; HandleDispatchedFrame keeps to its arguments.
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
  DCHECK_RUN_ON(&main_thread_);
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
  // The callback holds a reference to pipeline, which is valid because the callback is invoked
  // from within pipeline.Run below. A stop can only be requested from inside it, since Run
  // occupies this thread until the end.
  pipeline.SetDecodedFrameCallback([this, &pipeline](const brannik::DecodedFrame& frame) {
    DCHECK_RUN_ON(&main_thread_);
    OnCompatibilityDecodedFrame(frame);
    if (stop_run_) pipeline.RequestStop();
  });
  // A run ended by stop_run_ counts as failed even if the pipeline itself finished normally.
  return pipeline.Run() && !stop_run_;
}

// Opens the source, gives it to an InputReader thread and then loops on this thread: send a filler
// if a picture is overdue, wait for an item, adapt to a changed input, decode. Decoding calls
// OnInputPicture on this same thread, so the picture state needs no lock. Returns true on a stop
// request or at the frame limit, and false on a read, decoder or publishing failure.
bool YoloRtspApplication::RunCompressedInputPipeline() {
  DCHECK_RUN_ON(&main_thread_);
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
  // Retrying for ever, an input that cannot be opened now is waited for by the reader, the
  // streams showing that there is no signal meanwhile.
  const bool wait_for_input = config_.rtsp_reconnect_attempts == 0;
  const bool opened = source_->Open();
  // An input that will not open is fatal unless retries are unlimited. With unlimited retries the
  // loop starts without a decoder, and the first packet opens one.
  if (!opened && (!wait_for_input || StopRequested())) {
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
  InputSnapshot input = SnapshotOf(*source_);
  double input_fps = opened && input.fps > 0 ? input.fps : config_.fps;
  // The outputs take a whole number while the stamper keeps the exact rate: 29.97 sets the outputs
  // to 30 but still spaces the times for 29.97.
  for (const auto& output : outputs_)
    output->SetFrameRate(static_cast<int>(std::lround(input_fps)));
  web_.PublishInput(&input);
  FrameStamper stamper(input_fps);
  brannik::MppDecoder decoder;
  bool decoder_open = false;
  brannik::InputCodec decoder_codec = input.codec;
  // Captures input by reference and so opens the decoder for whatever input holds at the call. The
  // loop must therefore update input before calling it. An unknown size falls back to the camera
  // size.
  auto open_decoder = [&]() {
    const int width = input.width >= 1 ? input.width : config_.camera_width;
    const int height = input.height >= 1 ? input.height : config_.camera_height;
    decoder_codec = input.codec;
    decoder_open = decoder.Open(input.codec, config_.fps, width, height,
                                [this, &stamper](const brannik::DecodedFrame& frame) {
                                  // The callback gets a const frame, so the new time goes into a
                                  // copy. From here on the stamped time is the only one used,
                                  // including for matching detections.
                                  brannik::DecodedFrame stamped = frame;
                                  stamped.pts_ms = stamper.Next(frame.pts_ms);
                                  OnInputPicture(stamped);
                                });
    return decoder_open;
  };
  if (opened && !open_decoder()) {
    LogMessage(Logger::kError, "APP") << "Failed to initialize MPP decoder for RTSP source\n";
    source_->Close();
    return false;
  }

  // The source is the reader's from here until it stops.
  InputReader reader(source_.get());
  reader.Start();
  no_signal_ = std::make_unique<NoSignalPicture>(config_.camera_width, config_.camera_height);
  // The silence is counted from now although no picture has come yet, so an input that never
  // delivers gets fillers like one that was lost.
  last_picture_ms_ = MonotonicMs();
  int64_t last_packet_ms = last_picture_ms_;
  int64_t next_filler_ms = 0;
  bool ok = true;
  uint64_t n = 0;
  for (;;) {
    // A stop request (SIGINT/SIGTERM) ends the loop as the frame limit does.
    if (StopRequested() || stop_run_) break;
    const int64_t now = MonotonicMs();
    // At 25 fps the period is 40 ms and three periods are 120 ms, so the 500 ms floor decides. At
    // 5 fps the period is 200 ms and filling starts after 600 ms. The minimum of 1 ms keeps the
    // schedule moving at very high rates.
    const int64_t period_ms = std::max<int64_t>(1, std::lround(1000.0 / input_fps));
    // A picture late by more than a few frame times: the streams go on with pictures of their
    // own at their rate, so that no viewer sees the stream stop.
    const int64_t fill_after_ms = std::max<int64_t>(500, 3 * period_ms);
    const int64_t silent_ms = now - last_picture_ms_;
    int64_t wait_ms = fill_after_ms - silent_ms;
    if (silent_ms >= fill_after_ms) {
      // A due time no later than the last picture is left over from an earlier gap, so the
      // schedule restarts at now. Example at 25 fps: the last picture came at 10000, the first
      // filler goes out at 10500 and the next is due at 10540.
      if (next_filler_ms <= last_picture_ms_) next_filler_ms = now;
      if (now >= next_filler_ms) {
        // Fillers take their times from the same stamper as real pictures, so the streams keep one
        // clock across the gap. The last argument tells whether packets are missing as well, or
        // only pictures.
        PublishFiller(silent_ms, stamper.Next(static_cast<uint64_t>(now)),
                      now - last_packet_ms >= fill_after_ms);
        next_filler_ms += period_ms;
        // Fillers missed during a long step are skipped, not sent in a burst: due at 10540 but
        // reached at 10700, the next would be 10580, so it becomes 10740.
        if (next_filler_ms < now) next_filler_ms = now + period_ms;
      }
      wait_ms = next_filler_ms - now;
    }
    InputItem item;
    // An empty-handed wait returns to the top, where stop requests and due fillers are checked.
    // The wait is bounded by the next filler's time, and the clamp covers a time already past.
    if (!reader.Pop(&item, std::max<int64_t>(0, wait_ms))) continue;
    if (item.failed) {
      // A read cut short by a stop request leaves ok true, so it is not reported as a failure.
      if (StopRequested()) break;
      LogMessage(Logger::kError, "APP")
          << (decoder_open ? "Compressed packet read failed: "
                           : "Failed to open compressed input source: ")
          << item.error << "\n";
      ok = false;
      break;
    }
    // An empty packet neither counts toward the frame limit nor refreshes last_packet_ms.
    if (item.packet.Empty()) continue;
    last_packet_ms = MonotonicMs();
    ++n;
    // Compares with the previous snapshot, so it has to stand before input is overwritten below.
    // The closed decoder covers an input that opened only after the loop began, whose reconnect
    // count may not have changed.
    if (item.input.reconnects != input.reconnects || !decoder_open) {
      web_.PublishInput(&item.input);
    }
    // After a reconnect the input may come back with another codec or rate: the decoder is
    // opened for what comes, the streams keep their parameters and their clock.
    if (decoder_open && item.packet.codec != decoder_codec) {
      LogMessage(Logger::kWarn, "APP")
          << "Input codec changed to " << brannik::InputCodecText(item.packet.codec)
          << ", reopening the decoder\n";
      decoder.Close();
      decoder_open = false;
    }
    input = item.input;
    // The packet's own codec replaces the snapshot's, because the check above compares packets
    // with decoder_codec and open_decoder records input.codec there.
    input.codec = item.packet.codec;
    // Differences up to 0.01 are ignored, so 25 against 25.005 changes nothing. A change from 25
    // to 30 resets the stamper and shortens the filler period from 40 to 33 ms.
    if (input.fps > 0 && std::abs(input.fps - input_fps) > 0.01) {
      input_fps = input.fps;
      stamper.SetRate(input_fps);
    }
    if (!decoder_open && !open_decoder()) {
      LogMessage(Logger::kError, "APP") << "Failed to initialize MPP decoder for RTSP source\n";
      ok = false;
      break;
    }
    const CompressedPacket& packet = item.packet;
    if (LogThinned(n, 5, 60)) {
      LogMessage(Logger::kInfo, "APP")
          << "Input packet #" << n << " codec=" << brannik::InputCodecText(packet.codec)
          << " size=" << packet.size << " pts_ms=" << packet.pts_ms << "\n";
    }
    if (!decoder.Decode(packet.data, packet.size, packet.end_of_stream, packet.pts_ms)) {
      LogMessage(Logger::kError, "APP") << "MPP decode failed for RTSP packet #" << n << "\n";
      ok = false;
      break;
    }
    // The limit counts non-empty packets, not pictures, and is tested after decoding, so a limit
    // of 100 still decodes packet 100. Zero or less means no limit.
    if (config_.frame_limit > 0 && n >= static_cast<uint64_t>(config_.frame_limit)) break;
  }
  if (StopRequested()) LogMessage(Logger::kInfo, "APP") << "Stop requested, shutting down\n";
  // The reader stops first because its thread uses source_ until then; only afterwards may this
  // thread close the source. The decoder is closed while the stamper and no_signal_, which its
  // callback reaches, still exist.
  reader.Stop();
  decoder.Close();
  source_->Close();
  no_signal_.reset();
  return ok && !stop_run_;
}

void YoloRtspApplication::OnInputPicture(const brannik::DecodedFrame& frame) {
  DCHECK_RUN_ON(&main_thread_);
  // Restarts the silence count, which ends the filling. Fillers do not pass through here, so they
  // cannot hide an outage by looking like input.
  last_picture_ms_ = MonotonicMs();
  if (no_signal_ != nullptr) no_signal_->Keep(frame);
  SetInputUp(true, last_picture_ms_);
  OnCompatibilityDecodedFrame(frame);
}

void YoloRtspApplication::SetInputUp(bool up, int64_t at_ms) {
  DCHECK_RUN_ON(&main_thread_);
  // Repeated reports of the same state end here, so callers may report at every picture and every
  // filler, and the log and sinks hear only of changes.
  if (input_up_known_ && input_up_ == up) return;
  const bool first = !input_up_known_;
  input_up_known_ = true;
  input_up_ = up;
  // Converts a monotonic time to wall-clock seconds by subtracting its age: for an at_ms 3000 ms
  // ago, the result is the current wall time less 3 s.
  const double time = static_cast<double>(WallClockMs() - (MonotonicMs() - at_ms)) / 1000.0;
  if (!up) {
    LogMessage(Logger::kWarn, "APP") << "Input lost: no picture for " << kInputUpMs / 1000
                                     << " s; the streams show NO SIGNAL until it returns\n";
  } else if (!first) {
    // The first picture of a run is no return, so nothing is logged for it. The duration runs from
    // the last picture before the loss, in whole seconds: lost at 10000 and back at 25500 gives
    // 15.
    LogMessage(Logger::kWarn, "APP")
        << "Input back after " << (at_ms - input_down_at_ms_) / 1000 << " s\n";
  }
  if (!up) input_down_at_ms_ = at_ms;
  detection_.InputState(up, time);
}

void YoloRtspApplication::PublishFiller(int64_t silent_ms, uint64_t pts_ms, bool input_silent) {
  DCHECK_RUN_ON(&main_thread_);
  const bool down = silent_ms >= kInputUpMs;
  // The loss is dated to the last picture, not to the moment the threshold was passed. Before that
  // threshold the gap is filled too, but the input does not yet count as lost.
  if (down) SetInputUp(false, last_picture_ms_);
  const brannik::DecodedFrame* filler = no_signal_->Filler(down, silent_ms, pts_ms);
  if (filler == nullptr) return;
  // Only the outputs get a filler: it is not offered to detection, not dispatched to the branches,
  // and drawn without boxes, since no detection belongs to it.
  PublishToOutputs(*filler, /*with_detections=*/false);
  // The loop is alive while the input is silent; a decoder that takes packets and gives no
  // pictures is not, and the service manager's watchdog must see that.
  if (input_silent) TellServiceManager();
}

brannik::AppConfig YoloRtspApplication::MakeLegacyConfig() const { return LegacySettings(config_); }

void YoloRtspApplication::OnCompatibilityDecodedFrame(const brannik::DecodedFrame& frame) {
  DCHECK_RUN_ON(&main_thread_);
  // The run is ending: further pictures of the same Decode call (one call may deliver several)
  // would only fail again.
  if (stop_run_) return;
  web_.status()->NotePicture();
  // Offered before publishing, so detection can begin on the picture while this thread renders and
  // encodes it.
  detection_.Offer(frame);
  PublishToOutputs(frame, /*with_detections=*/true);
  TellServiceManager();

  const UnifiedFrame unified = ConvertDecodedFrame(frame);
  // A failed dispatch only costs the trace, as the outputs already have the picture. The counter
  // below then stays as it was, and the next frame takes the same frame_id.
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
  if (config_.enable_ai && d % 60 == 0) detection_.LogMatchSummary();
}

// Gives one picture to each output in turn. A failing output does not keep the others from getting
// the picture, and ending the run is left to the input loop through stop_run_.
void YoloRtspApplication::PublishToOutputs(const brannik::DecodedFrame& frame,
                                           bool with_detections) {
  DCHECK_RUN_ON(&main_thread_);
  OverlayShapes shapes;
  // The shapes are fetched once per picture, before the loop, while detections are looked up only
  // for the ai role. Other roles are passed null for both.
  const bool with_shapes = with_detections && detection_.OverlayShapesNow(&shapes);
  for (const auto& output : outputs_) {
    const int32_t role = output->profile().role;
    DetectionFrame detection;
    const bool drawn =
        with_detections && role == kAi && detection_.DetectionsFor(frame.pts_ms, &detection);
    if (!output->ProcessFrame(frame, drawn ? &detection : nullptr,
                              with_shapes && role == kAi ? &shapes : nullptr)) {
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
        LogMessage(Logger::kError, "APP")
            << "[V2][" << StreamRoleText(role) << "] stream " << output->profile().stream_name
            << " cannot be published, ending the run\n";
        stop_run_ = true;
      }
    }
  }
}

void YoloRtspApplication::TellServiceManager() {
  DCHECK_RUN_ON(&main_thread_);
  // Ready goes out once, with the first picture, before the first Alive. A later call, whether for
  // a picture or a filler, sends Alive alone.
  if (!service_ready_) {
    service_ready_ = true;
    service_.Ready();
  }
  service_.Alive();
}

UnifiedFrame YoloRtspApplication::ConvertDecodedFrame(const brannik::DecodedFrame& frame) const {
  DCHECK_RUN_ON(&main_thread_);
  UnifiedFrame unified = MakeUnifiedFrame(frame, source_descriptor_);
  // The number this frame will have once dispatched: with 0 dispatched so far it is 1, the same
  // value the counter takes after a successful Dispatch.
  unified.frame_id = dispatched_frames_ + 1;
  return unified;
}

void YoloRtspApplication::HandleDispatchedFrame(const UnifiedFrame& frame,
                                                const StreamProfile& profile) {
  // Thinning goes by the frame's own number, so the workers share no counter and the branches
  // trace the same frames, apart from those a full queue dropped.
  if (!LogThinned(frame.frame_id, 3, 90)) return;
  LogMessage(Logger::kInfo, "APP")
      << "[V2][" << StreamRoleText(profile.role) << "] frame_id=" << frame.frame_id
      << " pts_ms=" << frame.pts_ms << " src=" << frame.width << "x" << frame.height
      << " dst=" << profile.width << "x" << profile.height
      << " fmt=" << PixelFormatText(frame.format)
      << " ai_overlay=" << YesNo(profile.draw_detections) << "\n";
}

std::shared_ptr<YoloRtspApplication::AiFrameTask> YoloRtspApplication::MakeAiFrameTask(
    const brannik::DecodedFrame& frame) {
  return AiFrameTask::Make(frame);
}

}  // namespace velkor
