/* A fake V4L2 MJPEG capture device for tests, living inside the process under test.
 *
 * It interposes open/open64, ioctl, mmap/mmap64, munmap, poll and close. Calls that concern the
 * one configured device path (and the descriptor it handed out) are answered here; everything
 * else goes to the next definition (libc, or a sanitizer's interceptor) through
 * dlsym(RTLD_NEXT). Load it with LD_PRELOAD (libfake_v4l2.so) or link the object library into a
 * test executable; both give the same interposition.
 *
 * Configuration is read from the environment at every open of the device, so an in-process test
 * may change it between opens:
 *   FAKE_V4L2_DEVICE        device path to answer for (required; nothing is faked without it)
 *   FAKE_V4L2_MJPEG         file of concatenated JPEG pictures (e.g. ffmpeg -f mjpeg); served in
 *                           a loop, one picture per buffer (required)
 *   FAKE_V4L2_FPS           delivery rate in pictures per second (default: the rate set with
 *                           VIDIOC_S_PARM, else 30)
 *   FAKE_V4L2_SIZE          WxH the driver insists on in VIDIOC_S_FMT (default: as asked)
 *   FAKE_V4L2_NOT_CAPTURE   1: the device reports itself as a video output device
 *   FAKE_V4L2_NO_STREAMING  1: capture device without streaming I/O (read/write only)
 *   FAKE_V4L2_MAX_BUFFERS   most buffers VIDIOC_REQBUFS grants (default 8)
 *   FAKE_V4L2_REJECT_FPS    1: VIDIOC_S_PARM fails with EINVAL
 *   FAKE_V4L2_STALL_AFTER   after this many dequeued pictures the camera stops delivering...
 *   FAKE_V4L2_STALL_MS      ...for this many milliseconds (0 or unset: for good)
 *   FAKE_V4L2_EINTR_EVERY   every Nth ioctl or poll call on the device fails with EINTR first
 *                           (N >= 2; the repeated call goes through)
 *   FAKE_V4L2_EAGAIN_EVERY  every Nth VIDIOC_DQBUF fails with EAGAIN although poll said ready
 *   FAKE_V4L2_FAIL          comma list of steps that fail with EIO: querycap, s_fmt, s_parm,
 *                           reqbufs, querybuf, qbuf, dqbuf, streamon, streamoff, mmap
 *   FAKE_V4L2_FAIL_AFTER    the FAKE_V4L2_FAIL steps fail only once this many pictures were
 *                           dequeued (default 0: always)
 *   FAKE_V4L2_STATS         file that receives the counters below as key=value lines when the
 *                           device is closed
 *
 * One open descriptor at a time: a second open while the device is open fails with EBUSY.
 * Buffers are memfd memory named "fake-v4l2-buffer", so their mappings show in /proc/self/maps.
 * A non-blocking descriptor gets EAGAIN from DQBUF when no picture is due; a blocking one waits.
 * Thread-safe: one mutex guards the device state; no call sleeps while holding it. */
#ifndef TOOLS_FAKE_V4L2_FAKE_V4L2_H_
#define TOOLS_FAKE_V4L2_FAKE_V4L2_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Counters of the current (or, once closed, the last) open of the device. */
typedef struct FakeV4l2Stats {
  uint64_t opens;           /* successful opens since the process started */
  uint64_t closes;          /* closes of the device descriptor since the process started */
  uint64_t dequeued;        /* pictures handed out by VIDIOC_DQBUF */
  uint64_t queued;          /* successful VIDIOC_QBUF calls */
  uint64_t streamon;        /* successful VIDIOC_STREAMON calls */
  uint64_t streamoff;       /* successful VIDIOC_STREAMOFF calls */
  uint64_t mapped;          /* buffer mappings made */
  uint64_t unmapped;        /* buffer mappings removed with munmap */
  uint64_t poll_timeouts;   /* poll calls on the device that timed out */
  uint64_t eintr_injected;  /* calls failed with EINTR on purpose */
  uint64_t eagain_injected; /* DQBUF calls failed with EAGAIN on purpose */
  int32_t granted_buffers;  /* buffers of the last VIDIOC_REQBUFS */
  int32_t width;            /* format set by the last VIDIOC_S_FMT */
  int32_t height;
  int32_t fps;       /* delivery rate in use */
  int32_t open;      /* 1 while the device is open */
  int32_t streaming; /* 1 while streaming */
} FakeV4l2Stats;

/* Copies the counters; available to tests that link the object library. */
void fake_v4l2_get_stats(FakeV4l2Stats* out);
/* Clears the per-process counters (opens, closes) and the last open's counters. */
void fake_v4l2_reset_stats(void);

#ifdef __cplusplus
}
#endif

#endif /* TOOLS_FAKE_V4L2_FAKE_V4L2_H_ */
