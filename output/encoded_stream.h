// EncodedStream is one published H.264 stream: the encoder whose input picture the caller fills,
// the 2D-engine step that fills it (or the plain software copy once the engine has failed), the
// RTSP media the encoded pictures go to, the parameter-set header pushed once per opening, and
// the timing of each stage. The branch outputs (BranchOutput) and the camera pipeline's full mode
// (PipelineApp) both publish through it. Nothing here logs except the engine step: each user
// logs the failures it is told of (the returned statuses) in its own words.
//
// Lifecycle: Open(config, width, height) -> per picture: fill picture() (Prepare: the engine, or
// the software copy once it has failed; then any drawing) -> Encode -> Push. Open at another size
// closes and reopens (the header goes again); Close returns to idle, and so does the destructor.
// The software switch is one-way: Close keeps it, only ResetSoftwareFallback clears it. Threading: no locks. One thread drives a stream, and, because the RTSP media of a process
// share one server (RtspServer), all streams of the process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "codec/mpp_encoder.h"
#include "common/app_config.h"
#include "common/media_types.h"
#include "output/nv12_picture.h"
#include "output/rga_processor.h"
#include "output/rtsp_server.h"

namespace brannik {

class EncodedStream {
 public:
  enum class OpenStatus { kOpened, kEncoderFailed, kMediaFailed };
  enum class CopyStatus { kCopied, kNotAvailable, kSizeMismatch, kUnsupportedFormat };

  // Where the time of one picture went: monotonic-clock microseconds (common/clock.h).
  struct Timing {
    bool header_requested = false;  // the first picture since Open asked the encoder for it
    bool header_received = false;   // the encoder gave it; it was then pushed
    int64_t header_us = 0;          // asking for the header
    int64_t header_push_us = 0;     // pushing it
    int64_t encode_start_us = 0;    // clock reading when encoding began (after the header)
    int64_t encode_us = 0;
    int64_t push_us = 0;
    int64_t pushed_at_us = 0;  // clock reading when the push returned
  };

  EncodedStream() = default;
  ~EncodedStream() { Close(); }
  EncodedStream(const EncodedStream&) = delete;
  EncodedStream& operator=(const EncodedStream&) = delete;

  // True when the stream is open at exactly width x height (Open would change nothing).
  bool IsOpenAt(int width, int height) const;
  // Closes, then opens the encoder at width x height with config.fps and config.bitrate and
  // publishes /<config.rtsp_app>/<config.rtsp_stream> for it. On a failure everything opened is
  // closed again; the status names the step that failed (the media server logged its own line).
  OpenStatus Open(const AppConfig& config, int width, int height);
  // Stops publishing and closes the encoder; the header goes again after the next Open.
  void Close();

  // The encoder's input picture. Asks the encoder for the picture's address once per call.
  EncoderPicture picture() const;

  // The 2D-engine step (RgaProcessor::ProcessFrame) into the input picture. False when the
  // engine cannot be used (logged there, except for missing descriptors).
  bool PrepareWithEngine(const DecodedFrame& frame, const WatermarkImage& image,
                         velkor::ResizeMode mode, velkor::FrameTransformInfo* transform);
  // The software step: clears the input picture to black and copies `frame` into it at the same
  // size (CopySemiPlanarToNv12). kNotAvailable when the stream is not open or either picture has
  // no CPU address; the picture is untouched on every failure.
  CopyStatus PrepareWithoutEngine(const DecodedFrame& frame);

  // The log lines of Open's and PrepareWithoutEngine's failures, in the owner's words: `prefix`
  // starts each line; the size text is followed by " decoded=WxH encoder=WxH", the format text
  // by the frame's format code.
  struct FailureTexts {
    std::string prefix;
    const char* encoder_failed;
    const char* media_failed;
    const char* size_mismatch;
    const char* unsupported_format;
  };
  // Open, with a failure logged in `texts`; true when opened.
  bool OpenAndLog(const AppConfig& config, int width, int height, const FailureTexts& texts);
  // PrepareWithoutEngine, with a size or format failure logged in `texts`; true when copied.
  bool PrepareWithoutEngineAndLog(const DecodedFrame& frame, const FailureTexts& texts);

  // How Prepare filled the picture: through the engine; by the copy of the picture that switched
  // the stream to software; by the copy, switched before; or not at all.
  enum class PrepareResult { kEngine, kSwitched, kSoftware, kFailed };
  // The input picture for `frame`, by the one rule of the software fallback: through the engine
  // while it works; its first failure switches the stream to software for good (even when what
  // follows fails), `reopen` opens it again at the decoded size (the owner's opening, with the
  // owner's lines) and the picture is copied; from then on every picture is copied, without
  // `image`. Copy failures are logged in `texts`. A frame without a size never switches.
  using Reopen = std::function<bool(int width, int height)>;
  PrepareResult Prepare(const DecodedFrame& frame, const WatermarkImage& image,
                        velkor::ResizeMode mode, velkor::FrameTransformInfo* transform,
                        const FailureTexts& texts, const Reopen& reopen);

  bool software_fallback() const { return software_fallback_; }
  void SetSoftwareFallback() { software_fallback_ = true; }
  void ResetSoftwareFallback() { software_fallback_ = false; }

  // Encodes what the input picture holds now into packet(). The first picture after Open is
  // preceded by the header, pushed with the same time stamp; a header the encoder cannot give is
  // not asked for again before the next Open. `timing` is filled in either case.
  bool Encode(uint64_t pts_ms, Timing* timing);
  // Pushes packet() to the media. False when the media refused it.
  bool Push(uint64_t pts_ms, Timing* timing);

  bool ready() const { return ready_; }
  bool header_sent() const { return header_sent_; }
  int32_t width() const { return width_; }  // size of the last successful Open; 0 before
  int32_t height() const { return height_; }
  const std::vector<uint8_t>& header() const { return header_; }
  const std::vector<uint8_t>& packet() const { return packet_; }
  std::string RtspUrl() const { return rtsp_.RtspUrl(); }
  int ReaderCount() const { return rtsp_.ReaderCount(); }

 private:
  MppEncoder encoder_;
  RgaProcessor rga_;
  RtspServer rtsp_;
  bool ready_ = false;        // encoder open and media published
  bool header_sent_ = false;  // the header was asked for since the last Open
  bool software_fallback_ = false;
  int32_t width_ = 0;
  int32_t height_ = 0;
  std::vector<uint8_t> header_;
  std::vector<uint8_t> packet_;  // reused for every encoded picture
};

}  // namespace brannik
