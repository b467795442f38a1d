// RtspSource: the packet source for RTSP network cameras and for local video files replayed in
// an endless loop. It never decodes: a probe (ffprobe, or the FFmpeg libraries in process for
// a URL that carries credentials) learns the codec and picture size, then
// one of two backends delivers compressed packets:
//   1 in-process demux: the FFmpeg libraries loaded at run time (RTSP only, tried first);
//   2 ffmpeg pipe: an external ffmpeg copying the first video stream to its standard output as
//     an Annex-B elementary stream (H.264/H.265) or as concatenated JPEG pictures (MJPEG).
//
// Lifecycle: construct (closed, no I/O) -> Open (or the first ReadPacket) -> ReadPacket ... ->
// Close -> destroy. A failed read restarts the backend, at most --rtsp-reconnect-attempts (3)
// times per ReadPacket; the end of a local file restarts it from the beginning without a pause.
// Each reconnect
// attempt as a whole (probe, in-process opens, pipe) is bounded by --rtsp-timeout-ms, as is
// each read, so a camera frozen with its connection open is given up after about the timeout
// plus three times (reconnect pause + timeout). A stop request (SIGINT/SIGTERM) ends a read,
// a pause or an attempt at once. Close is safe in any state; ReadPacket after Close opens
// again. The destructor does what Close does. With --rtsp-reconnect-attempts 0 the restarts
// never give up: a read returns a packet, or fails only on a stop or an Interrupt.
//
// Each backend is an object of its own behind PacketBackend (libav_demux.h, ffmpeg_pipe.h); the
// source holds at most one running backend and keeps the policy: probing, fallback, restarts.
//
// Threading: no locks; Open, ReadPacket, Close and the destructor run on one thread (the
// application's input reader); Interrupt and Reconnects may be called from any thread. The only process-wide state is the FFmpeg library table.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/app_config.h"
#include "source/input_source.h"
#include "source/packet_backend.h"
#include "source/tool_capture.h"
#include "source/tool_input.h"

namespace velkor {

class FfmpegPipeBackend;

class RtspSource : public IInputSource {
 public:
  enum Backend : int {
    kBackendNone = 0,
    kBackendLibav = PacketBackend::kLibav,
    kBackendPipe = PacketBackend::kPipe,
  };

  explicit RtspSource(AppConfigV2 config);
  ~RtspSource() override;
  RtspSource(const RtspSource&) = delete;
  RtspSource& operator=(const RtspSource&) = delete;

  // "LocalVideoSource" for a local file, "RtspSource" otherwise.
  const char* Name() const override;
  bool Open() override;
  void Close() override;
  SourceDescriptor Describe() const override;
  std::string LastError() const override { return last_error_; }
  bool SupportsPacketRead() const override { return true; }
  bool ReadPacket(CompressedPacket* packet) override;
  brannik::InputCodec OutputCodec() const override { return output_codec_; }
  int OutputWidth() const override { return output_width_; }
  int OutputHeight() const override { return output_height_; }
  double OutputFrameRate() const override { return frame_rate_; }
  uint64_t Reconnects() const override { return reconnects_.load(); }
  void Interrupt() override;

  // The location handed to the probe and the backends: the file path, or the RTSP URL with the
  // configured credentials inserted. Never log it: use DisplayInputLocation.
  std::string EffectiveInputLocation() const;
  // The location with the password (or a lone user name) replaced by "***".
  std::string DisplayInputLocation() const;
  // True for a local file whose last read failed only because the file ended.
  bool IsLocalVideoEof() const;

  // Learns codec and size of the first video stream; always true. On failure falls back to
  // H.264 at the configured camera size and logs a WARN line. Uses ffprobe, except for an RTSP
  // URL carrying credentials while the FFmpeg libraries can be loaded: that one is probed in
  // process so that the secret never appears in the process list.
  bool ProbeStreamInfo();

