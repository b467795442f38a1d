/* Fake V4L2 MJPEG capture device; see fake_v4l2.h for what it answers and how it is set up. */
#define _GNU_SOURCE
#include "fake_v4l2.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* Sizes both the buffer table and the ring of queued indexes, and is the modulus of the ring.
   FakeOpen caps max_buffers to it, so a REQBUFS grant can't outgrow either array. */
#define FAKE_MAX_BUFFERS 32
#define FAKE_MAX_MAPPINGS 128
#define FAKE_DEFAULT_MAX_BUFFERS 8
#define FAKE_DEFAULT_FPS 30
#define FAKE_NO_WAIT_NS INT64_MAX

enum {
  /* One bit for each step that FAKE_V4L2_FAIL can name. ParseFailList sets them in fail_mask and
     Failing tests them. */
  kFailQuerycap = 1 << 0,
  kFailSFmt = 1 << 1,
  kFailSParm = 1 << 2,
  kFailReqbufs = 1 << 3,
  kFailQuerybuf = 1 << 4,
  kFailQbuf = 1 << 5,
  kFailDqbuf = 1 << 6,
  kFailStreamon = 1 << 7,
  kFailStreamoff = 1 << 8,
  kFailMmap = 1 << 9,
};

/* ---- next definitions of the interposed calls ---- */

typedef int (*OpenFn)(const char*, int, ...);
/* The fortified entry points take no mode, so they need a type of their own. */
typedef int (*Open2Fn)(const char*, int);
typedef int (*IoctlFn)(int, unsigned long, ...);
typedef void* (*MmapFn)(void*, size_t, int, int, int, off_t);
typedef int (*MunmapFn)(void*, size_t);
typedef int (*PollFn)(struct pollfd*, nfds_t, int);
typedef int (*CloseFn)(int);

/* Resolved lazily and without locks: sanitizer runtimes call mmap/munmap while they are still
 * initialising, when neither pthread_once nor a mutex may be used yet. Two threads resolving at
 * once store the same pointer. */
static OpenFn g_next_open;
static OpenFn g_next_open64;
static Open2Fn g_next_open_2;
static Open2Fn g_next_open64_2;
static IoctlFn g_next_ioctl;
static MmapFn g_next_mmap;
static MmapFn g_next_mmap64;
static MunmapFn g_next_munmap;
static PollFn g_next_poll;
static CloseFn g_next_close;

/* RTLD_NEXT finds the definition that follows this object in the lookup order, so the interposed
   functions here are skipped. A NULL result is not remembered as final: the next use looks the
   name up again. */
static void* Resolve(void** slot, const char* name) {
  void* f = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (f == NULL) {
    f = dlsym(RTLD_NEXT, name);
    __atomic_store_n(slot, f, __ATOMIC_RELEASE);
  }
  return f;
}

/* Each use yields a typed pointer ready to be called. Code in this file that needs the real call
   must go through these names, because a plain open or close would enter the interposer and could
   lock g_mutex a second time. */
#define NEXT(type, slot, name) ((type)Resolve((void**)&(slot), (name)))
#define next_open NEXT(OpenFn, g_next_open, "open")
#define next_open64 NEXT(OpenFn, g_next_open64, "open64")
#define next_open_2 NEXT(Open2Fn, g_next_open_2, "__open_2")
#define next_open64_2 NEXT(Open2Fn, g_next_open64_2, "__open64_2")
#define next_ioctl NEXT(IoctlFn, g_next_ioctl, "ioctl")
#define next_mmap NEXT(MmapFn, g_next_mmap, "mmap")
#define next_mmap64 NEXT(MmapFn, g_next_mmap64, "mmap64")
#define next_munmap NEXT(MunmapFn, g_next_munmap, "munmap")
#define next_poll NEXT(PollFn, g_next_poll, "poll")
#define next_close NEXT(CloseFn, g_next_close, "close")

/* ---- device state (guarded by g_mutex) ---- */

typedef struct Picture {
  /* Position in Device.media; the bytes are not copied out, so a Picture is only usable while
     media is allocated. */
  size_t offset;
  size_t size;
} Picture;

typedef struct Buffer {
  int memfd; /* filled with pwrite, so that only the user's mappings exist */
  int queued;
} Buffer;

typedef struct Device {
  int fd; /* -1 when closed */
  int nonblocking;
  /* configuration */
  char stats_path[512];
  int forced_width, forced_height;
  /* Above 0 it fixes the rate, and S_PARM can no longer change it. */
  int fps_override;
  int not_capture, no_streaming, reject_fps;
  int max_buffers;
  uint64_t stall_after;
  int64_t stall_ms;
  /* Every how many calls or dequeue attempts an error is injected; 0 turns the injection off. */
  uint64_t eintr_every, eagain_every;
  unsigned fail_mask;
  /* Number of delivered pictures after which the steps in fail_mask begin to fail. */
  uint64_t fail_after;
  /* media */
  uint8_t* media;
  size_t media_size;
  Picture* pictures;
  size_t picture_count;
  size_t next_picture;
  size_t buffer_length; /* page-aligned, >= the largest picture */
  /* driver state */
  int width, height, fps;
  Buffer buffers[FAKE_MAX_BUFFERS];
  int buffer_count;
  /* The oldest entry is at queue_head and the next free slot at (queue_head + queue_len) %
     FAKE_MAX_BUFFERS. */
  int queue[FAKE_MAX_BUFFERS]; /* FIFO of queued indexes */
  int queue_head, queue_len;
  int streaming;
  /* CLOCK_MONOTONIC time at which the next picture may be dequeued, before a stall is taken into
     account. */
  int64_t next_due_ns;
  int64_t stall_until_ns; /* 0: not stalled; INT64_MAX: for good */
  int stall_done;
  /* call_count counts ioctl and poll calls and drives the EINTR injection; dqbuf_count counts only
     delivered pictures and drives the stall and fail_after. */
  uint64_t call_count, dqbuf_count, sequence;
} Device;

