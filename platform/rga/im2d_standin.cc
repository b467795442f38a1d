// The 2D-engine stand-in: a handle table over mapped descriptors and CPU addresses, a validator,
// and crop/scale/convert operations on libyuv. Large semi-planar reductions run in two bands,
// one on a helper thread of the stand-in (the engine's own core), with the pixels of one pass.

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
#include <libyuv/scale_uv.h>

#include <im2d.h>
#include "platform/rga/rga_test_control.h"

namespace {

// Scaling filter of every operation. Box averages all covered source pixels when reducing (no
// aliasing on large reductions) and is bilinear when enlarging.
constexpr libyuv::FilterMode kFilter = libyuv::kFilterBox;
// Largest enlargement or reduction of one operation, as on the board's engine.
constexpr double kMaxScaleRatio = 16.0;

// Descriptor mappings outlive their handles: a decoder's buffer pool and an encoder's input
// picture are imported again for every frame, and a fresh mapping costs its page-table setup,
// TLB misses on every first touch and the unmap (together more than the scale itself). While a
// buffer's owner keeps it, a kept mapping costs nothing extra (the pages are shared); once the
// owner frees it, the mapping pins its pages. So idle mappings are bounded by count (enough for
// a decoder's whole pool plus the encoders' pictures) and by bytes, least recently used out
// first. A kept mapping holds its file, so (device, inode) cannot name another buffer meanwhile.
constexpr size_t kMaxIdleMappings = 32;
constexpr size_t kMaxIdleBytes = size_t{256} << 20;

struct Mapping {
  uint8_t* base = nullptr;
  size_t size = 0;
  bool from_fd = false;  // true: `base` is a mapping in the cache below
};

struct CachedMapping {
  dev_t dev = 0;
  ino_t ino = 0;
  uint8_t* base = nullptr;
  size_t size = 0;
  int users = 0;          // handles using it
  uint64_t last_use = 0;  // import/release tick, for eviction
};

struct State {
  std::mutex mutex;
  std::unordered_map<rga_buffer_handle_t, Mapping> handles;  // guarded by mutex
  std::vector<CachedMapping> mappings;                       // guarded by mutex
  uint64_t tick = 0;                                         // guarded by mutex
  rga_buffer_handle_t next_handle = 1;                       // guarded by mutex
  int fail_imports = 0;                                      // guarded by mutex
  int fail_operations = 0;                                   // guarded by mutex
  IM_STATUS fail_status = IM_STATUS_FAILED;                  // guarded by mutex
  RgaTestStats stats;                                        // guarded by mutex
};

State& GetState() {
  static State* state = new State();  // never destroyed: handles may be released at exit
  return *state;
}

// The calling thread's most recent failure, for imStrError_t.
thread_local IM_STATUS t_last_status = IM_STATUS_SUCCESS;
thread_local std::string t_last_detail;
thread_local std::string t_error_text;

IM_STATUS Fail(IM_STATUS status, const std::string& detail) {
  t_last_status = status;
  t_last_detail = detail;
  return status;
}

enum class Layout { kNone, kRgb888, kSemiPlanar };

struct FormatInfo {
  Layout layout = Layout::kNone;
  int chroma_vsub = 1;     // luma rows per chroma row (semi-planar)
  bool cr_first = false;   // chroma pair order (semi-planar)
};

FormatInfo Describe(int format) {
  switch (format) {
    case RK_FORMAT_YCbCr_420_SP: return {Layout::kSemiPlanar, 2, false};
    case RK_FORMAT_YCrCb_420_SP: return {Layout::kSemiPlanar, 2, true};
    case RK_FORMAT_YCbCr_422_SP: return {Layout::kSemiPlanar, 1, false};
    case RK_FORMAT_YCrCb_422_SP: return {Layout::kSemiPlanar, 1, true};
    case RK_FORMAT_RGB_888: return {Layout::kRgb888, 1, false};
    default: return {};
  }
}

// Bytes a picture of this layout touches: the chroma plane starts wstride*hstride bytes in and
// holds one row per chroma_vsub rows of the visible height.
size_t RequiredBytes(const FormatInfo& info, int width, int height, int wstride, int hstride) {
  const size_t ws = static_cast<size_t>(wstride);
  if (info.layout == Layout::kRgb888) {
    return ws * 3 * static_cast<size_t>(height - 1) + static_cast<size_t>(width) * 3;
  }
  const size_t chroma_rows = static_cast<size_t>((height + info.chroma_vsub - 1) / info.chroma_vsub);
  return ws * static_cast<size_t>(hstride) + ws * (chroma_rows - 1) +
         static_cast<size_t>((width + 1) / 2 * 2);
}

std::string FormatText(int format) {
  std::ostringstream out;
  out << "0x" << std::hex << format;
  return out.str();
}

std::string RectText(const im_rect& r) {
  std::ostringstream out;
  out << "(" << r.x << "," << r.y << "," << r.width << "," << r.height << ")";
  return out.str();
}

bool RectIsEmpty(const im_rect& r) {
  return r.x == 0 && r.y == 0 && r.width == 0 && r.height == 0;
}

rga_buffer_handle_t AddHandle(const Mapping& mapping) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  const rga_buffer_handle_t handle = state.next_handle++;
  state.handles[handle] = mapping;
  ++state.stats.imports;
  ++state.stats.live_handles;
  return handle;
}

