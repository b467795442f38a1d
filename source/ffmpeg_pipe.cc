// The ffmpeg pipe backend of RtspSource and the capture files of the external tools' standard
// error. Commands are fixed templates; every variable part goes through ShellEscape.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/logger.h"
#include "source/rtsp_source.h"

namespace velkor {

namespace {

constexpr size_t kReadChunkBytes = 65536;
// Attempts at a free capture-file name before giving up (the name carries a millisecond
// counter, which is advanced on each collision).
constexpr int kCaptureNameAttempts = 64;

const char* OutputPart(brannik::InputCodec codec) {
  switch (codec) {
    case brannik::InputCodec::kH264:
      return "-bsf:v h264_mp4toannexb -f h264 -";
    case brannik::InputCodec::kH265:
      return "-bsf:v hevc_mp4toannexb -f hevc -";
    default:
      return "-f mjpeg -";
  }
}

void FillPacket(std::vector<uint8_t>* bytes, CompressedPacket* packet) {
  packet->bytes.swap(*bytes);
  packet->data = packet->bytes.data();
  packet->size = packet->bytes.size();
  packet->holder.reset();
  packet->end_of_stream = false;
  packet->pts_ms = MonotonicMs();
}

}  // namespace

std::string RtspSource::PrepareStderrPath(const char* tool) {
  DeleteStderrFile();
  // The names are predictable, so each file is created here, exclusively and without following
  // links, before the shell redirects into it: a file or link planted under /tmp is never
  // truncated, followed or read, and the capture is readable by this user only.
  const std::string prefix =
      std::string("/tmp/rk3588_rtsp_") + tool + "_" + std::to_string(getpid()) + "_";
  const uint64_t now_ms = MonotonicMs();
  int last_errno = 0;
  for (int i = 0; i < kCaptureNameAttempts; ++i) {
    std::string path = prefix + std::to_string(now_ms + static_cast<uint64_t>(i)) + ".log";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
      stderr_path_ = path;
      return path;
    }
    last_errno = errno;
    if (last_errno != EEXIST) break;
  }
  LogMessage(Logger::kWarn, "APP") << "Unable to create capture file for " << tool
                                   << " stderr under /tmp: " << std::strerror(last_errno)
                                   << "\n";
  return std::string();
}

std::string RtspSource::ReadAndClearStderrFile() {
  if (stderr_path_.empty()) return std::string();
  std::string text;
  const int fd = open(stderr_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    char buffer[4096];
    while (true) {
      const ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n > 0) {
        text.append(buffer, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    close(fd);
  }
  DeleteStderrFile();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (LocationCarriesCredentials()) {
    // These texts reach last_error and the log, where only the masked form may appear.
    const std::string secret = EffectiveInputLocation();
    const std::string shown = DisplayInputLocation();
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + shown.size())) {
      text.replace(at, secret.size(), shown);
    }
  }
  return text;
}

void RtspSource::DeleteStderrFile() {
  if (stderr_path_.empty()) return;
  std::remove(stderr_path_.c_str());
  stderr_path_.clear();
}

bool RtspSource::LaunchWithCapture(const std::string& command, const char* tool, ToolProcess* process) {
  const std::string capture = PrepareStderrPath(tool);
  const std::string redirect = capture.empty() ? "/dev/null" : ShellEscape(capture);
  return process->Start(command + " 2>" + redirect);
}

void RtspSource::ClosePipe() { pipe_.Stop(); }

