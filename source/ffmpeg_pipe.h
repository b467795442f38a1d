// FfmpegPipeBackend: RtspSource's packets from an external ffmpeg that copies the first video
// stream, without re-encoding, to its standard output as an Annex-B elementary stream
// (H.264/H.265, handed out in chunks as they arrive) or as concatenated JPEG pictures (MJPEG,
// handed out one whole picture per read). Used for local files always (read at their own rate)
// and for RTSP cameras when the in-process demuxer cannot start.
//
// Lifecycle: Start (a running ffmpeg) -> Read ... -> destroy (stops and reaps ffmpeg). The end
// of ffmpeg's output makes Read fail with ffmpeg's standard error as the text. A read waits at
// most the read timeout (network cameras) and ends at once on a stop request.
// Threading: the source's thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "source/mjpeg_splitter.h"
#include "source/packet_backend.h"
#include "source/tool_capture.h"
#include "source/tool_input.h"
#include "source/tool_process.h"

namespace velkor {

struct FfmpegPipeOptions {
  std::string location;  // the effective location (a URL may carry credentials)
  bool local_file = false;
  brannik::InputCodec codec = brannik::InputCodec::kH264;  // selects the output format
  ToolOptions tool_options;     // ffmpeg's input options (the socket timeout) or none
  bool hide_location = false;   // the location carries credentials (see ToolInput)
  int64_t read_timeout_us = 0;  // longest wait for output; 0: none
};

class FfmpegPipeBackend : public PacketBackend {
 public:
  // Starts ffmpeg through the shell, its standard error into `capture` (borrowed; must outlive
  // the backend). A network camera gets two command lines, TCP transport first; a line is
  // abandoned only when the shell cannot be started. Null, with the reason in `error`, when no
  // line could be started.
  static std::unique_ptr<FfmpegPipeBackend> Start(const FfmpegPipeOptions& options,
                                                  ToolCapture* capture, std::string* error);

  Kind kind() const override { return kPipe; }
  // ReadElementary or ReadMjpeg, by the codec ffmpeg was started for.
  bool Read(CompressedPacket* packet) override;
  const std::string& LastError() const override { return last_error_; }

  // The next chunk of an elementary stream, whatever has arrived (at most 64 KiB).
  bool ReadElementary(CompressedPacket* packet);
  // The next whole JPEG picture, reading more output until one is complete.
  bool ReadMjpeg(CompressedPacket* packet);

 private:
  FfmpegPipeBackend(const FfmpegPipeOptions& options, ToolCapture* capture);
  // Reads one chunk of ffmpeg's output into `chunk`, waiting at most the read timeout.
  // Anything but kData leaves `chunk` empty; a stall and a stop request set last_error_.
  ToolProcess::ReadResult ReadChunk(std::vector<uint8_t>* chunk);
  // At the end of the output: waits for ffmpeg and takes its standard error as the error text,
  // or `eof_text` when it wrote nothing.
  void TakeEndOfOutput(const char* eof_text);

  FfmpegPipeOptions options_;
  ToolCapture* capture_;  // not owned
  ToolProcess process_;
  MjpegSplitter mjpeg_buffer_;  // bytes read from an MJPEG stream and not yet handed out
  std::string last_error_;
};

}  // namespace velkor