typedef struct Mapping {
  void* addr;
  size_t length;
} Mapping;

static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
/* 0 is a valid descriptor, so the closed state has to be set explicitly to -1. */
static Device g_dev = {.fd = -1};
static Mapping g_mappings[FAKE_MAX_MAPPINGS];
/* Entries in g_mappings; read without the mutex so that other munmap calls never lock. */
static int g_live_mappings;
/* Kept apart from Device so that the counters can still be read after close; the next successful
   open clears them except for opens and closes. */
static FakeV4l2Stats g_stats;
/* Read without the mutex by close() for a quick "is it ours" test. */
static volatile int g_fake_fd = -1;

static int64_t NowNs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* Unset and empty both give the fallback. Text that does not start with a number gives 0, not the
   fallback. */
static int64_t EnvInt(const char* name, int64_t fallback) {
  const char* text = getenv(name);
  if (text == NULL || *text == '\0') return fallback;
  return strtoll(text, NULL, 10);
}

/* Turns a comma-separated list into a mask; unknown names are ignored. "qbuf,dqbuf" gives bits 5
   and 6, that is 32 + 64 = 96. */
static unsigned ParseFailList(const char* text) {
  static const struct {
    const char* name;
    unsigned bit;
  } kSteps[] = {{"querycap", kFailQuerycap},   {"s_fmt", kFailSFmt},
                {"s_parm", kFailSParm},        {"reqbufs", kFailReqbufs},
                {"querybuf", kFailQuerybuf},   {"qbuf", kFailQbuf},
                {"dqbuf", kFailDqbuf},         {"streamon", kFailStreamon},
                {"streamoff", kFailStreamoff}, {"mmap", kFailMmap}};
  unsigned mask = 0;
  if (text == NULL) return 0;
  while (*text != '\0') {
    size_t len = strcspn(text, ",");
    for (size_t i = 0; i < sizeof(kSteps) / sizeof(kSteps[0]); ++i) {
      /* Comparing the length as well makes the match exact: strncmp alone would let a mere prefix
         of a step's name, or an empty entry, select it. */
      if (strlen(kSteps[i].name) == len && strncmp(kSteps[i].name, text, len) == 0)
        mask |= kSteps[i].bit;
    }
    text += len;
    if (*text == ',') ++text;
  }
  return mask;
}

static int Failing(const Device* d, unsigned step) {
  /* With fail_after at 0 a selected step fails from the first call. With 3 it works until three
     pictures have been delivered and fails from then on, so a fault can be placed in mid-stream. */
  return (d->fail_mask & step) != 0 && d->dqbuf_count >= d->fail_after;
}

/* Reads the whole media file and finds its pictures (SOI ... EOI). 0 on success. */
static int LoadMedia(Device* d, const char* path) {
  /* FakeOpen calls this with g_mutex held, and the mutex is not recursive, so the file has to be
     opened through the next definition. */
  int fd = next_open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size <= 0) {
    next_close(fd);
    return -1;
  }
  d->media = (uint8_t*)malloc((size_t)st.st_size);
  size_t got = 0;
  while (d->media != NULL && got < (size_t)st.st_size) {
    ssize_t n = read(fd, d->media + got, (size_t)st.st_size - got);
    if (n <= 0) break;
    got += (size_t)n;
  }
  next_close(fd);
  /* A short read counts as failure. The caller frees whatever was allocated up to here through
     ReleaseDevice. */
  if (d->media == NULL || got != (size_t)st.st_size) return -1;
  d->media_size = got;

  size_t capacity = 64;
  d->pictures = (Picture*)malloc(capacity * sizeof(Picture));
  size_t i = 0, largest = 0;
  while (d->pictures != NULL && i + 1 < got) {
    if (!(d->media[i] == 0xFF && d->media[i + 1] == 0xD8)) {
      ++i;
      continue;
    }
    size_t start = i;
    size_t end = 0;
    /* The search starts behind the two SOI bytes, and the first EOI found ends the picture. */
    for (size_t j = i + 2; j + 1 < got; ++j) {
      if (d->media[j] == 0xFF && d->media[j + 1] == 0xD9) {
        end = j + 2;
        break;
      }
    }
    /* A last picture without an EOI is left out; the complete ones before it stay usable. */
    if (end == 0) break;
    if (d->picture_count == capacity) {
      capacity *= 2;
      Picture* grown = (Picture*)realloc(d->pictures, capacity * sizeof(Picture));
      if (grown == NULL) return -1;
      d->pictures = grown;
    }
    d->pictures[d->picture_count].offset = start;
    d->pictures[d->picture_count].size = end - start;
    if (end - start > largest) largest = end - start;
    ++d->picture_count;
    /* Goes on behind the EOI, so pictures never overlap and bytes between them are skipped. */
    i = end;
  }
  if (d->picture_count == 0) return -1;
  long page = sysconf(_SC_PAGESIZE);
  /* Rounds up to whole pages, since buffer offsets are multiples of this length and mmap offsets
     must be page-aligned. With 4096-byte pages a largest picture of 10000 bytes gives (10000 +
     4095) / 4096 = 3 pages, 12288 bytes. */
  d->buffer_length = (largest + (size_t)page - 1) / (size_t)page * (size_t)page;
  return 0;
}