// True when an injected import failure is pending (and consumes it).
bool TakeImportFailure() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.fail_imports <= 0) return false;
  --state.fail_imports;
  return true;
}

// Removes idle mappings beyond the bound from the cache (caller holds the lock) and returns
// them for unmapping outside it.
std::vector<CachedMapping> TrimIdleMappings(State& state) {
  std::vector<CachedMapping> evicted;
  for (;;) {
    size_t idle = 0;
    size_t idle_bytes = 0;
    auto oldest = state.mappings.end();
    for (auto it = state.mappings.begin(); it != state.mappings.end(); ++it) {
      if (it->users > 0) continue;
      ++idle;
      idle_bytes += it->size;
      if (oldest == state.mappings.end() || it->last_use < oldest->last_use) oldest = it;
    }
    if (idle <= kMaxIdleMappings && idle_bytes <= kMaxIdleBytes) return evicted;
    evicted.push_back(*oldest);
    state.mappings.erase(oldest);
  }
}

void Unmap(const std::vector<CachedMapping>& mappings) {
  for (const CachedMapping& m : mappings) munmap(m.base, m.size);
}

// A mapping of the whole descriptor, from the cache or new. Null on failure (detail set).
uint8_t* AcquireMapping(int fd, const struct stat& st, size_t size) {
  State& state = GetState();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    for (CachedMapping& m : state.mappings) {
      if (m.dev == st.st_dev && m.ino == st.st_ino && m.size == size) {
        ++m.users;
        m.last_use = ++state.tick;
        return m.base;
      }
    }
  }
  void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (base == MAP_FAILED) {
    Fail(IM_STATUS_INVALID_PARAM, std::string("importbuffer_fd: mmap: ") + std::strerror(errno));
    return nullptr;
  }
  CachedMapping entry;
  entry.dev = st.st_dev;
  entry.ino = st.st_ino;
  entry.base = static_cast<uint8_t*>(base);
  entry.size = size;
  entry.users = 1;
  std::vector<CachedMapping> evicted;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    entry.last_use = ++state.tick;
    state.mappings.push_back(entry);
    evicted = TrimIdleMappings(state);
  }
  Unmap(evicted);
  return entry.base;
}

bool ValidImportArgs(int width, int height, int format, const char* call) {
  if (width <= 0 || height <= 0) {
    Fail(IM_STATUS_INVALID_PARAM, std::string(call) + ": size " + std::to_string(width) + "x" +
                                      std::to_string(height) + " is not positive");
    return false;
  }
  if (Describe(format).layout == Layout::kNone) {
    Fail(IM_STATUS_INVALID_PARAM, std::string(call) + ": unsupported format " + FormatText(format));
    return false;
  }
  return true;
}

// One checked side of an operation: where its pixels are and how they are laid out.
struct Picture {
  uint8_t* base = nullptr;
  FormatInfo info;
  int width = 0;
  int height = 0;
  int wstride = 0;
  int hstride = 0;
  im_rect rect{};
};

