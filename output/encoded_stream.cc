/*
 * Carries pictures through an H.264 encoder to an RTSP publication. Prepare fills the encoder's
 * input picture, Encode turns it into packet_, and Push sends packet_, so the three have to run in
 * that order on an open stream. Flags kept between calls decide whether the header is still due
 * and whether the engine is bypassed. The functions ending in AndLog wrap the plain steps and turn
 * their statuses into log lines.
 */
#include "output/encoded_stream.h"

#include "common/clock.h"
#include "common/logger.h"

namespace brannik {

using velkor::MonotonicUs;

bool EncodedStream::IsOpenAt(int width, int height) const {
  // width_ and height_ survive Close, so the sizes mean nothing unless ready_ is set.
  return ready_ && width == width_ && height == height_;
}

EncodedStream::OpenStatus EncodedStream::Open(const AppConfig& config, int width, int height) {
  // Clears header_sent_ too, so the newly opened encoder is asked for its own header.
  Close();
  if (!encoder_.Open(width, height, config.fps, config.bitrate, InputCodec::kH264)) {
    return OpenStatus::kEncoderFailed;
  }
  if (!rtsp_.Start(config, width, height)) {
    encoder_.Close();
    return OpenStatus::kMediaFailed;
  }
  // Recorded only once both parts are up; after a failure ready_ is still false from Close and the
  // former size remains.
  width_ = width;
  height_ = height;
  ready_ = true;
  return OpenStatus::kOpened;
}

void EncodedStream::Close() {
  // Undone in reverse order of opening: publishing stops before its source closes. The software
  // switch is deliberately not reset here.
  rtsp_.Stop();
  encoder_.Close();
  ready_ = false;
  header_sent_ = false;
}

EncoderPicture EncodedStream::picture() const { return DescribeEncoderPicture(encoder_); }

bool EncodedStream::PrepareWithEngine(const DecodedFrame& frame, const WatermarkImage& image,
                                      velkor::ResizeMode mode,
                                      velkor::FrameTransformInfo* transform) {
  return rga_.ProcessFrame(frame, image, picture(), mode, transform);
}

EncodedStream::PrepareResult EncodedStream::Prepare(
    const DecodedFrame& frame, const WatermarkImage& image, velkor::ResizeMode mode,
    velkor::FrameTransformInfo* transform, const FailureTexts& texts, const Reopen& reopen) {
  // Once switched, the engine is not tried again, and image, mode and transform go unused; the
  // caller's transform is not written.
  if (software_fallback_) {
    return PrepareWithoutEngineAndLog(frame, texts) ? PrepareResult::kSoftware
                                                    : PrepareResult::kFailed;
  }
  if (PrepareWithEngine(frame, image, mode, transform)) return PrepareResult::kEngine;
  // Leaves before the switch, so one frame without a size does not cost the stream its engine for
  // good.
  if (frame.width <= 0 || frame.height <= 0) return PrepareResult::kFailed;
  // Set before reopening, so the next picture takes the copy path even if `reopen` fails. The
  // reopening is needed because the copy cannot scale and demands equal sizes.
  software_fallback_ = true;
  if (!reopen(frame.width, frame.height)) return PrepareResult::kFailed;
  return PrepareWithoutEngineAndLog(frame, texts) ? PrepareResult::kSwitched
                                                  : PrepareResult::kFailed;
}

EncodedStream::CopyStatus EncodedStream::PrepareWithoutEngine(const DecodedFrame& frame) {
  if (!ready_) return CopyStatus::kNotAvailable;
  // Held in one variable because each picture() call asks the encoder again.
  const EncoderPicture out = picture();
  if (out.addr == nullptr || frame.virt_addr == nullptr) return CopyStatus::kNotAvailable;
  if (frame.width != out.width || frame.height != out.height) return CopyStatus::kSizeMismatch;
  if (!IsSemiPlanarYuv(frame.format)) return CopyStatus::kUnsupportedFormat;
  // Runs after all the checks, and before the copy so that padding outside the frame is black
  // rather than left from an earlier picture.
  ClearNv12ToBlack(out.addr, out.hor_stride, out.ver_stride);
  CopySemiPlanarToNv12(frame.virt_addr, frame.hor_stride, frame.ver_stride, frame.format, out.addr,
                       out.hor_stride, out.ver_stride, frame.width, frame.height);
  return CopyStatus::kCopied;
}

bool EncodedStream::Encode(uint64_t pts_ms, Timing* timing) {
  *timing = Timing{};
  if (!header_sent_) {
    // One attempt per opening: a stream without a separate header still plays from the
    // parameter sets the encoder repeats with its IDR pictures.
    timing->header_requested = true;
    const int64_t start = MonotonicUs();
    timing->header_received = encoder_.GetHeader(&header_);
    timing->header_us = MonotonicUs() - start;
    if (timing->header_received) {
      const int64_t push_start = MonotonicUs();
      rtsp_.PushH264(header_.data(), header_.size(), pts_ms);  // an empty header is not pushed
      timing->header_push_us = MonotonicUs() - push_start;
    }
    header_sent_ = true;
  }
  // Read after the header work, so encode_us covers the picture alone.
  timing->encode_start_us = MonotonicUs();
  const bool encoded = encoder_.EncodeCurrentFrame(pts_ms, &packet_, nullptr);
  timing->encode_us = MonotonicUs() - timing->encode_start_us;
  return encoded;
}

bool EncodedStream::Push(uint64_t pts_ms, Timing* timing) {
  const int64_t start = MonotonicUs();
  // Sends whatever packet_ holds, so call it only after a successful Encode. Its times are added
  // to the Timing that Encode reset and filled.
  const bool pushed = rtsp_.PushH264(packet_.data(), packet_.size(), pts_ms);
  timing->pushed_at_us = MonotonicUs();
  timing->push_us = timing->pushed_at_us - start;
  return pushed;
}

bool EncodedStream::OpenAndLog(const AppConfig& config, int width, int height,
                               const FailureTexts& texts) {
  switch (Open(config, width, height)) {
    case OpenStatus::kEncoderFailed:
      velkor::LogMessage(velkor::Logger::kError, "APP")
          << texts.prefix << texts.encoder_failed << "\n";
      return false;
    case OpenStatus::kMediaFailed:
      velkor::LogMessage(velkor::Logger::kError, "APP")
          << texts.prefix << texts.media_failed << "\n";
      return false;
    case OpenStatus::kOpened:
      break;
  }
  return true;
}

bool EncodedStream::PrepareWithoutEngineAndLog(const DecodedFrame& frame,
                                               const FailureTexts& texts) {
  switch (PrepareWithoutEngine(frame)) {
    case CopyStatus::kCopied:
      return true;
    // Returns without a log line, unlike the two failures below.
    case CopyStatus::kNotAvailable:
      return false;
    case CopyStatus::kSizeMismatch:
      velkor::LogMessage(velkor::Logger::kError, "APP")
          << texts.prefix << texts.size_mismatch << " decoded=" << frame.width << "x"
          << frame.height << " encoder=" << width() << "x" << height() << "\n";
      return false;
    case CopyStatus::kUnsupportedFormat:
      velkor::LogMessage(velkor::Logger::kError, "APP")
          << texts.prefix << texts.unsupported_format << frame.format << "\n";
      return false;
  }
  // Reached only by a value outside the enumerators; every listed case returns above.
  return false;
}

}  // namespace brannik
