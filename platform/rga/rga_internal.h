// Internals of the 2D-engine stand-in shared by its files: the handle table and mapping cache
// (rga_handles.cc), the checks of an operation and the error texts (rga_validation.cc), the band
// helper thread (rga_band_helper.cc) and the pixel operations (im2d_standin.cc). Not for use
// outside platform/rga.
//
// Locking: State::mutex guards the handle table, the mapping cache, the counters and the injected
// faults; the pixel work runs outside it. Error details are kept per thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/thread_annotations.h"
#include "platform/rga/rga_test_control.h"
#include <im2d.h>

namespace rga_standin {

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
  velkor::Mutex mutex;
  std::unordered_map<rga_buffer_handle_t, Mapping> handles GUARDED_BY(mutex);
  std::vector<CachedMapping> mappings GUARDED_BY(mutex);
  uint64_t tick GUARDED_BY(mutex) = 0;
  rga_buffer_handle_t next_handle GUARDED_BY(mutex) = 1;
  int fail_imports GUARDED_BY(mutex) = 0;
  int fail_operations GUARDED_BY(mutex) = 0;
  IM_STATUS fail_status GUARDED_BY(mutex) = IM_STATUS_FAILED;
  RgaTestStats stats GUARDED_BY(mutex);
};

// The process-wide state (never destroyed: handles may be released at exit).
State& GetState();

// Records `status` with `detail` as the calling thread's last failure (for imStrError_t) and
// returns it.
IM_STATUS Fail(IM_STATUS status, const std::string& detail);

enum class Layout { kNone, kRgb888, kSemiPlanar };

struct FormatInfo {
  Layout layout = Layout::kNone;
  int chroma_vsub = 1;    // luma rows per chroma row (semi-planar)
  bool cr_first = false;  // chroma pair order (semi-planar)
};

FormatInfo Describe(int format);
// Bytes a picture of this layout touches: the chroma plane starts wstride*hstride bytes in and
// holds one row per chroma_vsub rows of the visible height.
size_t RequiredBytes(const FormatInfo& info, int width, int height, int wstride, int hstride);
std::string FormatText(int format);  // "0x..."
bool RectIsEmpty(const im_rect& r);

// The size and format arguments of an import; false with the failure recorded.
bool ValidImportArgs(int width, int height, int format, const char* call);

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

// Checks an operation's pattern, usage, both sides and scale, and fills *s and *d.
IM_STATUS CheckAll(const rga_buffer_t& src, const rga_buffer_t& dst, const rga_buffer_t& pat,
                   const im_rect& srect, const im_rect& drect, const im_rect& prect, int usage,
                   Picture* s, Picture* d);

// Runs `lower` on the band helper thread and `upper` on the caller; returns when both are done.
// A caller that finds the helper busy with another caller's band runs both itself.
void RunInTwoBands(const std::function<void()>& upper, const std::function<void()>& lower);
// A destination row near the middle of a reduction at which a second band can start and give
// exactly the pixels of one pass: the filter positions are affine in the row, so a band that
// starts on a whole source row (dst_split * src_rows / dst_rows) samples the same places.
// Enlargements place their samples differently per band and are not split; nor are pictures too
// small to be worth a second thread. Returns 0 when there is no such row.
int ExactSplitRow(int src_cols, int src_rows, int dst_cols, int dst_rows);

}  // namespace rga_standin