IM_STATUS CheckSide(const char* side, const rga_buffer_t& buf, const im_rect& rect_in,
                    bool allow_rgb, Picture* out) {
  const std::string name(side);
  Mapping mapping;
  {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = buf.handle != 0 ? state.handles.find(buf.handle) : state.handles.end();
    if (it == state.handles.end()) {
      return Fail(IM_STATUS_INVALID_PARAM,
                  name + " handle " + std::to_string(buf.handle) + " is not imported");
    }
    mapping = it->second;
  }
  const FormatInfo info = Describe(buf.format);
  if (info.layout == Layout::kNone || (info.layout == Layout::kRgb888 && !allow_rgb)) {
    return Fail(IM_STATUS_NOT_SUPPORTED,
                name + " format " + FormatText(buf.format) + " is not supported");
  }
  const int wstride = buf.wstride > 0 ? buf.wstride : buf.width;
  const int hstride = buf.hstride > 0 ? buf.hstride : buf.height;
  if (buf.width <= 0 || buf.height <= 0 || wstride < buf.width || hstride < buf.height) {
    return Fail(IM_STATUS_INVALID_PARAM,
                name + " picture " + std::to_string(buf.width) + "x" + std::to_string(buf.height) +
                    " with stride " + std::to_string(wstride) + "x" + std::to_string(hstride) +
                    " is not valid");
  }
  const size_t needed = RequiredBytes(info, buf.width, buf.height, wstride, hstride);
  if (needed > mapping.size) {
    return Fail(IM_STATUS_INVALID_PARAM, name + " picture needs " + std::to_string(needed) +
                                             " bytes, imported buffer has " +
                                             std::to_string(mapping.size));
  }
  im_rect rect = rect_in;
  if (RectIsEmpty(rect)) rect = im_rect{0, 0, buf.width, buf.height};
  if (rect.x < 0 || rect.y < 0 || rect.width <= 0 || rect.height <= 0 ||
      rect.width > buf.width - rect.x || rect.height > buf.height - rect.y) {
    return Fail(IM_STATUS_INVALID_PARAM, name + " rect " + RectText(rect) + " is outside the " +
                                             std::to_string(buf.width) + "x" +
                                             std::to_string(buf.height) + " picture");
  }
  if (info.layout == Layout::kSemiPlanar) {
    // Chroma is shared by pixel pairs (and row pairs in 4:2:0): a rectangle may not split a
    // chroma sample except where the picture itself ends.
    const bool odd_x = (rect.x & 1) != 0;
    const bool odd_w = (rect.width & 1) != 0 && rect.x + rect.width != buf.width;
    const bool odd_y = info.chroma_vsub == 2 && (rect.y & 1) != 0;
    const bool odd_h =
        info.chroma_vsub == 2 && (rect.height & 1) != 0 && rect.y + rect.height != buf.height;
    if (odd_x || odd_w || odd_y || odd_h) {
      return Fail(IM_STATUS_INVALID_PARAM,
                  name + " rect " + RectText(rect) + " is not aligned to 2 in a YUV picture");
    }
  }
  out->base = mapping.base;
  out->info = info;
  out->width = buf.width;
  out->height = buf.height;
  out->wstride = wstride;
  out->hstride = hstride;
  out->rect = rect;
  return IM_STATUS_NOERROR;
}

IM_STATUS CheckAll(const rga_buffer_t& src, const rga_buffer_t& dst, const rga_buffer_t& pat,
                   const im_rect& srect, const im_rect& drect, const im_rect& prect, int usage,
                   Picture* s, Picture* d) {
  if (pat.handle != 0 || pat.vir_addr != nullptr || !RectIsEmpty(prect)) {
    return Fail(IM_STATUS_NOT_SUPPORTED, "pattern buffers are not supported");
  }
  if ((usage & ~IM_SYNC) != 0) {
    return Fail(IM_STATUS_NOT_SUPPORTED, "usage " + FormatText(usage) + " is not supported");
  }
  IM_STATUS status = CheckSide("src", src, srect, /*allow_rgb=*/false, s);
  if (status != IM_STATUS_NOERROR) return status;
  status = CheckSide("dst", dst, drect, /*allow_rgb=*/true, d);
  if (status != IM_STATUS_NOERROR) return status;
  const double rx = static_cast<double>(d->rect.width) / s->rect.width;
  const double ry = static_cast<double>(d->rect.height) / s->rect.height;
  if (rx > kMaxScaleRatio || ry > kMaxScaleRatio || rx < 1.0 / kMaxScaleRatio ||
      ry < 1.0 / kMaxScaleRatio) {
    return Fail(IM_STATUS_NOT_SUPPORTED, "scale from " + RectText(s->rect) + " to " +
                                             RectText(d->rect) + " exceeds 1/16..16");
  }
  return IM_STATUS_NOERROR;
}

