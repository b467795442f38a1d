#include "source/ffmpeg_pipe.h"

#include "common/clock.h"
#include "common/logger.h"

namespace velkor {
namespace {

constexpr size_t kReadChunkBytes = 65536;

// The output of ffmpeg's command line: H.264/H.265 as Annex-B, MJPEG as it is.
std::string OutputPart(brannik::InputCodec codec) {
  const std::string name = brannik::InputCodecFfmpegName(codec);
  if (name == "mjpeg") return "-f " + name + " -";
  return "-bsf:v " + name + "_mp4toannexb -f " + name + " -";
}

void FillPacket(std::vector<uint8_t>* bytes, CompressedPacket* packet) {
  packet->bytes.swap(*bytes);
  packet->data = packet->bytes.data();
  packet->size = packet->bytes.size();
  packet->holder.reset();
  packet->end_of_stream = false;
  packet->pts_ms = static_cast<uint64_t>(MonotonicMs());
}

}  // namespace

FfmpegPipeBackend::FfmpegPipeBackend(const FfmpegPipeOptions& options, ToolCapture* capture)
    : options_(options), capture_(capture) {}

std::unique_ptr<FfmpegPipeBackend> FfmpegPipeBackend::Start(const FfmpegPipeOptions& options,
                                                            ToolCapture* capture,
                                                            std::string* error) {
  const std::string prefix = "ffmpeg -nostdin -hide_banner -loglevel error ";
  // -flush_packets 1: every picture leaves ffmpeg as soon as it is read instead of waiting in
  // its 32 KiB output buffer, so pictures arrive (and are stamped) at their own pace.
  const std::string tail =
      " -map 0:v:0 -an -c:v copy -flush_packets 1 " + OutputPart(options.codec);

  std::unique_ptr<FfmpegPipeBackend> backend(new FfmpegPipeBackend(options, capture));
  for (const ToolOptions& input_options : InputAttempts(options.local_file, options.tool_options)) {
    // The tool reads a hidden list when it starts, through its own copy of the descriptor.
    ToolInput input;
    input.Prepare(options.location, input_options, options.hide_location, "ffmpeg", "-i ");
    const std::string command =
        prefix + (options.local_file ? "-re " : "") + input.arguments() + tail;
    if (capture->Launch(command, "ffmpeg", &backend->process_, input.fd())) return backend;
  }
  *error = options.local_file ? "Failed to launch ffmpeg for local video input"
                              : "Failed to launch ffmpeg for RTSP input";
  return nullptr;
}

bool FfmpegPipeBackend::Read(CompressedPacket* packet) {
  return options_.codec == brannik::InputCodec::kMjpeg ? ReadMjpeg(packet) : ReadElementary(packet);
}

// Waits only until at least one byte is there: waiting for a full chunk instead would gather
// several pictures of a local file played at its own rate under one read, and the published
// streams would then show them in bursts.
ToolProcess::ReadResult FfmpegPipeBackend::ReadChunk(std::vector<uint8_t>* chunk) {
  chunk->resize(kReadChunkBytes);
  const int64_t timeout_us = options_.read_timeout_us;
  const int64_t deadline = timeout_us > 0 ? MonotonicMs() + timeout_us / 1000 : 0;
  size_t count = 0;
  const ToolProcess::ReadResult result =
      process_.Read(chunk->data(), chunk->size(), deadline, &count);
  chunk->resize(result == ToolProcess::ReadResult::kData ? count : 0);
  if (result == ToolProcess::ReadResult::kStopped) last_error_ = "stop requested";
  if (result == ToolProcess::ReadResult::kTimeout) {
    last_error_ = "ffmpeg pipe delivered nothing for " + std::to_string(timeout_us / 1000) + " ms";
  }
  return result;
}

void FfmpegPipeBackend::TakeEndOfOutput(const char* eof_text) {
  process_.Wait();  // the capture file is complete once ffmpeg has ended
  const std::string text = capture_->ReadAndClear();
  last_error_ = text.empty() ? eof_text : text;
}

bool FfmpegPipeBackend::ReadElementary(CompressedPacket* packet) {
  std::vector<uint8_t> chunk;
  const ToolProcess::ReadResult result = ReadChunk(&chunk);
  if (result == ToolProcess::ReadResult::kData) {
    FillPacket(&chunk, packet);
    return true;
  }
  if (result == ToolProcess::ReadResult::kStopped || result == ToolProcess::ReadResult::kTimeout) {
    return false;
  }
  TakeEndOfOutput("ffmpeg elementary pipe reached EOF");
  return false;
}

bool FfmpegPipeBackend::ReadMjpeg(CompressedPacket* packet) {
  std::vector<uint8_t> picture;
  while (!mjpeg_buffer_.NextPicture(&picture)) {
    const uint64_t dropped_before = mjpeg_buffer_.dropped_pictures();
    std::vector<uint8_t> chunk;
    const ToolProcess::ReadResult result = ReadChunk(&chunk);
    if (result == ToolProcess::ReadResult::kStopped ||
        result == ToolProcess::ReadResult::kTimeout) {
      return false;
    }
    if (result != ToolProcess::ReadResult::kData) {
      TakeEndOfOutput("ffmpeg mjpeg pipe reached EOF");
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