  // The backends, started and read through the source (each start replaces a running backend
  // of the same kind; the read of a backend that is not running fails).
  // In-process demux backend (FFmpeg libraries loaded with dlopen).
  bool StartLibavInput();
  bool ReadLibavPacket(CompressedPacket* packet);
  void StopLibavInput();
  // ffmpeg pipe backend.
  bool StartFfmpegPipe();
  bool ReadElementaryPacket(CompressedPacket* packet);
  bool ReadMjpegPacket(CompressedPacket* packet);
  // Stops the backend, pauses (not after the end of a local file; ReconnectPauseMs), probes
  // again and starts a backend as Open does.
  bool RestartPipe(bool local_eof);

  // The capture file of the external tools' standard error (ToolCapture::Prepare/ReadAndClear).
  int PrepareStderrCapture(const char* tool) { return capture_.Prepare(tool); }
  std::string ReadAndClearStderrFile() { return capture_.ReadAndClear(); }

  int backend() const { return backend_ ? static_cast<int>(backend_->kind()) : kBackendNone; }
  bool opened() const { return opened_; }
  int stderr_capture_fd() const { return capture_.fd(); }

 private:
  bool IsLocalVideo() const { return config_.source == kLocalVideo; }
  bool RetriesForever() const { return config_.rtsp_reconnect_attempts == 0; }
  // The pause before the next reconnect attempt: --rtsp-reconnect-ms, and when retrying for
  // ever twice the last one after each attempt that failed, up to kMaxReconnectPauseMs.
  int64_t ReconnectPauseMs() const;
  // A stop request or Interrupt: the reads, pauses and attempts end.
  bool Stopped() const;
  // Socket I/O timeout for an RTSP camera, from --rtsp-timeout-ms, in microseconds; 0 when
  // off (local files, other locations, or a value of 0 or less). Without it a camera that
  // stalls with its connection still open would hold a read, a probe or a reopen forever.
  int64_t NetworkTimeoutUs() const;
  // The socket timeout option for the program `tool` ("timeout" <us>, or "stimeout" <us> for
  // one built on FFmpeg 4.x) when NetworkTimeoutUs() is on, else none.
  ToolOptions ToolTimeoutOption(const char* tool) const;
  // False, with last_error_ set, when the probe found a picture format the decoder cannot
  // deliver (more than 8 bits per sample): such input would fail at every picture.
  bool CheckProbedFormat();
  // True when the RTSP location carries a user name or password.
  bool LocationCarriesCredentials() const;
  // The running pipe backend, or null.
  FfmpegPipeBackend* ActivePipe();
  // `ok`, the result of a read of the running backend; a failure takes over its error text.
  bool TakeReadResult(bool ok);
  // Open's and RestartPipe's attempt: the probe with its format check, then the libav backend
  // for a network camera and the pipe when that cannot start (with the WARN line when
  // `log_fallback`), the pipe alone for a local file.
  bool ProbeAndStart(bool log_fallback);

  // Deadline of the current open or reconnect attempt (MonotonicMs), 0 when unbounded (local
  // files, no timeout). Every step of an attempt (probes, opens) stops at it.
  bool AttemptTimedOut() const;
  void BeginAttempt();
  // False (with last_error_ set, the attempt over) when a stop was requested or the attempt's
  // deadline has passed.
  bool FinishAttemptStep();

  AppConfigV2 config_;
  ToolCapture capture_;                     // standard error of the probe and of the pipe's ffmpeg
  std::unique_ptr<PacketBackend> backend_;  // the running backend; null when none
  int64_t attempt_deadline_ms_ = 0;
  brannik::InputCodec output_codec_ = brannik::InputCodec::kH264;
  int output_width_ = 0;
  int output_height_ = 0;
  std::atomic<uint64_t> reconnects_{0};  // restarts after a read failure
  uint64_t failures_in_row_ = 0;         // reconnect attempts since the last packet
  std::atomic<bool> interrupted_{false};
  std::string pixel_format_;  // from the probe; empty when unknown
  double frame_rate_ = 0.0;   // from the probe; 0 when unknown
  bool opened_ = false;
  std::string last_error_;
};

}  // namespace velkor