// The second core of the engine: one helper thread that takes the lower band of a scale while
// the calling thread does the upper band, as the board's engine works beside the CPU. Callers
// that find it busy with another caller's band do both bands themselves, so no caller waits for
// another.
class BandHelper {
 public:
  BandHelper() : thread_([this] { Loop(); }) {}
  ~BandHelper() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  BandHelper(const BandHelper&) = delete;
  BandHelper& operator=(const BandHelper&) = delete;

  // Runs `lower` on the helper and `upper` on the caller; returns when both are done.
  void Run(const std::function<void()>& upper, const std::function<void()>& lower) {
    std::unique_lock<std::mutex> claim(claim_, std::try_to_lock);
    if (!claim.owns_lock()) {
      upper();
      lower();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = &lower;
      done_ = false;
    }
    wake_.notify_all();
    upper();
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return done_; });
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || job_ != nullptr; });
      if (stop_) return;
      const std::function<void()>* job = job_;
      lock.unlock();
      (*job)();
      lock.lock();
      job_ = nullptr;
      done_ = true;
      wake_.notify_all();
    }
  }

  std::mutex claim_;  // held by the one caller whose band the helper runs
  std::mutex mutex_;  // guards job_, done_, stop_
  std::condition_variable wake_;
  const std::function<void()>* job_ = nullptr;  // the band to run; owned by the caller
  bool done_ = false;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the fields above exist
};

BandHelper& Helper() {
  static BandHelper helper;
  return helper;
}

// A destination row near the middle of a reduction at which a second band can start and give
// exactly the pixels of one pass: the filter positions are affine in the row, so a band that
// starts on a whole source row (dst_split * src_rows / dst_rows) samples the same places.
// Enlargements place their samples differently per band and are not split; nor are pictures too
// small to be worth a second thread. Returns 0 when there is no such row.
int ExactSplitRow(int src_cols, int src_rows, int dst_cols, int dst_rows) {
  constexpr int64_t kMinSplitPixels = 64 * 1024;  // below this the hand-over costs more
  // The step between rows must be exact in libyuv's 16.16 fixed point too, or one pass would
  // drift from the band's start by its rounding.
  if (dst_rows > src_rows || dst_cols > src_cols ||
      int64_t{dst_cols} * dst_rows < kMinSplitPixels ||
      (int64_t{src_rows} << 16) % dst_rows != 0) {
    return 0;
  }
  const int step = dst_rows / std::gcd(src_rows, dst_rows);  // rows between exact starts
  const int split = dst_rows / 2 / step * step;
  return split >= dst_rows / 4 ? split : 0;
}

// Scratch planes for conversions to RGB; one set per thread, grown as needed.
thread_local std::vector<uint8_t> t_scratch;

