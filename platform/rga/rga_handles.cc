// The 2D-engine stand-in's handle table over imported descriptors and CPU addresses, the cache of
// descriptor mappings behind it, and the test controls.
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/rga/rga_internal.h"

namespace rga_standin {
namespace {

// Descriptor mappings outlive their handles: a decoder's buffer pool and an encoder's input
// picture are imported again for every frame, and a fresh mapping costs its page-table setup,
// TLB misses on every first touch and the unmap (together more than the scale itself). While a
// buffer's owner keeps it, a kept mapping costs nothing extra (the pages are shared); once the
// owner frees it, the mapping pins its pages. So idle mappings are bounded by count (enough for
// a decoder's whole pool plus the encoders' pictures) and by bytes, least recently used out
// first. A kept mapping holds its file, so (device, inode) cannot name another buffer meanwhile.
constexpr size_t kMaxIdleMappings = 32;
constexpr size_t kMaxIdleBytes = size_t{256} << 20;

rga_buffer_handle_t AddHandle(const Mapping& mapping) {
  State& state = GetState();
  velkor::MutexLock lock(state.mutex);
  const rga_buffer_handle_t handle = state.next_handle++;
  state.handles[handle] = mapping;
  ++state.stats.imports;
  ++state.stats.live_handles;
  return handle;
}

// True when an injected import failure is pending (and consumes it).
bool TakeImportFailure() {
  State& state = GetState();
  velkor::MutexLock lock(state.mutex);
  if (state.fail_imports <= 0) return false;
  --state.fail_imports;
  return true;
}

// Removes idle mappings beyond the bound from the cache (caller holds the lock) and returns
// them for unmapping outside it.
std::vector<CachedMapping> TrimIdleMappings(State& state) REQUIRES(state.mutex) {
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
    velkor::MutexLock lock(state.mutex);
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
    velkor::MutexLock lock(state.mutex);
    entry.last_use = ++state.tick;
    state.mappings.push_back(entry);
    evicted = TrimIdleMappings(state);
  }
  Unmap(evicted);
  return entry.base;
}

}  // namespace

State& GetState() {
  static State* state = new State();  // never destroyed: handles may be released at exit
  return *state;
}

}  // namespace rga_standin

using namespace rga_standin;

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
    Fail(IM_STATUS_INVALID_PARAM,
         "importbuffer_fd: descriptor " + std::to_string(fd) + " holds no memory");
    return 0;
  }
  // The handle covers what the import asked for, a width x height picture of `format`, and no
  // more, whatever the buffer's length: an operation described beyond it (larger strides, say)
  // reads or writes memory the board's engine was never given, a fault there.
  const size_t asked = RequiredBytes(Describe(format), width, height, width, height);
  if (size == 0) size = asked;
  uint8_t* base = AcquireMapping(fd, st, size);
  if (base == nullptr) return 0;
  return AddHandle(Mapping{base, std::min(size, asked), true});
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
    velkor::MutexLock lock(state.mutex);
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
      velkor::MutexLock lock(state.mutex);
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

void RgaTestFailNextImports(int count) {
  State& state = GetState();
  velkor::MutexLock lock(state.mutex);
  state.fail_imports = count;
}

void RgaTestFailNextOperations(IM_STATUS status, int count) {
  State& state = GetState();
  velkor::MutexLock lock(state.mutex);
  state.fail_operations = count;
  state.fail_status = status;
}

RgaTestStats RgaTestGetStats() {
  State& state = GetState();
  velkor::MutexLock lock(state.mutex);
  RgaTestStats stats = state.stats;
  stats.mapped_buffers = static_cast<int>(state.mappings.size());
  return stats;
}

void RgaTestReset() {
  State& state = GetState();
  velkor::MutexLock lock(state.mutex);
  const int live = state.stats.live_handles;
  state.stats = RgaTestStats{};
  state.stats.live_handles = live;
  state.fail_imports = 0;
  state.fail_operations = 0;
  state.fail_status = IM_STATUS_FAILED;
}
