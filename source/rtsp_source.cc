// RtspSource: construction, the location rules, Open/ReadPacket/RestartPipe/Close.
// The ffmpeg pipe backend is in ffmpeg_pipe.cc, the probe in stream_probe.cc and the
// in-process demux backend in libav_demux.cc.
#include "source/rtsp_source.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <utility>

#include "common/logger.h"
#include "common/stop_request.h"
#include "source/ffmpeg_version.h"
#include "source/libav_demux.h"

namespace velkor {

namespace {

const char* const kEofTexts[] = {
    "local video reached EOF",
    "ffmpeg elementary pipe reached EOF",
    "ffmpeg mjpeg pipe reached EOF",
};

constexpr int kReadAttempts = 3;

const char* CodecLogName(brannik::InputCodec codec) {
  switch (codec) {
    case brannik::InputCodec::kMjpeg:
      return "mjpeg";
    case brannik::InputCodec::kH265:
      return "hevc";
    default:
      return "h264";
  }
}

// Sleeps `ms` milliseconds in short slices, returning early when a stop is requested.
void SleepMs(int ms) {
  const uint64_t end = MonotonicMs() + static_cast<uint64_t>(ms);
  for (uint64_t now = MonotonicMs(); now < end && !StopRequested(); now = MonotonicMs()) {
    const uint64_t slice = std::min<uint64_t>(end - now, 50);
    timespec request{0, static_cast<long>(slice) * 1000000L};
    nanosleep(&request, nullptr);
  }
}

}  // namespace

uint64_t MonotonicMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

std::string ShellEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

void LibavDemuxStateDeleter::operator()(LibavDemuxState* state) const { DestroyLibavState(state); }

RtspSource::RtspSource(AppConfigV2 config) : config_(std::move(config)) {}

RtspSource::~RtspSource() { Close(); }

const char* RtspSource::Name() const {
  return IsLocalVideo() ? "LocalVideoSource" : "RtspSource";
}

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

int64_t RtspSource::NetworkTimeoutUs() const {
  if (IsLocalVideo() || config_.rtsp_timeout_ms <= 0) return 0;
  const std::string location = EffectiveInputLocation();
  if (location.rfind("rtsp://", 0) != 0 && location.rfind("rtsps://", 0) != 0) return 0;
  return static_cast<int64_t>(config_.rtsp_timeout_ms) * 1000;
}

std::string RtspSource::ToolTimeoutOption(const char* tool) const {
  const int64_t timeout_us = NetworkTimeoutUs();
  if (timeout_us <= 0) return std::string();
  return std::string("-") + RtspSocketTimeoutOption(ToolLibavformatMajor(tool)) + " " +
         std::to_string(timeout_us) + " ";
}

bool RtspSource::IsLocalVideoEof() const {
  if (!IsLocalVideo()) return false;
  for (const char* text : kEofTexts) {
    if (last_error_ == text) return true;
  }
  return false;
}

bool RtspSource::Open() {
  if (opened_) return true;
  const std::string location =
      IsLocalVideo() ? config_.localvideo : config_.ResolvedRtspInputUrl();
  if (location.empty()) {
    last_error_ = IsLocalVideo() ? "Local video path is empty" : "RTSP input URL is empty";
    return false;
  }

  // The first open has no deadline as a whole (each step has the socket timeout): probing a
  // healthy camera may take longer than a short timeout allows.
  attempt_deadline_ms_ = 0;
  ProbeStreamInfo();
  if (!FinishAttemptStep() || !CheckProbedFormat()) return false;

  if (IsLocalVideo()) {
    if (!StartFfmpegPipe()) return false;
  } else if (!StartLibavInput()) {
    if (!FinishAttemptStep()) return false;
    LogMessage(Logger::kWarn, "APP")
        << "libavformat backend unavailable, fallback to ffmpeg pipe. detail=" << last_error_;
    if (!StartFfmpegPipe()) return false;
  }
  attempt_deadline_ms_ = 0;

  opened_ = true;
  LogMessage(Logger::kInfo, "APP")
      << (IsLocalVideo() ? "Local video source opened: path=" : "RTSP source opened: url=")
      << DisplayInputLocation() << " codec=" << CodecLogName(output_codec_)
      << " size=" << output_width_ << "x" << output_height_
      << " backend=" << (backend_ == kBackendLibav ? "libavformat" : "ffmpeg-pipe") << "\n";
  return true;
}

void RtspSource::Close() {
  StopLibavInput();
  ClosePipe();
  opened_ = false;
  backend_ = kBackendNone;
  mjpeg_buffer_.Clear();
  DeleteStderrFile();
}

bool RtspSource::ReadPacket(CompressedPacket* packet) {
  if (packet == nullptr) {
    last_error_ = "packet pointer is null";
    return false;
  }
  packet->bytes.clear();
  packet->data = nullptr;
  packet->size = 0;
  packet->holder.reset();
  packet->end_of_stream = false;
  packet->pts_ms = 0;
  packet->codec = brannik::InputCodec::kMjpeg;

  if (!opened_ && !Open()) return false;

  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    bool ok = false;
    if (!opened_) {
      // The previous reconnect attempt failed: it counts as one of the attempts.
    } else if (backend_ == kBackendLibav) {
      ok = ReadLibavPacket(packet);
    } else if (output_codec_ != brannik::InputCodec::kMjpeg) {
      ok = ReadElementaryPacket(packet);
    } else {
      ok = ReadMjpegPacket(packet);
    }
    if (ok) {
      packet->codec = output_codec_;
      return true;
    }
    // A stop ends the read as it is; the tool may have ended because of the same signal.
    if (StopRequested()) {
      last_error_ = "stop requested";
      return false;
    }
    if (!RestartPipe(IsLocalVideoEof())) {
      if (StopRequested()) return false;
      LogMessage(Logger::kWarn, "APP") << "Reconnect attempt failed: " << last_error_ << "\n";
    }
  }
  last_error_ = "RTSP reconnect exceeded retry budget";
  return false;
}