void Convert(const Picture& s, const Picture& d) {
  const im_rect& sr = s.rect;
  const im_rect& dr = d.rect;
  const size_t s_ws = static_cast<size_t>(s.wstride);
  const uint8_t* src_y = s.base + static_cast<size_t>(sr.y) * s_ws + sr.x;
  const uint8_t* src_uv = s.base + s_ws * s.hstride +
                          static_cast<size_t>(sr.y / s.info.chroma_vsub) * s_ws + sr.x;
  const int src_cw = (sr.width + 1) / 2;
  const int src_ch = (sr.height + s.info.chroma_vsub - 1) / s.info.chroma_vsub;
  const int dst_cw = (dr.width + 1) / 2;

  if (d.info.layout == Layout::kSemiPlanar) {
    const size_t d_ws = static_cast<size_t>(d.wstride);
    uint8_t* dst_y = d.base + static_cast<size_t>(dr.y) * d_ws + dr.x;
    uint8_t* dst_uv = d.base + d_ws * d.hstride +
                      static_cast<size_t>(dr.y / d.info.chroma_vsub) * d_ws + dr.x;
    const int dst_ch = (dr.height + d.info.chroma_vsub - 1) / d.info.chroma_vsub;
    const bool swap = s.info.cr_first != d.info.cr_first;
    // Rows [dst_from, dst_to) of each plane, from source rows starting at src_from.
    auto luma = [&](int dst_from, int dst_to, int src_from, int src_to) {
      libyuv::ScalePlane(src_y + static_cast<size_t>(src_from) * s_ws, s.wstride, sr.width,
                         src_to - src_from, dst_y + static_cast<size_t>(dst_from) * d_ws,
                         d.wstride, dr.width, dst_to - dst_from, kFilter);
    };
    auto chroma = [&](int dst_from, int dst_to, int src_from, int src_to) {
      uint8_t* out = dst_uv + static_cast<size_t>(dst_from) * d_ws;
      libyuv::UVScale(src_uv + static_cast<size_t>(src_from) * s_ws, s.wstride, src_cw,
                      src_to - src_from, out, d.wstride, dst_cw, dst_to - dst_from, kFilter);
      if (swap) libyuv::SwapUVPlane(out, d.wstride, out, d.wstride, dst_cw, dst_to - dst_from);
    };
    const int luma_split = ExactSplitRow(sr.width, sr.height, dr.width, dr.height);
    const int chroma_split = ExactSplitRow(src_cw, src_ch, dst_cw, dst_ch);
    if (luma_split == 0 || chroma_split == 0) {
      luma(0, dr.height, 0, sr.height);
      chroma(0, dst_ch, 0, src_ch);
      return;
    }
    const int luma_src_split =
        static_cast<int>(int64_t{luma_split} * sr.height / dr.height);
    const int chroma_src_split = static_cast<int>(int64_t{chroma_split} * src_ch / dst_ch);
    Helper().Run(
        [&] {
          luma(0, luma_split, 0, luma_src_split);
          chroma(0, chroma_split, 0, chroma_src_split);
        },
        [&] {
          luma(luma_split, dr.height, luma_src_split, sr.height);
          chroma(chroma_split, dst_ch, chroma_src_split, src_ch);
        });
    return;
  }

  // Packed RGB: bring the crop to a 4:2:0 picture of the destination size, then convert
  // (BT.601 limited range, bytes R, G, B).
  const uint8_t* y = src_y;
  const uint8_t* uv = src_uv;
  int y_stride = s.wstride;
  int uv_stride = s.wstride;
  const int dst_ch = (dr.height + 1) / 2;
  const bool same_size = sr.width == dr.width && sr.height == dr.height;
  if (!(same_size && s.info.chroma_vsub == 2)) {
    const size_t y_bytes = static_cast<size_t>(dr.width) * dr.height;
    const size_t uv_bytes = static_cast<size_t>(dst_cw) * 2 * dst_ch;
    if (t_scratch.size() < y_bytes + uv_bytes) t_scratch.resize(y_bytes + uv_bytes);
    uint8_t* tmp_y = t_scratch.data();
    uint8_t* tmp_uv = tmp_y + y_bytes;
    if (same_size) {
      libyuv::CopyPlane(src_y, s.wstride, tmp_y, dr.width, dr.width, dr.height);
    } else {
      libyuv::ScalePlane(src_y, s.wstride, sr.width, sr.height, tmp_y, dr.width, dr.width,
                         dr.height, kFilter);
    }
    libyuv::UVScale(src_uv, s.wstride, src_cw, src_ch, tmp_uv, dst_cw * 2, dst_cw, dst_ch,
                    kFilter);
    y = tmp_y;
    uv = tmp_uv;
    y_stride = dr.width;
    uv_stride = dst_cw * 2;
  }
  const int rgb_stride = d.wstride * 3;
  uint8_t* rgb = d.base + static_cast<size_t>(dr.y) * rgb_stride + static_cast<size_t>(dr.x) * 3;
  // libyuv names byte orders by the 32-bit word: its "RAW" is memory order R, G, B.
  if (s.info.cr_first) {
    libyuv::NV21ToRAW(y, y_stride, uv, uv_stride, rgb, rgb_stride, dr.width, dr.height);
  } else {
    libyuv::NV12ToRAW(y, y_stride, uv, uv_stride, rgb, rgb_stride, dr.width, dr.height);
  }
}

