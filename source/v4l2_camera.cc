/*
 * Drives a V4L2 capture device through ioctls on one descriptor, from opening it to handing out
 * MJPEG pictures. Open clears any earlier session and then negotiates the format, maps and queues
 * the driver's buffers and starts the stream, in that order. CaptureLoop then moves buffers in a
 * circle: poll, dequeue, callback, queue again. The descriptor, the buffer table and the streaming
 * flag are shared by these steps, and Close undoes whatever part of them was reached, so a failure
 * halfway needs no cleanup of its own.
 */
#include "source/v4l2_camera.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "common/logger.h"
#include "common/stop_request.h"

namespace brannik {
namespace {

using velkor::LogMessage;
using velkor::Logger;

// ioctl repeated while it is interrupted by a signal.
int XIoctl(int fd, unsigned long request, void* arg) {
  int result;
  do {
    result = ioctl(fd, request, arg);
  } while (result == -1 && errno == EINTR);
  return result;
}

std::string ErrorText(int error) { return std::strerror(error); }

}  // namespace

V4L2Camera::~V4L2Camera() { Close(); }

bool V4L2Camera::Open(const AppConfig& config) {
  // A second Open without Close would leak the descriptor and the mappings of the first.
  Close();
  device_path_ = config.device;
  // O_NONBLOCK makes VIDIOC_DQBUF fail with EAGAIN instead of blocking, which CaptureLoop relies
  // on to keep seeing stop requests. O_CLOEXEC keeps the camera out of programs this process
  // starts.
  fd_.reset(open(device_path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd_.valid()) {
    // Saved first, because building the log message may itself change errno.
    const int error = errno;
    LogMessage(Logger::kError, "APP")
        << "Failed to open camera " << device_path_ << ": " << ErrorText(error) << "\n";
    return false;
  }
  // The order matters: the buffer sizes follow from the format, and the stream starts with its
  // buffers already queued. The first step that fails skips the rest.
  if (InitDevice(config) && InitMmap(config.buffer_count) && StartStreaming()) return true;
  Close();
  return false;
}

bool V4L2Camera::InitDevice(const AppConfig& config) {
  v4l2_capability cap{};
  if (XIoctl(fd_.get(), VIDIOC_QUERYCAP, &cap) < 0) {
    LogMessage(Logger::kError, "APP") << "VIDIOC_QUERYCAP failed: " << ErrorText(errno) << "\n";
    return false;
  }
  // Both bits are needed: capture for the buffer type used here, streaming for the mmap and queue
  // calls that follow.
  if ((cap.capabilities & V4L2_CAP_VIDEO_CAPTURE) == 0 ||
      (cap.capabilities & V4L2_CAP_STREAMING) == 0) {
    LogMessage(Logger::kError, "APP") << "Device does not support capture + streaming\n";
    return false;
  }

  v4l2_format fmt{};
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  fmt.fmt.pix.width = static_cast<uint32_t>(config.width);
  fmt.fmt.pix.height = static_cast<uint32_t>(config.height);
  fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_MJPEG;
  fmt.fmt.pix.field = V4L2_FIELD_NONE;
  // The driver may adjust the size to one it supports and writes it back into fmt, so the log line
  // at the end shows the size in effect, not the one asked for.
  if (XIoctl(fd_.get(), VIDIOC_S_FMT, &fmt) < 0) {
    LogMessage(Logger::kError, "APP") << "VIDIOC_S_FMT failed: " << ErrorText(errno) << "\n";
    return false;
  }

  // The frame rate is a wish: a driver that refuses it still captures at its own rate.
  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // The interval is a fraction of a second: 30 fps is asked for as 1/30.
  parm.parm.capture.timeperframe.numerator = 1;
  parm.parm.capture.timeperframe.denominator = static_cast<uint32_t>(config.fps);
  if (XIoctl(fd_.get(), VIDIOC_S_PARM, &parm) < 0) {
    LogMessage(Logger::kError, "APP") << "VIDIOC_S_PARM failed: " << ErrorText(errno) << "\n";
  }

  LogMessage(Logger::kInfo, "APP")
      << "Camera configured: " << fmt.fmt.pix.width << "x" << fmt.fmt.pix.height
      << " format=MJPG fps=" << config.fps << "\n";
  return true;
}

bool V4L2Camera::InitMmap(int count) {
  v4l2_requestbuffers req{};
  // A negative count would turn into a huge unsigned number. It becomes 0 instead, which the
  // minimum check below then refuses.
  req.count = count > 0 ? static_cast<uint32_t>(count) : 0;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  if (XIoctl(fd_.get(), VIDIOC_REQBUFS, &req) < 0) {
    LogMessage(Logger::kError, "APP") << "VIDIOC_REQBUFS failed: " << ErrorText(errno);
    return false;
  }
  // The driver writes back how many buffers it granted, which may differ from the request: asking
  // for 4 and getting 1 fails here. With two or more, one can be filled while the callback reads
  // another.
  if (req.count < static_cast<uint32_t>(kMinBuffers)) {
    LogMessage(Logger::kError, "APP") << "Camera returned too few buffers: " << req.count << "\n";
    return false;
  }

  // Sized before mapping, with null starts, so that Close after a failure in the loop unmaps just
  // the entries that were reached.
  buffers_.resize(req.count);
  for (uint32_t i = 0; i < req.count; ++i) {
    v4l2_buffer buf{};
    buf.index = i;
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    // Supplies the length and the offset to pass to mmap; the offset identifies the buffer to the
    // driver.
    if (XIoctl(fd_.get(), VIDIOC_QUERYBUF, &buf) < 0) {
      LogMessage(Logger::kError, "APP") << "VIDIOC_QUERYBUF failed: " << ErrorText(errno);
      return false;
    }
    void* start =
        mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), buf.m.offset);
    if (start == MAP_FAILED) {
      LogMessage(Logger::kError, "APP") << "mmap failed: " << ErrorText(errno) << "\n";
      return false;
    }
    buffers_[i].start = start;
    buffers_[i].length = buf.length;
  }

