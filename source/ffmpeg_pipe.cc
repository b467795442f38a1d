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

// Reads what the pipe holds, up to kReadChunkBytes, waiting only until at least one byte is
// there; empty at end of stream or on failure. Waiting for a full chunk instead would gather
// several pictures of a local file played at its own rate under one read time, and the
// published streams would then show them in bursts.
std::vector<uint8_t> ReadChunk(FILE* pipe) {
  std::vector<uint8_t> chunk(kReadChunkBytes);
  ssize_t count = -1;
  if (pipe != nullptr) {
    do {
      count = read(fileno(pipe), chunk.data(), chunk.size());
    } while (count < 0 && errno == EINTR);
  }
  chunk.resize(count > 0 ? static_cast<size_t>(count) : 0);
  return chunk;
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

FILE* RtspSource::LaunchWithCapture(const std::string& command, const char* tool) {
  const std::string capture = PrepareStderrPath(tool);
  const std::string redirect = capture.empty() ? "/dev/null" : ShellEscape(capture);
  return popen((command + " 2>" + redirect).c_str(), "r");
}

void RtspSource::ClosePipe() {
  if (pipe_ == nullptr) return;
  pclose(pipe_);  // waits for the ffmpeg process to end
  pipe_ = nullptr;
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
  const std::string timeout = ToolTimeoutOption();
  if (!IsLocalVideo()) candidates.push_back(prefix + timeout + "-rtsp_transport tcp -i " + quoted + tail);
  candidates.push_back(prefix + (IsLocalVideo() ? "-re -i " : timeout + "-i ") + quoted + tail);

  for (const std::string& command : candidates) {
    FILE* stream = LaunchWithCapture(command, "ffmpeg");
    if (stream != nullptr) {
      pipe_ = stream;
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
  std::vector<uint8_t> chunk = ReadChunk(pipe_);
  if (!chunk.empty()) {
    FillPacket(&chunk, packet);
    return true;
  }
  const std::string text = ReadAndClearStderrFile();
  last_error_ = text.empty() ? "ffmpeg elementary pipe reached EOF" : text;
  return false;
}

bool RtspSource::ReadMjpegPacket(CompressedPacket* packet) {
  std::vector<uint8_t> picture;
  while (!mjpeg_buffer_.NextPicture(&picture)) {
    const uint64_t dropped_before = mjpeg_buffer_.dropped_pictures();
    std::vector<uint8_t> chunk = ReadChunk(pipe_);
    if (chunk.empty()) {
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