enum class Op { kProcess, kCopy, kResize };

IM_STATUS Run(Op op, const rga_buffer_t& src, const rga_buffer_t& dst, const rga_buffer_t& pat,
              const im_rect& srect, const im_rect& drect, const im_rect& prect, int usage) {
  {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    switch (op) {
      case Op::kProcess: ++state.stats.improcess_calls; break;
      case Op::kCopy: ++state.stats.imcopy_calls; break;
      case Op::kResize: ++state.stats.imresize_calls; break;
    }
    if (state.fail_operations > 0) {
      --state.fail_operations;
      return Fail(state.fail_status, "injected operation failure");
    }
  }
  Picture s;
  Picture d;
  const IM_STATUS status = CheckAll(src, dst, pat, srect, drect, prect, usage, &s, &d);
  if (status != IM_STATUS_NOERROR) return status;
  Convert(s, d);
  return IM_STATUS_SUCCESS;
}

}  // namespace

rga_buffer_handle_t importbuffer_fd(int fd, int width, int height, int format) {
  if (TakeImportFailure()) {
    Fail(IM_STATUS_INVALID_PARAM, "importbuffer_fd: injected failure");
    return 0;
  }
  if (!ValidImportArgs(width, height, format, "importbuffer_fd")) return 0;
  if (fd < 0) {
    Fail(IM_STATUS_INVALID_PARAM, "importbuffer_fd: descriptor " + std::to_string(fd));
    return 0;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    Fail(IM_STATUS_INVALID_PARAM, std::string("importbuffer_fd: fstat: ") + std::strerror(errno));
    return 0;
  }
  // A regular file (memfd) is mapped as far as it is long; mapping past its end would turn the
  // first access into SIGBUS, so an empty one is refused. Other descriptors (dma-buf on a board)
  // report no length and are mapped for the picture they are said to hold.
  size_t size = static_cast<size_t>(st.st_size);
  if (S_ISREG(st.st_mode) && st.st_size <= 0) {
    Fail(IM_STATUS_INVALID_PARAM, "importbuffer_fd: descriptor " + std::to_string(fd) +
                                      " holds no memory");
    return 0;
  }
  if (size == 0) size = RequiredBytes(Describe(format), width, height, width, height);
  uint8_t* base = AcquireMapping(fd, st, size);
  if (base == nullptr) return 0;
  return AddHandle(Mapping{base, size, true});
}

rga_buffer_handle_t importbuffer_virtualaddr(void* va, int width, int height, int format) {
  if (TakeImportFailure()) {
    Fail(IM_STATUS_INVALID_PARAM, "importbuffer_virtualaddr: injected failure");
    return 0;
  }
  if (!ValidImportArgs(width, height, format, "importbuffer_virtualaddr")) return 0;
  if (va == nullptr) {
    Fail(IM_STATUS_INVALID_PARAM, "importbuffer_virtualaddr: null address");
    return 0;
  }
  const size_t size = RequiredBytes(Describe(format), width, height, width, height);
  return AddHandle(Mapping{static_cast<uint8_t*>(va), size, false});
}

IM_STATUS releasebuffer_handle(rga_buffer_handle_t handle) {
  Mapping mapping;
  State& state = GetState();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = state.handles.find(handle);
    if (it == state.handles.end()) {
      return Fail(IM_STATUS_INVALID_PARAM,
                  "releasebuffer_handle: handle " + std::to_string(handle) + " is not imported");
    }
    mapping = it->second;
    state.handles.erase(it);
    ++state.stats.releases;
    --state.stats.live_handles;
  }
  if (mapping.from_fd) {
    std::vector<CachedMapping> evicted;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      for (CachedMapping& m : state.mappings) {
        if (m.base == mapping.base) {
          --m.users;
          m.last_use = ++state.tick;
          break;
        }
      }
      evicted = TrimIdleMappings(state);
    }
    Unmap(evicted);
  }
  return IM_STATUS_SUCCESS;
}