/* Closes the backing files and empties the queue. Memory that the user still has mapped stays
   valid, because a mapping keeps its file alive after the descriptor is closed. */
static void FreeBuffers(Device* d) {
  for (int i = 0; i < d->buffer_count; ++i) {
    if (d->buffers[i].memfd >= 0) next_close(d->buffers[i].memfd);
    d->buffers[i].memfd = -1;
    d->buffers[i].queued = 0;
  }
  d->buffer_count = 0;
  d->queue_head = d->queue_len = 0;
}

/* Runs from close() under g_mutex, before the device is released. Each close replaces the file,
   and an munmap made after close is counted in g_stats but no longer reaches the file. */
static void WriteStats(const Device* d) {
  if (d->stats_path[0] == '\0') return;
  int fd = next_open(d->stats_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  dprintf(fd,
          "dequeued=%llu\nqueued=%llu\nstreamon=%llu\nstreamoff=%llu\nmapped=%llu\nunmapped=%llu\n"
          "poll_timeouts=%llu\neintr_injected=%llu\neagain_injected=%llu\ngranted_buffers=%d\n"
          "width=%d\nheight=%d\nfps=%d\n",
          (unsigned long long)g_stats.dequeued, (unsigned long long)g_stats.queued,
          (unsigned long long)g_stats.streamon, (unsigned long long)g_stats.streamoff,
          (unsigned long long)g_stats.mapped, (unsigned long long)g_stats.unmapped,
          (unsigned long long)g_stats.poll_timeouts, (unsigned long long)g_stats.eintr_injected,
          (unsigned long long)g_stats.eagain_injected, g_stats.granted_buffers, g_stats.width,
          g_stats.height, g_stats.fps);
  next_close(fd);
}

/* Also cleans up after a half-finished open: FakeOpen zeroes the device first, so pointers not yet
   allocated are NULL and free accepts them. The descriptor itself is not closed here; close() does
   that afterwards. */
static void ReleaseDevice(Device* d) {
  FreeBuffers(d);
  free(d->media);
  free(d->pictures);
  d->media = NULL;
  d->pictures = NULL;
  d->picture_count = 0;
  d->streaming = 0;
  d->fd = -1;
}

/* g_fake_fd is -1 while nothing is open, so without the first test a call with fd -1, such as an
   anonymous mmap, would be taken for the camera. The answer is only a hint taken without the lock;
   callers compare g_dev.fd again under g_mutex. */
static int IsFakeFd(int fd) { return fd >= 0 && fd == g_fake_fd; }

static int64_t PeriodNs(const Device* d) {
  /* 30 pictures a second give 33333333 ns. The default rate stands in for fps values that could
     not be divided by. */
  return 1000000000LL / (d->fps > 0 ? d->fps : FAKE_DEFAULT_FPS);
}

/* POLLIN when a picture can be dequeued now; POLLERR when not streaming; 0 otherwise, with
 * *wait_ns set to the time until the next picture is due (FAKE_NO_WAIT_NS: not foreseeable). */
static short Readiness(const Device* d, int64_t now, int64_t* wait_ns) {
  *wait_ns = FAKE_NO_WAIT_NS;
  if (!d->streaming) return POLLERR;
  if (d->queue_len == 0) return 0;
  int64_t due = d->next_due_ns;
  /* A timed stall is not cleared when it ends. The picture after it is due at stall_until_ns,
     later ones are due after that, and so the old value no longer changes the maximum. */
  if (d->stall_until_ns != 0) {
    if (d->stall_until_ns == INT64_MAX) return 0;
    if (d->stall_until_ns > due) due = d->stall_until_ns;
  }
  if (now >= due) return POLLIN | POLLRDNORM;
  *wait_ns = due - now;
  return 0;
}

/* Counts a call on the device; true when this one is to fail with EINTR. */
static int InjectEintr(Device* d) {
  ++d->call_count;
  /* 3 makes calls 3, 6, 9 and so on fail. 1 is treated as off, since a caller that retries on
     EINTR would otherwise never get through. */
  if (d->eintr_every >= 2 && d->call_count % d->eintr_every == 0) {
    ++g_stats.eintr_injected;
    return 1;
  }
  return 0;
}

/* ---- open ---- */

static int FakeOpen(const char* path, int flags, int* handled) {
  *handled = 0;
  const char* device = getenv("FAKE_V4L2_DEVICE");
  /* The path must match the variable character for character; another spelling of the same path
     goes to the real open. */
  if (path == NULL || device == NULL || *device == '\0' || strcmp(path, device) != 0) return -1;
  *handled = 1;
  pthread_mutex_lock(&g_mutex);
  Device* d = &g_dev;
  /* There is a single device state, so a second open is refused until the first descriptor is
     closed. */
  if (d->fd >= 0) {
    pthread_mutex_unlock(&g_mutex);
    errno = EBUSY;
    return -1;
  }
  /* Clears the settings, counters and stall of the previous open. The descriptors need -1
     afterwards, because zeroed ones would look like descriptor 0 and FreeBuffers would close it. */
  memset(d, 0, sizeof(*d));
  d->fd = -1;
  for (int i = 0; i < FAKE_MAX_BUFFERS; ++i) d->buffers[i].memfd = -1;
  const char* media = getenv("FAKE_V4L2_MJPEG");
  if (media == NULL || LoadMedia(d, media) != 0) {
    fprintf(stderr, "fake_v4l2: cannot read MJPEG pictures from FAKE_V4L2_MJPEG=%s\n",
            media != NULL ? media : "(unset)");
    ReleaseDevice(d);
    pthread_mutex_unlock(&g_mutex);
    errno = EIO;
    return -1;
  }
  const char* stats = getenv("FAKE_V4L2_STATS");
  if (stats != NULL) snprintf(d->stats_path, sizeof(d->stats_path), "%s", stats);
  const char* size = getenv("FAKE_V4L2_SIZE");
  /* Both numbers must be read: "1280x720" forces that size, while "1280" alone is dropped and
     leaves the choice to S_FMT. */
  if (size == NULL || sscanf(size, "%dx%d", &d->forced_width, &d->forced_height) != 2) {
    d->forced_width = d->forced_height = 0;
  }
  d->fps_override = (int)EnvInt("FAKE_V4L2_FPS", 0);
  d->not_capture = EnvInt("FAKE_V4L2_NOT_CAPTURE", 0) != 0;
  d->no_streaming = EnvInt("FAKE_V4L2_NO_STREAMING", 0) != 0;
  d->reject_fps = EnvInt("FAKE_V4L2_REJECT_FPS", 0) != 0;
  d->max_buffers = (int)EnvInt("FAKE_V4L2_MAX_BUFFERS", FAKE_DEFAULT_MAX_BUFFERS);
  if (d->max_buffers > FAKE_MAX_BUFFERS) d->max_buffers = FAKE_MAX_BUFFERS;
  d->stall_after = (uint64_t)EnvInt("FAKE_V4L2_STALL_AFTER", 0);
  d->stall_ms = EnvInt("FAKE_V4L2_STALL_MS", 0);
  d->eintr_every = (uint64_t)EnvInt("FAKE_V4L2_EINTR_EVERY", 0);
  d->eagain_every = (uint64_t)EnvInt("FAKE_V4L2_EAGAIN_EVERY", 0);
  d->fail_mask = ParseFailList(getenv("FAKE_V4L2_FAIL"));
  d->fail_after = (uint64_t)EnvInt("FAKE_V4L2_FAIL_AFTER", 0);
  d->width = 640;
  d->height = 480;
  d->fps = d->fps_override > 0 ? d->fps_override : FAKE_DEFAULT_FPS;

  /* A real descriptor keeps the number ours until close. */
  int fd = next_open("/dev/null", O_RDWR | (flags & O_CLOEXEC));
  if (fd < 0) {
    /* ReleaseDevice and the unlock may change errno, so the reason of the failed open is kept
       across them. */
    int saved = errno;
    ReleaseDevice(d);
    pthread_mutex_unlock(&g_mutex);
    errno = saved;
    return -1;
  }
  d->fd = fd;
  /* O_NONBLOCK is remembered here rather than passed to /dev/null. DequeueLocked looks only at
     this field, so changing the descriptor's flags later with fcntl has no effect on it. */
  d->nonblocking = (flags & O_NONBLOCK) != 0;
  /* opens and closes run on across openings; everything else in g_stats starts afresh for each
     one. */
  uint64_t opens = g_stats.opens, closes = g_stats.closes;
  memset(&g_stats, 0, sizeof(g_stats));
  g_stats.opens = opens + 1;
  g_stats.closes = closes;
  g_stats.open = 1;
  g_stats.fps = d->fps;
  /* Published once the device is fully set up, because from here on the other interposed calls
     recognise the descriptor without taking the lock. */
  g_fake_fd = fd;
  pthread_mutex_unlock(&g_mutex);
  return fd;
}

static mode_t ModeArg(int flags, va_list args) {
  /* The third argument exists only for flags that can create a file, and reading it otherwise is
     undefined. __O_TMPFILE consists of several bits and shares one with O_DIRECTORY, hence the
     comparison with the whole value. */
  if ((flags & O_CREAT) != 0 || (flags & __O_TMPFILE) == __O_TMPFILE)
    return (mode_t)va_arg(args, int);
  return 0;
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeArg(flags, args);
  va_end(args);
  int handled;
  int fd = FakeOpen(path, flags, &handled);
  if (handled) return fd;
  return next_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeArg(flags, args);
  va_end(args);
  int handled;
  int fd = FakeOpen(path, flags, &handled);
  if (handled) return fd;
  return next_open64(path, flags, mode);
}

/* glibc's fortified headers can turn an open without a mode into this call, so it has to be
   interposed too or the device would be missed in such builds. Where the C library lacks the
   symbol, the plain call takes over. */
int __open_2(const char* path, int flags) {
  int handled;
  int fd = FakeOpen(path, flags, &handled);
  if (handled) return fd;
  return next_open_2 != NULL ? next_open_2(path, flags) : next_open(path, flags);
}

int __open64_2(const char* path, int flags) {
  int handled;
  int fd = FakeOpen(path, flags, &handled);
  if (handled) return fd;
  return next_open64_2 != NULL ? next_open64_2(path, flags) : next_open64(path, flags);
}

/* ---- ioctl ---- */

static void FillBuffer(Device* d, int index, struct v4l2_buffer* b) {
  memset(b, 0, sizeof(*b));
  b->index = (uint32_t)index;
  b->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  b->memory = V4L2_MEMORY_MMAP;
  b->length = (uint32_t)d->buffer_length;
  /* The offset is a token that FakeMmap divides back into an index: with a length of 12288, buffer
     2 gets 24576. */
  b->m.offset = (uint32_t)((size_t)index * d->buffer_length);
  b->field = V4L2_FIELD_NONE;
  b->flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC |
             (d->buffers[index].queued ? V4L2_BUF_FLAG_QUEUED : 0);
}

/* Takes the oldest queued buffer, fills it with the next picture and describes it in *b. */
static void Deliver(Device* d, int64_t now, struct v4l2_buffer* b) {
  /* The caller holds g_mutex and has seen POLLIN from Readiness, so streaming is on and the queue
     is not empty. */
  int index = d->queue[d->queue_head];
  d->queue_head = (d->queue_head + 1) % FAKE_MAX_BUFFERS;
  --d->queue_len;
  d->buffers[index].queued = 0;
  const Picture* p = &d->pictures[d->next_picture];
  /* After the last picture the file starts again from the first. */
  d->next_picture = (d->next_picture + 1) % d->picture_count;
  size_t written = 0;
  while (written < p->size) {
    ssize_t n = pwrite(d->buffers[index].memfd, d->media + p->offset + written, p->size - written,
                       (off_t)written);
    if (n <= 0) break;
    written += (size_t)n;
  }

  FillBuffer(d, index, b);
  /* The exact picture size, not the buffer length. Bytes behind it may be left over from a longer
     picture delivered earlier in the same buffer. */
  b->bytesused = (uint32_t)p->size;
  b->flags |= V4L2_BUF_FLAG_DONE;
  b->sequence = (uint32_t)d->sequence++;
  /* Stamped with the moment the picture was due (its capture time), so that stamps advance by
   * at least one period however late the reader comes. */
  int64_t due = d->next_due_ns;
  /* Must follow the same rule as Readiness, or the stamp would differ from the moment at which the
     picture became available. */
  if (d->stall_until_ns != 0 && d->stall_until_ns != INT64_MAX && d->stall_until_ns > due)
    due = d->stall_until_ns;
  b->timestamp.tv_sec = due / 1000000000LL;
  b->timestamp.tv_usec = (due % 1000000000LL) / 1000;

  ++d->dqbuf_count;
  ++g_stats.dequeued;
  d->next_due_ns = due + PeriodNs(d);
  /* At 30 fps a reader 50 ms late keeps the schedule, and the next picture is ready at once. One
     200 ms late is more than a period behind even the next due time, so the schedule restarts at
     now. */
  if (d->next_due_ns < now - PeriodNs(d)) d->next_due_ns = now; /* far behind: no burst */
  /* Checked after the count went up: with 10 and 500 ms the stall begins once the tenth picture is
     out, and the eleventh is due 500 ms later. Without a duration the stall lasts until the device
     is closed. */
  if (d->stall_after > 0 && !d->stall_done && d->dqbuf_count == d->stall_after) {
    d->stall_done = 1;
    d->stall_until_ns = d->stall_ms > 0 ? now + d->stall_ms * 1000000LL : INT64_MAX;
  }
}

static int Fail(int error) {
  errno = error;
  return -1;
}

/* Runs under g_mutex, taken by ioctl(). Everything here answers at once; DQBUF is kept out because
   it may have to sleep. */
static int DeviceIoctl(Device* d, unsigned long request, void* arg) {
  switch (request) {
    case VIDIOC_QUERYCAP: {
      if (Failing(d, kFailQuerycap)) return Fail(EIO);
      struct v4l2_capability* cap = (struct v4l2_capability*)arg;
      memset(cap, 0, sizeof(*cap));
      snprintf((char*)cap->driver, sizeof(cap->driver), "fake_v4l2");
      snprintf((char*)cap->card, sizeof(cap->card), "Fake MJPEG Camera");
      snprintf((char*)cap->bus_info, sizeof(cap->bus_info), "platform:fake_v4l2");
      cap->version = 0x00060100;
      uint32_t caps = d->not_capture ? V4L2_CAP_VIDEO_OUTPUT : V4L2_CAP_VIDEO_CAPTURE;
      caps |= d->no_streaming ? V4L2_CAP_READWRITE : V4L2_CAP_STREAMING;
      cap->device_caps = caps;
      cap->capabilities = caps | V4L2_CAP_DEVICE_CAPS;
      return 0;
    }
    case VIDIOC_S_FMT:
    case VIDIOC_G_FMT: {
      struct v4l2_format* fmt = (struct v4l2_format*)arg;
      if (fmt->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || d->not_capture) return Fail(EINVAL);
      if (request == VIDIOC_S_FMT) {
        if (Failing(d, kFailSFmt)) return Fail(EIO);
        /* Buffers were sized for the current format, so they must first be given up with a REQBUFS
           count of 0. */
        if (d->buffer_count > 0) return Fail(EBUSY);
        /* A forced size wins over the request, so the caller has to read the answer back. Only the
           reported size changes: the pictures are delivered as they stand in the media file. */
        if (d->forced_width > 0) {
          d->width = d->forced_width;
          d->height = d->forced_height;
        } else {
          d->width = fmt->fmt.pix.width < 16 ? 16 : (int)fmt->fmt.pix.width;
          d->height = fmt->fmt.pix.height < 16 ? 16 : (int)fmt->fmt.pix.height;
        }
        g_stats.width = d->width;
        g_stats.height = d->height;
      }
      /* Set and get share this reply. The requested values have been read by now, so wiping them
         is harmless. */
      memset(&fmt->fmt.pix, 0, sizeof(fmt->fmt.pix));
      fmt->fmt.pix.width = (uint32_t)d->width;
      fmt->fmt.pix.height = (uint32_t)d->height;
      fmt->fmt.pix.pixelformat = V4L2_PIX_FMT_MJPEG; /* the only format this camera has */
      fmt->fmt.pix.field = V4L2_FIELD_NONE;
      fmt->fmt.pix.sizeimage = (uint32_t)d->buffer_length;
      fmt->fmt.pix.colorspace = V4L2_COLORSPACE_JPEG;
      return 0;
    }
    case VIDIOC_S_PARM:
    case VIDIOC_G_PARM: {
      struct v4l2_streamparm* parm = (struct v4l2_streamparm*)arg;
      if (parm->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return Fail(EINVAL);
      if (request == VIDIOC_S_PARM) {
        if (Failing(d, kFailSParm)) return Fail(EIO);
        if (d->reject_fps) return Fail(EINVAL);
        const struct v4l2_fract* t = &parm->parm.capture.timeperframe;
        if (t->numerator == 0 || t->denominator == 0) return Fail(EINVAL);
        /* The request is a time per picture, so the rate is its inverse, rounded down: 1/25 gives
           25, 1001/30000 gives 29. 2/1 gives 0, which the next line raises to 1. */
        if (d->fps_override <= 0) d->fps = (int)(t->denominator / t->numerator);
        if (d->fps <= 0) d->fps = 1;
        g_stats.fps = d->fps;
      }
      memset(&parm->parm, 0, sizeof(parm->parm));
      parm->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
      parm->parm.capture.timeperframe.numerator = 1;
      parm->parm.capture.timeperframe.denominator = (uint32_t)d->fps;
      return 0;
    }
    case VIDIOC_REQBUFS: {
      struct v4l2_requestbuffers* req = (struct v4l2_requestbuffers*)arg;
      if (Failing(d, kFailReqbufs)) return Fail(EIO);
      if (d->no_streaming || d->not_capture) return Fail(EINVAL);
      if (req->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || req->memory != V4L2_MEMORY_MMAP)
        return Fail(EINVAL);
      /* Streaming has to be stopped first, as the queue refers to the buffers about to be freed. */
      if (d->streaming) return Fail(EBUSY);
      /* Every accepted request starts by dropping the old buffers, so a count of 0 simply frees
         them all. */
      FreeBuffers(d);
      int count = (int)req->count;
      if (count > d->max_buffers) count = d->max_buffers;
      for (int i = 0; i < count; ++i) {
        Buffer* buffer = &d->buffers[i];
        buffer->memfd = memfd_create("fake-v4l2-buffer", MFD_CLOEXEC);
        if (buffer->memfd < 0 || ftruncate(buffer->memfd, (off_t)d->buffer_length) != 0) {
          /* Counts the buffer that failed as well, so that FreeBuffers closes its descriptor if
             memfd_create worked and only ftruncate did not. */
          d->buffer_count = i + 1;
          FreeBuffers(d);
          return Fail(ENOMEM);
        }
      }
      d->buffer_count = count;
      /* The grant may be smaller than the request, and the caller learns of it only through this
         field. */
      req->count = (uint32_t)count;
      g_stats.granted_buffers = count;
      return 0;
    }
    case VIDIOC_QUERYBUF: {
      struct v4l2_buffer* b = (struct v4l2_buffer*)arg;
      if (Failing(d, kFailQuerybuf)) return Fail(EIO);
      if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->index >= (uint32_t)d->buffer_count)
        return Fail(EINVAL);
      /* The index is passed by value, as FillBuffer wipes *b before filling it in. */
      FillBuffer(d, (int)b->index, b);
      return 0;
    }
    case VIDIOC_QBUF: {
      struct v4l2_buffer* b = (struct v4l2_buffer*)arg;
      if (Failing(d, kFailQbuf)) return Fail(EIO);
      /* Refusing a buffer that is already queued keeps each index in the ring at most once, so
         queue_len can't exceed buffer_count. */
      if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != V4L2_MEMORY_MMAP ||
          b->index >= (uint32_t)d->buffer_count || d->buffers[b->index].queued) {
        return Fail(EINVAL);
      }
      d->buffers[b->index].queued = 1;
      /* Wraps at the end of the array: head 30 with 3 entries puts the new one at 33 % 32 = 1. */
      d->queue[(d->queue_head + d->queue_len) % FAKE_MAX_BUFFERS] = (int)b->index;
      ++d->queue_len;
      ++g_stats.queued;
      b->flags |= V4L2_BUF_FLAG_QUEUED;
      return 0;
    }
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF: {
      const int* type = (const int*)arg;
      if (*type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return Fail(EINVAL);
      if (request == VIDIOC_STREAMON) {
        if (Failing(d, kFailStreamon)) return Fail(EIO);
        if (d->buffer_count == 0) return Fail(EINVAL);
        /* A second STREAMON succeeds without moving the schedule or the counter. The first picture
           is due one period after the start, as if it had to be exposed first. */
        if (!d->streaming) {
          d->streaming = 1;
          d->next_due_ns = NowNs() + PeriodNs(d);
          ++g_stats.streamon;
        }
      } else {
        if (Failing(d, kFailStreamoff)) return Fail(EIO);
        /* Only the queue and the streaming state are reset. The place in the media file, the
           sequence number and the stall carry on after the next STREAMON, for which the buffers
           must be queued again. */
        d->streaming = 0;
        for (int i = 0; i < d->buffer_count; ++i)
          d->buffers[i].queued = 0; /* all back to the user */
        d->queue_head = d->queue_len = 0;
        ++g_stats.streamoff;
      }
      g_stats.streaming = d->streaming;
      return 0;
    }
    default:
      /* The answer that drivers give to a request they don't know. */
      return Fail(ENOTTY);
  }
}

/* DQBUF may wait (blocking descriptor), so it releases the mutex while sleeping. */
static int DequeueLocked(Device* d, struct v4l2_buffer* b) {
  /* Entered with g_mutex held and left with it held on every path, including the ones after a
     sleep; ioctl() unlocks it. */
  if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != V4L2_MEMORY_MMAP) return Fail(EINVAL);
  for (;;) {
    if (Failing(d, kFailDqbuf)) return Fail(EIO);
    int64_t now = NowNs();
    int64_t wait_ns;
    short ready = Readiness(d, now, &wait_ns);
    if (ready & POLLERR) return Fail(EINVAL);
    if (ready & POLLIN) {
      /* Counts attempts, both delivered and refused, plus the current one. With 3, two pictures
         are delivered, the third attempt gets EAGAIN, then two more are delivered. The picture and
         its buffer stay queued for the retry. */
      if (d->eagain_every > 0 &&
          (d->dqbuf_count + g_stats.eagain_injected + 1) % d->eagain_every == 0) {
        ++g_stats.eagain_injected;
        return Fail(EAGAIN);
      }
      Deliver(d, now, b);
      return 0;
    }
    if (d->nonblocking) return Fail(EAGAIN);
    int fd = d->fd;
    pthread_mutex_unlock(&g_mutex);
    /* Sleeps at most 20 ms at a time, so that a QBUF, STREAMOFF or close from another thread is
       noticed soon. A wait of 33 ms becomes 20 and then about 13. */
    int64_t sleep_ns = wait_ns == FAKE_NO_WAIT_NS || wait_ns > 20000000LL ? 20000000LL : wait_ns;
    struct timespec ts = {sleep_ns / 1000000000LL, sleep_ns % 1000000000LL};
    nanosleep(&ts, NULL);
    pthread_mutex_lock(&g_mutex);
    /* Another thread may have closed the device during the sleep; its buffers and pictures are
       gone by then. */
    if (d->fd != fd) return Fail(EBADF);
  }
}

