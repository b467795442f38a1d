/*
 * Turns the newest picture a StreamTap holds into a JPEG on demand. Latest may wait for a fresh
 * picture, while WouldWait and Newer split that work into steps that return at once, linked by a
 * sequence number the caller keeps. Latest and Newer both end in Encode, which under encode_mutex_
 * answers from cached_ or runs the encoder. The tap is asked before that lock is taken, so waiting
 * for a picture holds up no other encode.
 */
#include "http/jpeg_snapshots.h"

#include <cstring>
#include <utility>

#include "common/clock.h"

namespace velkor {

JpegSnapshots::JpegSnapshots(std::shared_ptr<StreamTap> tap) : tap_(std::move(tap)) {}

std::shared_ptr<const JpegPicture> JpegSnapshots::Latest(int wait_ms, std::string* error) {
  // Read before Want(): the other way round, this request would count as the recent one and an old
  // picture would pass for a fresh one.
  const bool was_wanted = tap_->Wanted();
  tap_->Want();
  std::shared_ptr<const Nv12Snapshot> picture = tap_->Latest();
  // Without a recent request the copy we hold may be old: take the next picture.
  if (!was_wanted || !picture) {
    std::shared_ptr<const Nv12Snapshot> next =
        tap_->WaitNewer(picture ? picture->sequence : 0, wait_ms);
    // If no newer picture comes in time, a held one is still served; the error below is left for a
    // tap that has nothing at all.
    if (next) picture = std::move(next);
  }
  if (!picture) {
    *error = "no picture published yet";
    return nullptr;
  }
  return Encode(picture, error);
}

bool JpegSnapshots::WouldWait(uint64_t* after) {
  const bool was_wanted = tap_->Wanted();
  tap_->Want();
  const std::shared_ptr<const Nv12Snapshot> picture = tap_->Latest();
  *after = picture ? picture->sequence : 0;
  return !was_wanted || !picture;
}

uint64_t JpegSnapshots::HeldSequence() const {
  const std::shared_ptr<const Nv12Snapshot> picture = tap_->Latest();
  return picture ? picture->sequence : 0;
}

std::shared_ptr<const JpegPicture> JpegSnapshots::Newer(uint64_t after) {
  tap_->Want();
  std::shared_ptr<const Nv12Snapshot> picture = tap_->Latest();
  // An equal sequence is not newer: with `after` 7, picture 7 gives null and picture 8 is encoded.
  if (!picture || picture->sequence <= after) return nullptr;
  std::string error;
  return Encode(picture, &error);
}

uint64_t JpegSnapshots::encodes() const {
  MutexLock lock(encode_mutex_);
  return encodes_;
}

bool EncodeJpeg(brannik::MppEncoder* encoder, const Nv12Snapshot& picture,
                std::vector<uint8_t>* jpeg, std::string* error) {
  if (encoder->width() != picture.width || encoder->height() != picture.height) {
    encoder->Close();
    // Frame rate and bitrate mean nothing to the JPEG coder; its quality is fixed.
    if (!encoder->Open(picture.width, picture.height, 30, 4000000, brannik::InputCodec::kMjpeg)) {
      *error = "JPEG encoder refused " + std::to_string(picture.width) + "x" +
               std::to_string(picture.height);
      return false;
    }
  }
  uint8_t* input = encoder->input_addr();
  if (input == nullptr) {
    *error = "JPEG encoder has no input picture";
    return false;
  }
  // Rows are copied one by one, visible bytes only, because the two strides may differ.
  const size_t row = static_cast<size_t>(picture.width);
  const size_t in_stride = static_cast<size_t>(picture.stride);
  const size_t out_stride = static_cast<size_t>(encoder->hor_stride());
  const size_t rows = static_cast<size_t>(picture.height);
  const uint8_t* luma = picture.data.data();
  const uint8_t* chroma = luma + in_stride * rows;
  // Chroma starts after the encoder's padded height: with 1080 rows and a vertical stride of 1088
  // it begins at row 1088.
  uint8_t* out_chroma = input + out_stride * static_cast<size_t>(encoder->ver_stride());
  for (size_t y = 0; y < rows; ++y) std::memcpy(input + y * out_stride, luma + y * in_stride, row);
  // NV12 has one interleaved chroma row for two luma rows, rounded up: 1080 rows give 540, 5 give
  // 3.
  for (size_t y = 0; y < (rows + 1) / 2; ++y) {
    std::memcpy(out_chroma + y * out_stride, chroma + y * in_stride, row);
  }

  uint64_t encode_us = 0;
  if (!encoder->EncodeCurrentFrame(picture.sequence, jpeg, &encode_us) || jpeg->empty()) {
    *error = "JPEG encoding failed";
    return false;
  }
  return true;
}

std::shared_ptr<const JpegPicture> JpegSnapshots::Encode(
    const std::shared_ptr<const Nv12Snapshot>& picture, std::string* error) {
  MutexLock lock(encode_mutex_);
  const int64_t now = MonotonicMs();
  // With sequence 40 made at 1000 ms, a request for 41 at 1100 ms still gets 40; at 1150 ms the
  // age is no longer below kCacheMs and 41 is encoded.
  if (cached_ && (cached_->sequence >= picture->sequence || now - cached_->made_ms < kCacheMs))
    return cached_;

  // A new object for each encode, so a caller still sending the previous JPEG keeps its bytes
  // unchanged.
  auto jpeg = std::make_shared<JpegPicture>();
  // A failure returns before cached_ and encodes_ are touched: the previous JPEG stays cached and
  // only successes are counted.
  if (!EncodeJpeg(&encoder_, *picture, &jpeg->bytes, error)) return nullptr;
  jpeg->sequence = picture->sequence;
  jpeg->width = picture->width;
  jpeg->height = picture->height;
  jpeg->made_ms = now;
  ++encodes_;
  cached_ = jpeg;
  return cached_;
}

}  // namespace velkor
