/*
 * Keeps one compressed video input running: it probes the input, starts a backend, hands out its
 * packets and rebuilds the backend when a read fails. ReadPacket drives the cycle: it opens on
 * demand, reads from backend_, and on failure calls RestartPipe, which drops the backend and goes
 * through ProbeAndStart again. The probed codec is passed to the pipe and stamped on the packets
 * ReadPacket returns. last_error_ is more than a message, since its text also decides whether a
 * local file simply ended. attempt_deadline_ms_ carries the time limit of a reconnect through its
 * steps.
 */
#include "source/rtsp_source.h"

#include <algorithm>
#include <utility>

#include "common/clock.h"
#include "common/logger.h"
#include "common/stop_request.h"
#include "source/ffmpeg_pipe.h"
#include "source/ffmpeg_version.h"
#include "source/libav_demux.h"
#include "source/stream_probe.h"

namespace velkor {

namespace {

// IsLocalVideoEof compares last_error_ with these texts character by character. Rewording one here
// but not where it is produced would turn the end of a file into a read failure, with a pause and
// a counted reconnect.
const char* const kEofTexts[] = {
    "local video reached EOF",
    "ffmpeg elementary pipe reached EOF",
    "ffmpeg mjpeg pipe reached EOF",
};

}  // namespace

RtspSource::RtspSource(AppConfigV2 config) : config_(std::move(config)) {
  // The tools echo the location they were given; their texts reach last_error and the log.
  if (LocationCarriesCredentials())
    capture_.SetMask(EffectiveInputLocation(), DisplayInputLocation());
}

RtspSource::~RtspSource() { Close(); }

const char* RtspSource::Name() const { return IsLocalVideo() ? "LocalVideoSource" : "RtspSource"; }

SourceDescriptor RtspSource::Describe() const {
  SourceDescriptor descriptor;
  descriptor.type = config_.source;
  descriptor.label = IsLocalVideo() ? "local-video-input" : "rtsp-network-input";
  descriptor.location = IsLocalVideo() ? config_.localvideo : DisplayInputLocation();
  descriptor.compressed = true;
  descriptor.raw = false;
  return descriptor;
}

std::string RtspSource::EffectiveInputLocation() const {
  if (IsLocalVideo()) return config_.localvideo;
  return InsertRtspCredentials(config_.rtsp_input_url, config_.rtsp_username,
                               config_.rtsp_password);
}

std::string RtspSource::DisplayInputLocation() const {
  if (IsLocalVideo()) return config_.localvideo;
  // The configuration knows which characters it inserted, so it masks a password holding
  // '@', ':' or '/' completely.
  return config_.DisplayRtspInputUrl();
}

// Decided by comparing the two forms, so a URL that masking leaves unchanged counts as carrying no
// credentials.
bool RtspSource::LocationCarriesCredentials() const {
  return !IsLocalVideo() && EffectiveInputLocation() != DisplayInputLocation();
}

int64_t RtspSource::NetworkTimeoutUs() const {
  if (IsLocalVideo() || config_.rtsp_timeout_ms <= 0) return 0;
  const std::string location = EffectiveInputLocation();
  if (location.rfind("rtsp://", 0) != 0 && location.rfind("rtsps://", 0) != 0) return 0;
  // The cast comes before the multiplication so that the product is computed in 64 bits; 5000 ms
  // gives 5000000 us.
  return static_cast<int64_t>(config_.rtsp_timeout_ms) * 1000;
}

ToolOptions RtspSource::ToolTimeoutOption(const char* tool) const {
  const int64_t timeout_us = NetworkTimeoutUs();
  // Returning here also spares the version lookup of the tool when there is no timeout to pass.
  if (timeout_us <= 0) return ToolOptions();
  return {{RtspSocketTimeoutOption(ToolLibavformatMajor(tool)), std::to_string(timeout_us)}};
}

// Judges by last_error_ alone, so it has to be asked before another step overwrites that text.
bool RtspSource::IsLocalVideoEof() const {
  if (!IsLocalVideo()) return false;
  for (const char* text : kEofTexts) {
    if (last_error_ == text) return true;
  }
  return false;
}

bool RtspSource::Open() {
  if (opened_) return true;
  const std::string location = IsLocalVideo() ? config_.localvideo : config_.ResolvedRtspInputUrl();
  if (location.empty()) {
    last_error_ = IsLocalVideo() ? "Local video path is empty" : "RTSP input URL is empty";
    return false;
  }

  // The first open has no deadline as a whole (each step has the socket timeout): probing a
  // healthy camera may take longer than a short timeout allows.
  attempt_deadline_ms_ = 0;
  // On failure opened_ stays false, so the next Open or ReadPacket starts over with a new probe.
  if (!ProbeAndStart(true)) return false;

  opened_ = true;
  LogMessage(Logger::kInfo, "APP")
      << (IsLocalVideo() ? "Local video source opened: path=" : "RTSP source opened: url=")
      << DisplayInputLocation() << " codec=" << brannik::InputCodecFfmpegName(output_codec_)
      << " size=" << output_width_ << "x" << output_height_
      << " backend=" << (backend() == kBackendLibav ? "libavformat" : "ffmpeg-pipe") << "\n";
  return true;
}

void RtspSource::Close() {
  // The pipe backend was started with a pointer to capture_, so the backend goes before the
  // capture is discarded.
  backend_.reset();
  opened_ = false;
  capture_.Delete();
}

bool RtspSource::ReadPacket(CompressedPacket* packet) {
  if (packet == nullptr) {
    last_error_ = "packet pointer is null";
    return false;
  }
  // Cleared before the open can fail, so that the early returns below leave nothing of the
  // previous packet in the caller's hands.
  packet->bytes.clear();
  packet->data = nullptr;
  packet->size = 0;
  packet->holder.reset();
  packet->end_of_stream = false;
  packet->pts_ms = 0;
  packet->codec = brannik::InputCodec::kMjpeg;

  // Retrying for ever, an input that cannot be opened (a camera down at start) is waited for
  // as one that dropped: the loop below reconnects it.
  if (!opened_ && !Open()) {
    // With a limited number of attempts, a failed open ends the call at once and uses none of
    // them.
    if (!RetriesForever() || Stopped()) return false;
    LogMessage(Logger::kWarn, "APP")
        << "Input not available, waiting for it: " << last_error_ << "\n";
  }

  const int attempts = config_.rtsp_reconnect_attempts;
  // Each round is one read and, if that fails, one restart. With 3 attempts on an open source that
  // is at most three reads and three restarts; a backend started by the third restart is first
  // read by the next call.
  for (int attempt = 0; RetriesForever() || attempt < attempts; ++attempt) {
    // After a failed reconnect attempt the source is closed: that attempt counts as one.
    if (opened_ && backend_ != nullptr && TakeReadResult(backend_->Read(packet))) {
      packet->codec = output_codec_;
      // Only a delivered packet ends the outage. A restart that succeeds does not, so a camera
      // that accepts connections but sends nothing still gets growing pauses.
      failures_in_row_ = 0;
      return true;
    }
    // A stop ends the read as it is; the tool may have ended because of the same signal.
    if (Stopped()) {
      last_error_ = "stop requested";
      return false;
    }
    // The argument is evaluated before the call, while last_error_ still holds the text of the
    // failed read.
    if (!RestartPipe(IsLocalVideoEof())) {
      if (Stopped()) return false;
      if (!RetriesForever() || LogThinned(failures_in_row_, 5, 60)) {
        LogMessage(Logger::kWarn, "APP") << "Reconnect attempt failed: " << last_error_ << "\n";
      }
    }
  }
  last_error_ = "RTSP reconnect exceeded retry budget";
  return false;
}

int64_t RtspSource::ReconnectPauseMs() const {
  const int64_t base = config_.rtsp_reconnect_ms;
  if (!RetriesForever() || failures_in_row_ == 0) return base;
  // The pause after the first restart is the configured one; each restart since the last
  // packet doubles it.
  // Doubles from the configured pause (100 ms when that is 0, so that a camera refusing at once
  // is not asked in a busy loop) up to the bound.
  int64_t pause = base > 0 ? base : 100;
  // With a base of 1000 ms and the bound not yet reached, 1 earlier failure gives 2000 and 2 give
  // 4000; with a base of 0 they give 200 and 400. Stopping at the bound also keeps a long outage
  // from overflowing the value.
  for (uint64_t i = 0; i < failures_in_row_ && pause < kMaxReconnectPauseMs; ++i) pause *= 2;
  // The last doubling may overshoot the bound, which min cuts off; max then keeps a configured
  // pause that is itself longer than the bound.
  return std::max(base, std::min(pause, kMaxReconnectPauseMs));
}

// Nothing clears the flag again, so an interrupt is final for this object: a later Open fails with
// "stop requested".
void RtspSource::Interrupt() { interrupted_.store(true); }

bool RtspSource::Stopped() const { return StopRequested() || interrupted_.load(); }

bool RtspSource::RestartPipe(bool local_eof) {
  // The old backend is destroyed before the pause, not after it, so it is not kept during the
  // wait. If the attempt then fails, the source stays closed and ReadPacket skips the read.
  backend_.reset();
  opened_ = false;

  if (local_eof) {
    LogMessage(Logger::kInfo, "APP") << "Local video reached EOF, restart from beginning\n";
  } else {
    ++reconnects_;
    // Taken before the counter below is raised, so the first restart of an outage sees 0 failures
    // and waits the configured pause.
    const int64_t pause_ms = ReconnectPauseMs();
    // Retrying for ever, the first attempts of an outage and then one in 60 are logged.
    ++failures_in_row_;
    if (!RetriesForever() || LogThinned(failures_in_row_, 5, 60)) {
      LogMessage(Logger::kWarn, "APP")
          << (IsLocalVideo() ? "Local video source reopening after read failure, wait_ms="
                             : "RTSP source reconnecting after read failure, wait_ms=")
          << pause_ms << "\n";
    }
    // Interrupt only sets a member flag, which the sleep is not given, so the wait is cut into
    // slices of at most 50 ms with Stopped checked between them. A pause of 120 ms takes about 50,
    // 50 and 20.
    for (const int64_t end = MonotonicMs() + pause_ms; !Stopped() && MonotonicMs() < end;) {
      SleepUnlessStopped(std::min<int64_t>(50, end - MonotonicMs()));
    }
  }

  // The clock of the attempt starts after the pause, so a long pause does not eat into the connect
  // timeout.
  BeginAttempt();
  if (!ProbeAndStart(false)) return false;
  opened_ = true;
  return true;
}

bool RtspSource::ProbeAndStart(bool log_fallback) {
  ProbeStreamInfo();
  // ProbeStreamInfo returns true even when it was cut short, so a stop or a passed deadline has to
  // be detected here, before a backend is started on fallback values.
  if (!FinishAttemptStep() || !CheckProbedFormat()) return false;
  if (IsLocalVideo()) {
    if (!StartFfmpegPipe()) return false;
  } else if (!StartLibavInput()) {
    // Leaves last_error_ alone when the attempt may go on, so the log line below still shows why
    // the libav start failed.
    if (!FinishAttemptStep()) return false;
    if (log_fallback) {
      LogMessage(Logger::kWarn, "APP")
          << "libavformat backend unavailable, fallback to ffmpeg pipe. detail=" << last_error_;
    }
    if (!StartFfmpegPipe()) return false;
  }
  // The attempt is over; a deadline left behind would be handed to a later direct call of
  // StartLibavInput.
  attempt_deadline_ms_ = 0;
  return true;
}

bool RtspSource::ProbeStreamInfo() {
  // Reset first because the fallback path below does not set these two; values of an earlier
  // connection would otherwise survive a failed probe.
  pixel_format_.clear();
  frame_rate_ = 0.0;
  ProbeRequest request;
  request.location = EffectiveInputLocation();
  request.local_file = IsLocalVideo();
  request.socket_timeout_us = NetworkTimeoutUs();
  request.deadline_ms = attempt_deadline_ms_;
  request.fallback_width = config_.camera_width;
  request.fallback_height = config_.camera_height;
  StreamInfo info;
  std::string detail;
  // A command line is readable by every local user (the process list), so a URL carrying
  // credentials is probed in process whenever the FFmpeg libraries are there (and are the
  // version whose stream layout this program knows).
  const bool in_process =
      LocationCarriesCredentials() && EnsureLibavLoaded(nullptr) && LibavStreamLayoutMatches();
  bool probed = false;
  // A failed in-process probe is not repeated with ffprobe; it goes straight to the fallback
  // values.
  if (in_process) {
    probed = ProbeWithLibav(request, &info, &detail);
  } else {
    request.tool_options = ToolTimeoutOption("ffprobe");
    request.hide_location = LocationCarriesCredentials();
    probed = ProbeWithFfprobe(request, &capture_, &info, &detail);
  }
  if (probed) {
    output_codec_ = info.codec;
    output_width_ = info.width;
    output_height_ = info.height;
    pixel_format_ = info.pixel_format;
    frame_rate_ = info.frame_rate;
    return true;
  }

  output_codec_ = brannik::InputCodec::kH264;
  output_width_ = config_.camera_width;
  output_height_ = config_.camera_height;
  last_error_ = detail.empty() ? "ffprobe returned empty stream info" : detail;
  LogMessage(Logger::kWarn, "APP")
      << (IsLocalVideo()
              ? "Local video probe failed, fallback to configured geometry and default H264. "
                "detail="
              : "RTSP probe failed, fallback to configured geometry and default H264. detail=")
      << last_error_ << " fallback_size=" << output_width_ << "x" << output_height_ << "\n";
  return true;
}

bool RtspSource::CheckProbedFormat() {
  if (!IsHighBitDepthPixelFormat(pixel_format_)) return true;
  last_error_ =
      "Unsupported pixel format " + pixel_format_ + ": the decoder delivers 8-bit pictures only";
  return false;
}

bool RtspSource::StartLibavInput() {
  // Releases a running demuxer before the new one opens its connection. A running pipe is left
  // alone here and is replaced only once the new backend has started.
  StopLibavInput();
  LibavDemuxOptions options;
  options.location = EffectiveInputLocation();
  options.local_file = IsLocalVideo();
  options.socket_timeout_us = NetworkTimeoutUs();
  options.deadline_ms = attempt_deadline_ms_;
  std::unique_ptr<LibavDemuxBackend> started = LibavDemuxBackend::Start(options, &last_error_);
  if (!started) return false;
  backend_ = std::move(started);
  return true;
}

bool RtspSource::ReadLibavPacket(CompressedPacket* packet) {
  if (backend() != kBackendLibav) {
    last_error_ = "libavformat backend is not initialized";
    return false;
  }
  return TakeReadResult(backend_->Read(packet));
}

void RtspSource::StopLibavInput() {
  if (backend() == kBackendLibav) backend_.reset();
}

FfmpegPipeBackend* RtspSource::ActivePipe() {
  // The cast relies on kind(): only an FfmpegPipeBackend may report kBackendPipe.
  return backend() == kBackendPipe ? static_cast<FfmpegPipeBackend*>(backend_.get()) : nullptr;
}

bool RtspSource::StartFfmpegPipe() {
  if (ActivePipe() != nullptr) backend_.reset();
  FfmpegPipeOptions options;
  options.location = EffectiveInputLocation();
  options.local_file = IsLocalVideo();
  // Comes from the latest probe or its fallback, so the probe has to run before the pipe is
  // started.
  options.codec = output_codec_;
  options.tool_options = ToolTimeoutOption("ffmpeg");
  options.hide_location = LocationCarriesCredentials();
  options.read_timeout_us = NetworkTimeoutUs();
  std::unique_ptr<FfmpegPipeBackend> started =
      FfmpegPipeBackend::Start(options, &capture_, &last_error_);
  if (!started) return false;
  backend_ = std::move(started);
  return true;
}

bool RtspSource::ReadElementaryPacket(CompressedPacket* packet) {
  FfmpegPipeBackend* pipe = ActivePipe();
  if (pipe == nullptr) {
    last_error_ = "ffmpeg elementary pipe reached EOF";
    return false;
  }
  return TakeReadResult(pipe->ReadElementary(packet));
}

bool RtspSource::ReadMjpegPacket(CompressedPacket* packet) {
  FfmpegPipeBackend* pipe = ActivePipe();
  if (pipe == nullptr) {
    last_error_ = "ffmpeg mjpeg pipe reached EOF";
    return false;
  }
  return TakeReadResult(pipe->ReadMjpeg(packet));
}

// Needs a non-null backend_, whose error it fetches. A success leaves last_error_ as it was, so an
// old text can outlive the failure it describes.
bool RtspSource::TakeReadResult(bool ok) {
  if (!ok) last_error_ = backend_->LastError();
  return ok;
}

bool RtspSource::AttemptTimedOut() const {
  return attempt_deadline_ms_ != 0 && MonotonicMs() >= attempt_deadline_ms_;
}

void RtspSource::BeginAttempt() {
  const int64_t timeout_us = NetworkTimeoutUs();
  // Converts back to milliseconds, the unit of MonotonicMs: 5000000 us puts the deadline 5000 ms
  // from now.
  attempt_deadline_ms_ = timeout_us > 0 ? MonotonicMs() + timeout_us / 1000 : 0;
}

bool RtspSource::FinishAttemptStep() {
  // Tested before the deadline, so a stop that coincides with a timeout is reported as a stop.
  if (Stopped()) {
    last_error_ = "stop requested";
  } else if (AttemptTimedOut()) {
    last_error_ =
        "RTSP connect attempt timed out after " + std::to_string(config_.rtsp_timeout_ms) + " ms";
  } else {
    return true;
  }
  attempt_deadline_ms_ = 0;
  return false;
}

}  // namespace velkor