int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (!IsFakeFd(fd)) return next_ioctl(fd, request, arg);
  pthread_mutex_lock(&g_mutex);
  Device* d = &g_dev;
  int result;
  /* The test above ran without the lock, so the device may have been closed in between. */
  if (d->fd != fd) {
    result = Fail(EBADF);
  } else if (InjectEintr(d)) {
    result = Fail(EINTR);
  } else if (arg == NULL) {
    result = Fail(EFAULT);
  } else if (request == VIDIOC_DQBUF) {
    result = DequeueLocked(d, (struct v4l2_buffer*)arg);
  } else {
    result = DeviceIoctl(d, request, arg);
  }
  /* The unlock may change errno, which already holds the result of the call. */
  int saved = errno;
  pthread_mutex_unlock(&g_mutex);
  errno = saved;
  return result;
}

/* ---- mmap / munmap ---- */

static void* FakeMmap(void* addr, size_t length, int prot, int flags, off_t offset) {
  pthread_mutex_lock(&g_mutex);
  Device* d = &g_dev;
  void* result = MAP_FAILED;
  int error = EINVAL;
  if (Failing(d, kFailMmap)) {
    error = ENOMEM;
  } else if ((flags & MAP_SHARED) != 0 && d->buffer_length > 0 && offset >= 0 &&
             (size_t)offset % d->buffer_length == 0) {
    size_t index = (size_t)offset / d->buffer_length;
    if (index < (size_t)d->buffer_count && length > 0 && length <= d->buffer_length) {
      /* Each buffer has its own memfd, so the offset only selects the file and the mapping starts
         at 0. */
      result = next_mmap(addr, length, prot, flags, d->buffers[index].memfd, 0);
      error = errno;
      if (result != MAP_FAILED) {
        for (int i = 0; i < FAKE_MAX_MAPPINGS; ++i) {
          /* A NULL address marks a free slot; munmap frees it again. */
          if (g_mappings[i].addr == NULL) {
            g_mappings[i].addr = result;
            g_mappings[i].length = length;
            __atomic_add_fetch(&g_live_mappings, 1, __ATOMIC_RELEASE);
            break;
          }
        }
        ++g_stats.mapped;
      }
    }
  }
  pthread_mutex_unlock(&g_mutex);
  if (result == MAP_FAILED) errno = error;
  return result;
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  if (IsFakeFd(fd)) return FakeMmap(addr, length, prot, flags, offset);
  return next_mmap(addr, length, prot, flags, fd, offset);
}

