// Internals of MppDecoder shared by its files: mpp_decoder.cc (the public calls, opening and
// closing, the H.264/H.265 put/get path), mpp_decoder_mjpeg.cc (the MJPEG task path and its
// buffers) and mpp_decoder_events.cc (the diagnostic events). Not for use outside codec/.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "codec/mpp_decoder.h"
#include "common/logger.h"
#include <rockchip/rk_mpi.h>

namespace brannik {
namespace decoder_internal {

using velkor::LogMessage;
using velkor::Logger;

// Pause between polls of a busy or empty decoder.
constexpr int64_t kPollPauseMs = 2;
// Bounds on waiting for a decoder that never frees its input or never answers: about ten
// seconds of 2 ms pauses, far beyond any healthy stall, so a wedged decoder ends the call with
// an error instead of hanging its thread forever.
constexpr int kMaxPutFullRetries = 5000;
constexpr int kMaxGetTimeouts = 5000;

// Output bytes for a JPEG picture of width x height: room for 4:2:2 with generous alignment.
inline size_t MjpegOutputBytes(int width, int height) {
  return size_t{AlignUp(static_cast<uint32_t>(std::max(width, 16)), 16)} *
         AlignUp(static_cast<uint32_t>(std::max(height, 16)), 16) * 4;
}

// The largest picture side a JPEG header may ask the output buffer to grow to; a header beyond
// it is left to the decoder, which reports the picture as broken.
constexpr int kMaxJpegSide = 16384;

// Input packets and decoder frames are released exactly once, on every way out of a call.
struct PacketDeleter {
  void operator()(void* handle) const {
    MppPacket packet = handle;
    mpp_packet_deinit(&packet);
  }
};
struct FrameDeleter {
  void operator()(void* handle) const {
    MppFrame frame = handle;
    mpp_frame_deinit(&frame);
  }
};
using PacketPtr = std::unique_ptr<void, PacketDeleter>;
using FramePtr = std::unique_ptr<void, FrameDeleter>;

// Builds the data object of a diagnostic event: {"key":value,...} in insertion order.
class JsonData {
 public:
  JsonData& Num(const char* key, long long value);
  JsonData& UNum(const char* key, unsigned long long value);
  JsonData& Bool(const char* key, bool value);
  JsonData& Str(const char* key, const std::string& value);
  std::string Done() const { return text_.str() + "}"; }

 private:
  void Key(const char* key);
  std::ostringstream text_;
  bool first_ = true;
};

// Reports a diagnostic event of the decoder ("mpp_decoder:<name>") with its data.
void Event(const char* letter, const char* name, const char* message, const JsonData& data);

}  // namespace decoder_internal

struct MppDecoder::Impl {
  ~Impl();

  bool Open(InputCodec codec, int fps, int width, int height, FrameCallback callback);
  bool Decode(const uint8_t* data, size_t size, bool eos, uint64_t pts_ms);
  void Close();
  void Reset();

  // What one frame taken from the decoder on the H.264/H.265 path turned out to be.
  enum class FrameOutcome { kPicture, kNoPicture, kEndOfStream };

  bool SetupMjpegResources(size_t min_output_size);
  bool CreateInputPacket(const uint8_t* data, size_t size, bool eos, uint64_t pts_ms,
                         MppPacket* out);
  static ::MppCodingType ToMppCodingType(InputCodec codec);
  // H.264/H.265: puts `packet` (retrying while the input is full), then drains the pictures it
  // completes. The caller keeps and releases the packet.
  bool DecodeSplit(MppPacket packet, bool eos, uint64_t pts_ms, bool sampled, int64_t start_us);
  // False after an error result (logged); `put_us` accumulates the time spent in the calls.
  bool PutPacket(MppPacket packet, bool eos, bool sampled, uint64_t* put_us);
  // Takes frames until the decoder has nothing ready `max_empty` + 1 times in a row, or a
  // frame flagged end-of-stream arrives. False only when an info change cannot be acknowledged.
  bool DrainFrames(bool eos, uint64_t pts_ms, bool sampled, uint64_t put_us, int64_t start_us);
  // Logs, reports and delivers one frame that is not an info change.
  FrameOutcome OutputFrame(MppFrame frame, uint64_t pts_ms, uint64_t put_us, uint64_t wait_us,
                           int64_t start_us);
  bool DecodeMjpeg(decoder_internal::PacketPtr packet, uint64_t pts_ms, int64_t start_us);
  bool HandleInfoChange(MppFrame frame);
  void Deliver(MppFrame frame, uint64_t pts_ms, uint64_t put_us, uint64_t wait_us,
               int64_t start_us);
  const char* CodecName() const;

  MppCtx ctx = nullptr;
  MppApi* mpi = nullptr;
  MppBufferGroup frame_group = nullptr;
  MppBufferGroup input_group = nullptr;
  MppFrame mjpeg_frame = nullptr;
  FrameCallback callback;
  InputCodec codec = InputCodec::kMjpeg;
  bool use_external_group = false;
  int fps = 30;
  int width = 0;
  int height = 0;
  size_t mjpeg_frame_size = 0;
  uint64_t packet_count = 0;
  uint64_t frame_count = 0;
  uint64_t broken_pictures = 0;
};

}  // namespace brannik
