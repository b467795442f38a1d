// StreamTap is one published stream as others may watch it from outside the video thread: the
// latest published picture (after the clock, the text and the boxes) and the stream's counters.
//
// Threads: the thread that delivers decoded frames calls the Count*/Offer/SetClients side and
// never waits on a reader: a picture is copied out only while someone has asked for pictures in
// the last kWantMs, into a fresh buffer handed over by reference count. Readers (any thread) call
// Want, Latest, WaitNewer and counters. picture_mutex_ guards the latest picture only; the
// counters are atomics.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/thread_annotations.h"
#include "output/nv12_picture.h"

namespace velkor {

// A copy of one published NV12 picture: `stride` bytes per row, height luma rows, then height/2
// interleaved chroma rows.
struct Nv12Snapshot {
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;
  uint64_t sequence = 0;  // 1 for the first copy, then counting up
  std::vector<uint8_t> data;
};

struct StreamCounters {
  uint64_t pictures_in = 0;   // pictures handed to the stream's output
  uint64_t pictures_out = 0;  // pictures published
  uint64_t bytes_out = 0;     // encoded bytes published
  int32_t clients = -1;       // RTSP clients watching; -1 before the stream is published
  double fps = 0.0;           // published pictures a second, over the last second or so
  double bitrate = 0.0;       // published bits a second, over the same time
};

class StreamTap {
 public:
  // How long one Want keeps the pictures coming.
  static constexpr int64_t kWantMs = 10000;

  // `width` x `height`: the stream's configured picture size.
  StreamTap(std::string name, std::string role, std::string rtsp_url, int32_t width,
            int32_t height);
  StreamTap(const StreamTap&) = delete;
  StreamTap& operator=(const StreamTap&) = delete;

  const std::string& name() const { return name_; }
  const std::string& role() const { return role_; }
  const std::string& rtsp_url() const { return rtsp_url_; }
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }

  // ---- The video thread.
  void CountIn() { pictures_in_.fetch_add(1, std::memory_order_relaxed); }
  // Counts one published picture of `bytes` and updates the rates about once a second.
  void CountOut(size_t bytes);
  // Copies the picture when a reader wants pictures; a picture without CPU address is skipped.
  void OfferPicture(const brannik::EncoderPicture& picture);
  void SetClients(int32_t clients) { clients_.store(clients, std::memory_order_relaxed); }
  bool Wanted() const;

  // ---- Any thread.
  void Want();
  std::shared_ptr<const Nv12Snapshot> Latest() const;
  // Waits at most `timeout_ms` for a picture newer than `after` (a sequence number); null when
  // none came.
  std::shared_ptr<const Nv12Snapshot> WaitNewer(uint64_t after, int timeout_ms) const;
  StreamCounters counters() const;

 private:
  const std::string name_;
  const std::string role_;
  const std::string rtsp_url_;
  const int32_t width_;
  const int32_t height_;

  std::atomic<int64_t> wanted_until_ms_{0};  // monotonic
  std::atomic<uint64_t> pictures_in_{0};
  std::atomic<uint64_t> pictures_out_{0};
  std::atomic<uint64_t> bytes_out_{0};
  std::atomic<int32_t> clients_{-1};
  std::atomic<double> fps_{0.0};
  std::atomic<double> bitrate_{0.0};

  // The rate window: the video thread only.
  int64_t window_start_ms_ = 0;
  uint64_t window_pictures_ = 0;
  uint64_t window_bytes_ = 0;
  uint64_t next_sequence_ = 1;

  mutable Mutex picture_mutex_;
  mutable std::condition_variable picture_cv_;
  std::shared_ptr<const Nv12Snapshot> latest_ GUARDED_BY(picture_mutex_);
};

}  // namespace velkor