void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  if (IsFakeFd(fd)) return FakeMmap(addr, length, prot, flags, offset);
  return next_mmap64(addr, length, prot, flags, fd, offset);
}

int munmap(void* addr, size_t length) {
  /* The real unmapping comes first, as only a successful one is counted. The table is searched by
     start address alone, and it outlives the device, so buffers unmapped after close are still
     recognised. */
  int result = next_munmap(addr, length);
  if (result == 0 && addr != NULL && __atomic_load_n(&g_live_mappings, __ATOMIC_ACQUIRE) > 0) {
    pthread_mutex_lock(&g_mutex);
    for (int i = 0; i < FAKE_MAX_MAPPINGS; ++i) {
      if (g_mappings[i].addr == addr) {
        g_mappings[i].addr = NULL;
        __atomic_sub_fetch(&g_live_mappings, 1, __ATOMIC_RELEASE);
        ++g_stats.unmapped;
        break;
      }
    }
    pthread_mutex_unlock(&g_mutex);
  }
  return result;
}

/* ---- poll ---- */

int poll(struct pollfd* fds, nfds_t nfds, int timeout) {
  /* nfds stands for "none found", in which case the whole call goes to the next definition
     untouched. */
  nfds_t fake = nfds;
  for (nfds_t i = 0; i < nfds && fds != NULL; ++i) {
    if (IsFakeFd(fds[i].fd)) {
      fake = i;
      break;
    }
  }
  if (fake == nfds) return next_poll(fds, nfds, timeout);

  pthread_mutex_lock(&g_mutex);
  int eintr = g_dev.fd == fds[fake].fd && InjectEintr(&g_dev);
  pthread_mutex_unlock(&g_mutex);
  if (eintr) return Fail(EINTR);

  /* The other descriptors are polled by the real call with ours masked out (a negative fd is
   * ignored); ours is evaluated from the camera's clock between slices. */
  struct pollfd local[16];
  struct pollfd* others = nfds <= 16 ? local : (struct pollfd*)malloc(nfds * sizeof(struct pollfd));
  if (others == NULL) return Fail(ENOMEM);
  memcpy(others, fds, nfds * sizeof(struct pollfd));
  const int fake_fd = fds[fake].fd;
  others[fake].fd = -1;
  /* A negative timeout waits for ever, as poll defines it. A timeout of 0 makes the deadline now,
     so the loop runs through once. */
  const int64_t deadline = timeout < 0 ? INT64_MAX : NowNs() + (int64_t)timeout * 1000000LL;
  int result;
  for (;;) {
    pthread_mutex_lock(&g_mutex);
    int64_t now = NowNs();
    int64_t wait_ns = FAKE_NO_WAIT_NS;
    short revents = g_dev.fd == fake_fd ? Readiness(&g_dev, now, &wait_ns) : POLLNVAL;
    pthread_mutex_unlock(&g_mutex);
    /* As with the real poll, error conditions are reported even when the caller did not ask for
       them. */
    revents &= (short)(fds[fake].events | POLLERR | POLLNVAL);

    /* When our descriptor is ready the slice stays 0, so the call below only collects what the
       others have to report at this moment. */
    int slice_ms = 0;
    if (revents == 0) {
      int64_t remaining = deadline == INT64_MAX ? INT64_MAX : deadline - now;
      if (remaining < 0) remaining = 0;
      /* Nothing foreseeable (no buffer queued, stalled): re-check now and then, in case another
       * thread queues a buffer. */
      int64_t slice = wait_ns == FAKE_NO_WAIT_NS ? 50000000LL : wait_ns;
      if (slice > remaining) slice = remaining;
      /* Rounds up to whole milliseconds: 0.4 ms becomes 1. Rounding down would give 0 and make the
         loop spin until the picture is due. */
      slice_ms = (int)((slice + 999999) / 1000000);
    }
    int n = next_poll(others, nfds, slice_ms);
    if (n < 0) {
      result = -1;
      break;
    }
    /* The real call skipped our masked entry, so it has to be added to the number of ready
       descriptors. */
    if (revents != 0) ++n;
    if (n > 0) {
      /* Results go back only now; until then the caller's array is left as it was. Our own entry
         is overwritten by the next line. */
      for (nfds_t i = 0; i < nfds; ++i) fds[i].revents = others[i].revents;
      fds[fake].revents = revents;
      result = n;
      break;
    }
    if (NowNs() >= deadline) {
      for (nfds_t i = 0; i < nfds; ++i) fds[i].revents = 0;
      pthread_mutex_lock(&g_mutex);
      ++g_stats.poll_timeouts;
      pthread_mutex_unlock(&g_mutex);
      result = 0;
      break;
    }
  }
  int saved = errno;
  if (others != local) free(others);
  errno = saved;
  return result;
}