  for (uint32_t i = 0; i < req.count; ++i) {
    v4l2_buffer buf{};
    buf.index = i;
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    if (XIoctl(fd_.get(), VIDIOC_QBUF, &buf) < 0) {
      LogMessage(Logger::kError, "APP") << "VIDIOC_QBUF failed: " << ErrorText(errno);
      return false;
    }
  }
  return true;
}

bool V4L2Camera::StartStreaming() {
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (XIoctl(fd_.get(), VIDIOC_STREAMON, &type) < 0) {
    LogMessage(Logger::kError, "APP") << "VIDIOC_STREAMON failed: " << ErrorText(errno) << "\n";
    return false;
  }
  // Set only once the driver has accepted, so StopStreaming sends no STREAMOFF for a stream that
  // never began.
  streaming_ = true;
  return true;
}

bool V4L2Camera::CaptureLoop(const FrameCallback& callback, int max_frames) {
  // Polling a closed descriptor would only ever time out.
  if (!fd_.valid()) {
    LogMessage(Logger::kError, "APP") << "Camera is not open: " << device_path_ << "\n";
    return false;
  }
  int count = 0;
  // Time without a picture, counted in whole slices: 20 empty slices of 100 ms reach the 2000 ms
  // limit and log once. The count then restarts, so a stalled camera logs about every two seconds.
  int waited_ms = 0;
  for (;;) {
    // A stop request (SIGINT/SIGTERM) ends the loop as the frame limit does; the wait for a
    // picture is cut into slices so that it is seen at once even while the camera stalls.
    if (velkor::StopRequested()) return true;
    pollfd pfd{};
    pfd.fd = fd_.get();
    pfd.events = POLLIN;
    const int ready = poll(&pfd, 1, kPollSliceMs);
    if (ready < 0) {
      // A signal interrupts the wait; going round again checks for the stop request it may have
      // set.
      if (errno == EINTR) continue;
      LogMessage(Logger::kError, "APP") << "poll failed: " << ErrorText(errno) << "\n";
      return false;
    }
    if (ready == 0) {
      waited_ms += kPollSliceMs;
      if (waited_ms >= kPollTimeoutMs) {
        LogMessage(Logger::kError, "APP") << "poll timeout while waiting for camera frame\n";
        waited_ms = 0;
      }
      continue;
    }
    waited_ms = 0;

    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    if (XIoctl(fd_.get(), VIDIOC_DQBUF, &buf) < 0) {
      // No buffer was ready after all, which is not a device failure, so the loop polls again.
      if (errno == EAGAIN) continue;
      LogMessage(Logger::kError, "APP") << "VIDIOC_DQBUF failed: " << ErrorText(errno) << "\n";
      return false;
    }
    // The driver names the buffer; one we never mapped cannot be read (nor re-queued sensibly).
    if (buf.index >= buffers_.size() || buffers_[buf.index].start == nullptr) {
      LogMessage(Logger::kError, "APP")
          << "VIDIOC_DQBUF returned unknown buffer index " << buf.index << "\n";
      return false;
    }
    const Buffer& entry = buffers_[buf.index];
    // Limits the size passed on to the mapped length, so the callback cannot be told to read past
    // the mapping.
    const size_t used = buf.bytesused <= entry.length ? buf.bytesused : entry.length;
    // Seconds and microseconds become milliseconds: 12 s and 345678 us give 12345.
    const uint64_t pts_ms = static_cast<uint64_t>(buf.timestamp.tv_sec) * 1000 +
                            static_cast<uint64_t>(buf.timestamp.tv_usec) / 1000;
    const bool keep_going =
        callback ? callback(static_cast<const uint8_t*>(entry.start), used, pts_ms) : true;

    // Queued again before the callback's answer is looked at, so the driver has this buffer back
    // even when the loop ends here. The callback must therefore be done with the bytes when it
    // returns.
    if (XIoctl(fd_.get(), VIDIOC_QBUF, &buf) < 0) {
      LogMessage(Logger::kError, "APP")
          << "VIDIOC_QBUF failed after dequeue: " << ErrorText(errno) << "\n";
      return false;
    }
    if (!keep_going) return true;
    ++count;
    // A limit of zero or less means no limit. The picture whose callback asked to stop has already
    // returned above and is not counted.
    if (max_frames > 0 && count >= max_frames) return true;
  }
}

void V4L2Camera::StopStreaming() {
  if (!streaming_ || !fd_.valid()) return;
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  XIoctl(fd_.get(), VIDIOC_STREAMOFF, &type);
  streaming_ = false;
}

void V4L2Camera::Close() {
  // Streaming ends before the buffers are unmapped, and the descriptor goes last because STREAMOFF
  // needs it. Emptying the table makes a second call find nothing to unmap.
  StopStreaming();
  for (Buffer& buffer : buffers_) {
    if (buffer.start != nullptr) munmap(buffer.start, buffer.length);
    buffer.start = nullptr;
    buffer.length = 0;
  }
  buffers_.clear();
  fd_.reset();
}

}  // namespace brannik