// Waits only until at least one byte is there: waiting for a full chunk instead would gather
// several pictures of a local file played at its own rate under one read, and the published
// streams would then show them in bursts.
ToolProcess::ReadResult RtspSource::ReadPipeChunk(std::vector<uint8_t>* chunk) {
  chunk->resize(kReadChunkBytes);
  const int64_t timeout_us = NetworkTimeoutUs();
  const uint64_t deadline = timeout_us > 0 ? MonotonicMs() + static_cast<uint64_t>(timeout_us / 1000) : 0;
  size_t count = 0;
  const ToolProcess::ReadResult result = pipe_.Read(chunk->data(), chunk->size(), deadline, &count);
  chunk->resize(result == ToolProcess::ReadResult::kData ? count : 0);
  if (result == ToolProcess::ReadResult::kStopped) last_error_ = "stop requested";
  if (result == ToolProcess::ReadResult::kTimeout) {
    last_error_ = "ffmpeg pipe delivered nothing for " + std::to_string(timeout_us / 1000) + " ms";
  }
  return result;
}

bool RtspSource::StartFfmpegPipe() {
  ClosePipe();
  const std::string quoted = ShellEscape(EffectiveInputLocation());
  const std::string prefix = "ffmpeg -nostdin -hide_banner -loglevel error ";
  // -flush_packets 1: every picture leaves ffmpeg as soon as it is read instead of waiting in
  // its 32 KiB output buffer, so pictures arrive (and are stamped) at their own pace.
  const std::string tail =
      " -map 0:v:0 -an -c:v copy -flush_packets 1 " + std::string(OutputPart(output_codec_));

  std::vector<std::string> candidates;
  const std::string timeout = ToolTimeoutOption("ffmpeg");
  if (!IsLocalVideo()) candidates.push_back(prefix + timeout + "-rtsp_transport tcp -i " + quoted + tail);
  candidates.push_back(prefix + (IsLocalVideo() ? "-re -i " : timeout + "-i ") + quoted + tail);

  for (const std::string& command : candidates) {
    if (LaunchWithCapture(command, "ffmpeg", &pipe_)) {
      backend_ = kBackendPipe;
      mjpeg_buffer_.Clear();
      return true;
    }
  }
  last_error_ = IsLocalVideo() ? "Failed to launch ffmpeg for local video input"
                               : "Failed to launch ffmpeg for RTSP input";
  return false;
}

bool RtspSource::ReadElementaryPacket(CompressedPacket* packet) {
  std::vector<uint8_t> chunk;
  const ToolProcess::ReadResult result = ReadPipeChunk(&chunk);
  if (result == ToolProcess::ReadResult::kData) {
    FillPacket(&chunk, packet);
    return true;
  }
  if (result == ToolProcess::ReadResult::kStopped || result == ToolProcess::ReadResult::kTimeout) return false;
  pipe_.Wait();  // the capture file is complete once ffmpeg has ended
  const std::string text = ReadAndClearStderrFile();
  last_error_ = text.empty() ? "ffmpeg elementary pipe reached EOF" : text;
  return false;
}

bool RtspSource::ReadMjpegPacket(CompressedPacket* packet) {
  std::vector<uint8_t> picture;
  while (!mjpeg_buffer_.NextPicture(&picture)) {
    const uint64_t dropped_before = mjpeg_buffer_.dropped_pictures();
    std::vector<uint8_t> chunk;
    const ToolProcess::ReadResult result = ReadPipeChunk(&chunk);
    if (result == ToolProcess::ReadResult::kStopped || result == ToolProcess::ReadResult::kTimeout) return false;
    if (result != ToolProcess::ReadResult::kData) {
      pipe_.Wait();
      const std::string text = ReadAndClearStderrFile();
      last_error_ = text.empty() ? "ffmpeg mjpeg pipe reached EOF" : text;
      return false;
    }
    mjpeg_buffer_.Append(chunk.data(), chunk.size());
    if (mjpeg_buffer_.dropped_pictures() != dropped_before) {
      LogMessage(Logger::kWarn, "APP")
          << "MJPEG picture without end marker exceeded the buffer bound, dropped. total_dropped="
          << mjpeg_buffer_.dropped_pictures() << "\n";
    }
  }
  FillPacket(&picture, packet);
  return true;
}

}  // namespace velkor
