/*
 * Want opens a time span in which OfferPicture copies each usable picture into a numbered snapshot
 * and swaps it in as the latest. Latest and WaitNewer share ownership of that snapshot, so a
 * reader may keep it while newer ones replace it. CountOut feeds totals and rates whether or not
 * anyone watches.
 */
#include "output/stream_tap.h"

#include <chrono>
#include <cstring>
#include <utility>

#include "common/clock.h"

namespace velkor {

StreamTap::StreamTap(std::string name, std::string role, std::string rtsp_url, int32_t width,
                     int32_t height)
    : name_(std::move(name)),
      role_(std::move(role)),
      rtsp_url_(std::move(rtsp_url)),
      width_(width),
      height_(height) {}

void StreamTap::CountOut(size_t bytes) {
  pictures_out_.fetch_add(1, std::memory_order_relaxed);
  bytes_out_.fetch_add(bytes, std::memory_order_relaxed);
  const int64_t now = MonotonicMs();
  // Zero marks a window not yet begun; the rates stay 0.0 until a later call finds a full second
  // elapsed.
  if (window_start_ms_ == 0) window_start_ms_ = now;
  ++window_pictures_;
  window_bytes_ += bytes;
  const int64_t elapsed = now - window_start_ms_;
  if (elapsed < 1000) return;
  // Dividing by the real elapsed time allows for late calls: 26 pictures in 1040 ms give 25.0, and
  // 130000 bytes give 1000000 bits a second.
  fps_.store(1000.0 * static_cast<double>(window_pictures_) / static_cast<double>(elapsed));
  bitrate_.store(8000.0 * static_cast<double>(window_bytes_) / static_cast<double>(elapsed));
  window_start_ms_ = now;
  window_pictures_ = 0;
  window_bytes_ = 0;
}

bool StreamTap::Wanted() const {
  return MonotonicMs() < wanted_until_ms_.load(std::memory_order_relaxed);
}

void StreamTap::Want() {
  wanted_until_ms_.store(MonotonicMs() + kWantMs, std::memory_order_relaxed);
}

void StreamTap::OfferPicture(const brannik::EncoderPicture& picture) {
  if (!Wanted() || picture.addr == nullptr || picture.width <= 0 || picture.height <= 0 ||
      picture.hor_stride < picture.width || picture.ver_stride < picture.height) {
    return;
  }
  auto copy = std::make_shared<Nv12Snapshot>();
  copy->width = picture.width;
  copy->height = picture.height;
  copy->stride = picture.hor_stride;
  copy->sequence = next_sequence_++;
  // Padding rows are dropped but the row stride is kept. With stride 1920, height 1080 and
  // ver_stride 1088, chroma is read from offset 2088960 and stored at 2073600. An odd height
  // rounds up to keep its last chroma row.
  const size_t luma = static_cast<size_t>(picture.hor_stride) * static_cast<size_t>(picture.height);
  const size_t chroma =
      static_cast<size_t>(picture.hor_stride) * static_cast<size_t>((picture.height + 1) / 2);
  copy->data.resize(luma + chroma);
  std::memcpy(copy->data.data(), picture.addr, luma);
  // The chroma plane starts after ver_stride rows, which may be more than the picture's height.
  const size_t chroma_offset =
      static_cast<size_t>(picture.hor_stride) * static_cast<size_t>(picture.ver_stride);
  std::memcpy(copy->data.data() + luma, picture.addr + chroma_offset, chroma);
  std::shared_ptr<const Nv12Snapshot> previous = std::move(copy);
  {
    MutexLock lock(picture_mutex_);
    latest_.swap(previous);
  }
  picture_cv_.notify_all();
  // `previous` is freed here, outside the lock, when no reader holds it any more.
}

std::shared_ptr<const Nv12Snapshot> StreamTap::Latest() const {
  MutexLock lock(picture_mutex_);
  return latest_;
}

std::shared_ptr<const Nv12Snapshot> StreamTap::WaitNewer(uint64_t after, int timeout_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  MutexLock lock(picture_mutex_);
  // Numbering starts at 1, so an `after` of 0 accepts any snapshot. The loop absorbs spurious
  // wakeups, and the return tests once more after a timeout.
  while (!latest_ || latest_->sequence <= after) {
    if (!lock.WaitUntil(picture_cv_, deadline)) break;
  }
  return latest_ && latest_->sequence > after ? latest_ : nullptr;
}

StreamCounters StreamTap::counters() const {
  StreamCounters c;
  c.pictures_in = pictures_in_.load(std::memory_order_relaxed);
  c.pictures_out = pictures_out_.load(std::memory_order_relaxed);
  c.bytes_out = bytes_out_.load(std::memory_order_relaxed);
  c.clients = clients_.load(std::memory_order_relaxed);
  c.fps = fps_.load();
  c.bitrate = bitrate_.load();
  return c;
}

}  // namespace velkor
