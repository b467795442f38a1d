// RtspSource: construction, the location rules, Open/ReadPacket/RestartPipe/Close.
// The ffmpeg pipe backend is in ffmpeg_pipe.cc, the probe in stream_probe.cc and the
// in-process demux backend in libav_demux.cc.
#include "source/rtsp_source.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <utility>

#include "common/logger.h"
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

// Sleeps `ms` milliseconds; a sleep interrupted by a signal resumes for the remaining time.
void SleepMs(int ms) {
  timespec request{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  timespec remaining{};
  while (nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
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

std::string RtspSource::ToolTimeoutOption() const {
  const int64_t timeout_us = NetworkTimeoutUs();
  return timeout_us > 0 ? "-timeout " + std::to_string(timeout_us) + " " : std::string();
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

  ProbeStreamInfo();

  if (IsLocalVideo()) {
    if (!StartFfmpegPipe()) return false;
  } else if (!StartLibavInput()) {
    LogMessage(Logger::kWarn, "APP")
        << "libavformat backend unavailable, fallback to ffmpeg pipe. detail=" << last_error_;
    if (!StartFfmpegPipe()) return false;
  }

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
    if (backend_ == kBackendLibav) {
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
    if (!RestartPipe(IsLocalVideoEof())) return false;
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

  ProbeStreamInfo();

  if (IsLocalVideo()) {
    if (!StartFfmpegPipe()) return false;
  } else if (!StartLibavInput() && !StartFfmpegPipe()) {
    return false;
  }
  opened_ = true;
  return true;
}

}  // namespace velkor
