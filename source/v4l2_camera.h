// V4L2Camera captures MJPEG pictures from a V4L2 capture device through memory-mapped driver
// buffers and a poll-driven loop that hands each filled buffer to a callback without copying.
//
// Lifecycle: closed -> Open (open, set format and rate, map and queue the buffers, stream on)
// -> CaptureLoop any number of times -> Close -> closed. A failed Open logs its cause and leaves
// the camera closed; Close (and the destructor) on a closed camera does nothing harmful.
// Threading: single-threaded; Open, CaptureLoop and Close run on the caller's thread and the
// callback runs inside CaptureLoop on that thread. Every ioctl is repeated while it fails with
// EINTR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/app_config.h"
#include "common/unique_fd.h"

namespace brannik {

class V4L2Camera {
 public:
  // (picture bytes, bytes used, driver timestamp in ms); returns false to stop the loop. The
  // bytes live in the driver buffer and are valid only until the callback returns.
  using FrameCallback = std::function<bool(const uint8_t* data, size_t size, uint64_t pts_ms)>;

  struct Buffer {
    void* start = nullptr;  // null when not mapped
    size_t length = 0;      // mapped byte length, from the driver
  };

  // How long one poll waits before it logs a timeout and waits again.
  static constexpr int kPollTimeoutMs = 2000;
  // One wait of the capture loop; a stop request is seen within this time.
  static constexpr int kPollSliceMs = 100;
  static constexpr int kMinBuffers = 2;

  V4L2Camera() = default;
  ~V4L2Camera();
  V4L2Camera(const V4L2Camera&) = delete;
  V4L2Camera& operator=(const V4L2Camera&) = delete;

  // Uses config.device, width, height, fps and buffer_count.
  bool Open(const AppConfig& config);
  // Runs until the callback returns false (true), `max_frames` (> 0) pictures were delivered
  // (true), a stop is requested (true), or the device fails (false). A poll timeout is logged and the loop keeps waiting.
  bool CaptureLoop(const FrameCallback& callback, int max_frames);
  void StopStreaming();
  void Close();

  int fd() const { return fd_.get(); }
  bool streaming() const { return streaming_; }
  const std::vector<Buffer>& buffers() const { return buffers_; }

 private:
  bool InitDevice(const AppConfig& config);
  bool InitMmap(int count);
  bool StartStreaming();

  velkor::UniqueFd fd_;
  bool streaming_ = false;
  std::string device_path_;
  std::vector<Buffer> buffers_;  // one per driver buffer, in index order
};

}  // namespace brannik