/* ---- close ---- */

int close(int fd) {
  if (IsFakeFd(fd)) {
    pthread_mutex_lock(&g_mutex);
    if (g_dev.fd == fd) {
      /* Cleared before the number is really closed below. Otherwise another thread could be given
         the same number for a different file and have its calls taken for the camera's. */
      g_fake_fd = -1;
      ++g_stats.closes;
      g_stats.open = 0;
      g_stats.streaming = 0;
      /* Must come before ReleaseDevice while the device is still as the user left it, but after
         the flags above, so that the file and g_stats describe a closed device. */
      WriteStats(&g_dev);
      ReleaseDevice(&g_dev);
    }
    pthread_mutex_unlock(&g_mutex);
  }
  /* Reached for our descriptor too, since the /dev/null behind it still has to be closed. */
  return next_close(fd);
}

/* ---- test access ---- */

void fake_v4l2_get_stats(FakeV4l2Stats* out) {
  if (out == NULL) return;
  pthread_mutex_lock(&g_mutex);
  *out = g_stats;
  pthread_mutex_unlock(&g_mutex);
}

void fake_v4l2_reset_stats(void) {
  pthread_mutex_lock(&g_mutex);
  /* Whether the device is open is a state, not a count, so it survives the reset. The opens and
     closes counters do start again from 0, unlike at a new open. */
  int open_now = g_stats.open;
  memset(&g_stats, 0, sizeof(g_stats));
  g_stats.open = open_now;
  pthread_mutex_unlock(&g_mutex);
}