bool RtspSource::RestartPipe(bool local_eof) {
  StopLibavInput();
  ClosePipe();
  opened_ = false;
  backend_ = kBackendNone;

  if (local_eof) {
    LogMessage(Logger::kInfo, "APP") << "Local video reached EOF, restart from beginning\n";
  } else {
    LogMessage(Logger::kWarn, "APP")
        << (IsLocalVideo() ? "Local video source reopening after read failure, wait_ms="
                           : "RTSP source reconnecting after read failure, wait_ms=")
        << config_.rtsp_reconnect_ms << "\n";
    if (config_.rtsp_reconnect_ms > 0) SleepMs(config_.rtsp_reconnect_ms);
  }

  BeginAttempt();
  ProbeStreamInfo();
  if (!FinishAttemptStep() || !CheckProbedFormat()) return false;

  if (IsLocalVideo()) {
    if (!StartFfmpegPipe()) return false;
  } else if (!StartLibavInput() && (!FinishAttemptStep() || !StartFfmpegPipe())) {
    return false;
  }
  attempt_deadline_ms_ = 0;
  opened_ = true;
  return true;
}

bool RtspSource::AttemptTimedOut() const {
  return attempt_deadline_ms_ != 0 && MonotonicMs() >= attempt_deadline_ms_;
}

void RtspSource::BeginAttempt() {
  const int64_t timeout_us = NetworkTimeoutUs();
  attempt_deadline_ms_ = timeout_us > 0 ? MonotonicMs() + static_cast<uint64_t>(timeout_us / 1000) : 0;
}

bool RtspSource::FinishAttemptStep() {
  if (StopRequested()) {
    last_error_ = "stop requested";
  } else if (AttemptTimedOut()) {
    last_error_ = "RTSP connect attempt timed out after " + std::to_string(config_.rtsp_timeout_ms) + " ms";
  } else {
    return true;
  }
  attempt_deadline_ms_ = 0;
  return false;
}

}  // namespace velkor