rga_buffer_t wrapbuffer_handle(rga_buffer_handle_t handle, int width, int height, int format,
                               int wstride, int hstride) {
  rga_buffer_t buf{};
  buf.fd = -1;
  buf.handle = handle;
  buf.width = width;
  buf.height = height;
  buf.wstride = wstride > 0 ? wstride : width;
  buf.hstride = hstride > 0 ? hstride : height;
  buf.format = format;
  return buf;
}

IM_STATUS imcheck_t(const rga_buffer_t src, const rga_buffer_t dst, const rga_buffer_t pat,
                    const im_rect src_rect, const im_rect dst_rect, const im_rect pat_rect,
                    const int mode_usage) {
  Picture s;
  Picture d;
  return CheckAll(src, dst, pat, src_rect, dst_rect, pat_rect, mode_usage, &s, &d);
}

IM_STATUS improcess(rga_buffer_t src, rga_buffer_t dst, rga_buffer_t pat, im_rect srect,
                    im_rect drect, im_rect prect, int usage) {
  return Run(Op::kProcess, src, dst, pat, srect, drect, prect, usage);
}

IM_STATUS imcopy(const rga_buffer_t src, rga_buffer_t dst, int /*sync*/, int* release_fence_fd) {
  if (release_fence_fd != nullptr) *release_fence_fd = -1;
  if (src.width != dst.width || src.height != dst.height) {
    return Fail(IM_STATUS_INVALID_PARAM, "imcopy: sizes differ (" + std::to_string(src.width) +
                                             "x" + std::to_string(src.height) + " to " +
                                             std::to_string(dst.width) + "x" +
                                             std::to_string(dst.height) + ")");
  }
  return Run(Op::kCopy, src, dst, rga_buffer_t{}, im_rect{}, im_rect{}, im_rect{}, IM_SYNC);
}

IM_STATUS imresize(const rga_buffer_t src, rga_buffer_t dst, double fx, double fy,
                   int /*interpolation*/, int /*sync*/, int* release_fence_fd) {
  if (release_fence_fd != nullptr) *release_fence_fd = -1;
  if (fx < 0 || fy < 0 || (fx > 0 && std::lround(src.width * fx) != dst.width) ||
      (fy > 0 && std::lround(src.height * fy) != dst.height)) {
    return Fail(IM_STATUS_INVALID_PARAM,
                "imresize: factors do not match the destination size " +
                    std::to_string(dst.width) + "x" + std::to_string(dst.height));
  }
  return Run(Op::kResize, src, dst, rga_buffer_t{}, im_rect{}, im_rect{}, im_rect{}, IM_SYNC);
}

const char* imStrError_t(IM_STATUS status) {
  const char* base = nullptr;
  switch (status) {
    case IM_STATUS_NOERROR: base = "No errors during operation"; break;
    case IM_STATUS_SUCCESS: base = "Run successfully"; break;
    case IM_STATUS_FAILED: base = "Failed to run the operation"; break;
    case IM_STATUS_NOT_SUPPORTED: base = "Not supported"; break;
    case IM_STATUS_OUT_OF_MEMORY: base = "Out of memory"; break;
    case IM_STATUS_INVALID_PARAM: base = "Invalid parameters"; break;
    case IM_STATUS_ILLEGAL_PARAM: base = "Illegal parameters"; break;
    default: base = "Unknown status"; break;
  }
  t_error_text = base;
  if (status == t_last_status && !t_last_detail.empty() && status != IM_STATUS_SUCCESS &&
      status != IM_STATUS_NOERROR) {
    t_error_text += ": " + t_last_detail;
  }
  return t_error_text.c_str();
}

void RgaTestFailNextImports(int count) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.fail_imports = count;
}

void RgaTestFailNextOperations(IM_STATUS status, int count) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.fail_operations = count;
  state.fail_status = status;
}

RgaTestStats RgaTestGetStats() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  RgaTestStats stats = state.stats;
  stats.mapped_buffers = static_cast<int>(state.mappings.size());
  return stats;
}

void RgaTestReset() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  const int live = state.stats.live_handles;
  state.stats = RgaTestStats{};
  state.stats.live_handles = live;
  state.fail_imports = 0;
  state.fail_operations = 0;
  state.fail_status = IM_STATUS_FAILED;
}
