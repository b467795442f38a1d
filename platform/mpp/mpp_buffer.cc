// Buffers and buffer groups of the stand-in: memfd memory with a real descriptor, mapped shared
// so that the descriptor and the CPU address show the same bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "platform/mpp/mpp_internal.h"
#include "platform/mpp/mpp_test_control.h"

namespace mpp_standin {
namespace {

std::atomic<int> g_live_buffers{0};
// Buffers a group holds before it hands one out again.
constexpr size_t kPoolTurns = 4;

Buffer* AllocateLocked(size_t size) REQUIRES(BufferMutex()) {
  const size_t bytes = std::max<size_t>(size, 1);
  velkor::UniqueFd fd(memfd_create("mpp-buffer", MFD_CLOEXEC));
  if (!fd.valid()) return nullptr;
  if (ftruncate(fd.get(), static_cast<off_t>(bytes)) != 0) return nullptr;
  void* ptr = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (ptr == MAP_FAILED) return nullptr;
  auto* buffer = new Buffer;
  buffer->fd = std::move(fd);
  buffer->ptr = static_cast<uint8_t*>(ptr);
  buffer->size = bytes;
  g_live_buffers.fetch_add(1);
  return buffer;
}

void FreeLocked(Buffer* buffer) REQUIRES(BufferMutex()) {
  munmap(buffer->ptr, buffer->size);
  delete buffer;  // closes the descriptor
  g_live_buffers.fetch_sub(1);
}

void DetachLocked(Group* group, Buffer* buffer) REQUIRES(BufferMutex()) {
  auto& list = group->buffers;
  list.erase(std::remove(list.begin(), list.end(), buffer), list.end());
  buffer->group = nullptr;
}

// Frees the group's unheld buffers; held ones leave the group and are freed on release.
void ClearLocked(Group* group) REQUIRES(BufferMutex()) {
  // A copy is walked because DetachLocked erases from the very list the loop would be iterating.
  std::vector<Buffer*> buffers = group->buffers;
  for (Buffer* buffer : buffers) {
    DetachLocked(group, buffer);
    if (buffer->refs == 0) FreeLocked(buffer);
  }
}

Group* DefaultGroup() {
  static Group* group = [] {
    Group* g = NewGroup(MPP_BUFFER_TYPE_DRM, MPP_BUFFER_INTERNAL);
    velkor::MutexLock lock(BufferMutex());
    g->keep_free = false;  // nobody clears the process-wide group
    return g;
  }();
  return group;
}

}  // namespace

// A function-local static is built on first use, so the mutex is ready even for calls made while
// other files run their static initialisers.
velkor::Mutex& BufferMutex() {
  static velkor::Mutex mutex;
  return mutex;
}

Group* NewGroup(MppBufferType type, MppBufferMode mode) {
  auto* group = new Group;
  group->type = type;
  group->mode = mode;
  return group;
}

MPP_RET BufferGet(Group* group, Buffer** out, size_t size) {
  *out = nullptr;
  if (group == nullptr) group = DefaultGroup();
  velkor::MutexLock lock(BufferMutex());
  if (group->limit_size > 0 && size > group->limit_size) return MPP_ERR_VALUE;
  // Buffers go out in turn, as a board's decoder hands out its pool: a group grows to a few
  // buffers before it reuses one, and then the one that has been free longest goes first, so
  // that consecutive pictures sit in different buffers with descriptors of their own.
  const size_t pool = group->limit_count > 0
                          ? std::min<size_t>(kPoolTurns, static_cast<size_t>(group->limit_count))
                          : kPoolTurns;
  Buffer* best = nullptr;
  if (!group->keep_free || group->buffers.size() >= pool) {
    for (Buffer* buffer : group->buffers) {
      if (buffer->refs == 0 && buffer->size >= size &&
          (best == nullptr || buffer->freed_at < best->freed_at)) {
        best = buffer;
      }
    }
  }
  if (best == nullptr) {
    if (group->limit_count > 0 &&
        static_cast<int32_t>(group->buffers.size()) >= group->limit_count) {
      // A free buffer that is too small gives way to a new one; otherwise the group is full.
      Buffer* small = nullptr;
      for (Buffer* buffer : group->buffers) {
        if (buffer->refs == 0) small = buffer;
      }
      if (small == nullptr) return MPP_ERR_BUFFER_FULL;
      DetachLocked(group, small);
      FreeLocked(small);
    }
    // A limited group allocates at its limit size so that its buffers stay interchangeable.
    best = AllocateLocked(std::max(size, group->limit_size));
    if (best == nullptr) return MPP_ERR_MALLOC;
    best->group = group;
    group->buffers.push_back(best);
  }
  best->refs = 1;
  *out = best;
  return MPP_OK;
}

void BufferRef(Buffer* buffer) {
  velkor::MutexLock lock(BufferMutex());
  ++buffer->refs;
}

void BufferUnref(Buffer* buffer) {
  velkor::MutexLock lock(BufferMutex());
  if (buffer->refs <= 0) return;
  if (--buffer->refs != 0) return;
  static uint64_t frees = 0;
  buffer->freed_at = ++frees;
  if (buffer->group != nullptr && !buffer->group->keep_free) DetachLocked(buffer->group, buffer);
  if (buffer->group == nullptr) FreeLocked(buffer);
}

}  // namespace mpp_standin

using mpp_standin::Buffer;
using mpp_standin::BufferMutex;
using mpp_standin::Group;
using mpp_standin::TakeFault;

extern "C" {

MPP_RET mpp_buffer_group_get(MppBufferGroup* group, MppBufferType type, MppBufferMode mode,
                             const char* /*tag*/, const char* /*caller*/) {
  if (group == nullptr) return MPP_ERR_NULL_PTR;
  *group = nullptr;
  MPP_RET code;
  if (TakeFault("mpp_buffer_group_get", &code)) return code;
  if (type != MPP_BUFFER_TYPE_DRM && type != MPP_BUFFER_TYPE_NORMAL &&
      type != MPP_BUFFER_TYPE_ION) {
    return MPP_ERR_VALUE;
  }
  if (mode != MPP_BUFFER_INTERNAL) return MPP_ERR_VALUE;  // external mode: commit is not offered
  *group = mpp_standin::NewGroup(type, mode);
  return MPP_OK;
}

// Buffers still held outlive the group: ClearLocked nulls their group pointer, so their later
// release does not reach the deleted object.
MPP_RET mpp_buffer_group_put(MppBufferGroup group) {
  if (group == nullptr) return MPP_ERR_NULL_PTR;
  auto* g = static_cast<Group*>(group);
  velkor::MutexLock lock(BufferMutex());
  mpp_standin::ClearLocked(g);
  delete g;
  return MPP_OK;
}

MPP_RET mpp_buffer_group_clear(MppBufferGroup group) {
  if (group == nullptr) return MPP_ERR_NULL_PTR;
  velkor::MutexLock lock(BufferMutex());
  mpp_standin::ClearLocked(static_cast<Group*>(group));
  return MPP_OK;
}

// The limits apply to later gets. Buffers already listed are neither resized nor dropped, even
// when there are more than count.
MPP_RET mpp_buffer_group_limit_config(MppBufferGroup group, size_t size, int32_t count) {
  if (group == nullptr) return MPP_ERR_NULL_PTR;
  MPP_RET code;
  if (TakeFault("mpp_buffer_group_limit_config", &code)) return code;
  if (count < 0) return MPP_ERR_VALUE;
  velkor::MutexLock lock(BufferMutex());
  auto* g = static_cast<Group*>(group);
  g->limit_size = size;
  g->limit_count = count;
  return MPP_OK;
}

size_t mpp_buffer_group_unused(MppBufferGroup group) {
  if (group == nullptr) return 0;
  velkor::MutexLock lock(BufferMutex());
  size_t unused = 0;
  for (Buffer* buffer : static_cast<Group*>(group)->buffers) unused += buffer->refs == 0 ? 1 : 0;
  return unused;
}

// A null group is accepted and selects the process-wide one in BufferGet.
MPP_RET mpp_buffer_get(MppBufferGroup group, MppBuffer* buffer, size_t size) {
  if (buffer == nullptr) return MPP_ERR_NULL_PTR;
  *buffer = nullptr;
  MPP_RET code;
  if (TakeFault("mpp_buffer_get", &code)) return code;
  if (size == 0) return MPP_ERR_VALUE;
  Buffer* out = nullptr;
  const MPP_RET ret = mpp_standin::BufferGet(static_cast<Group*>(group), &out, size);
  *buffer = out;
  return ret;
}

MPP_RET mpp_buffer_put(MppBuffer buffer) {
  if (buffer == nullptr) return MPP_ERR_NULL_PTR;
  mpp_standin::BufferUnref(static_cast<Buffer*>(buffer));
  return MPP_OK;
}

MPP_RET mpp_buffer_inc_ref(MppBuffer buffer) {
  if (buffer == nullptr) return MPP_ERR_NULL_PTR;
  mpp_standin::BufferRef(static_cast<Buffer*>(buffer));
  return MPP_OK;
}

void* mpp_buffer_get_ptr(MppBuffer buffer) {
  MPP_RET code = MPP_OK;
  // The injected code is dropped, as a pointer result has no room for it; the caller just sees
  // null.
  if (buffer == nullptr || TakeFault("mpp_buffer_get_ptr", &code)) return nullptr;
  return static_cast<Buffer*>(buffer)->ptr;
}

int mpp_buffer_get_fd(MppBuffer buffer) {
  return buffer == nullptr ? -1 : static_cast<Buffer*>(buffer)->fd.get();
}

size_t mpp_buffer_get_size(MppBuffer buffer) {
  return buffer == nullptr ? 0 : static_cast<Buffer*>(buffer)->size;
}

MPP_RET mpp_buffer_write(MppBuffer buffer, size_t offset, const void* data, size_t size) {
  if (buffer == nullptr || (data == nullptr && size > 0)) return MPP_ERR_NULL_PTR;
  MPP_RET code;
  if (TakeFault("mpp_buffer_write", &code)) return code;
  auto* b = static_cast<Buffer*>(buffer);
  // Comparing with b->size - offset avoids the wrap that offset + size could have. For 100 bytes,
  // offset 90 with size 11 fails since 11 > 10, while offset 100 with size 0 passes.
  if (offset > b->size || size > b->size - offset) return MPP_ERR_VALUE;
  if (size > 0) std::memcpy(b->ptr + offset, data, size);
  return MPP_OK;
}

MPP_RET mpp_buffer_read(MppBuffer buffer, size_t offset, void* data, size_t size) {
  if (buffer == nullptr || (data == nullptr && size > 0)) return MPP_ERR_NULL_PTR;
  auto* b = static_cast<Buffer*>(buffer);
  if (offset > b->size || size > b->size - offset) return MPP_ERR_VALUE;
  if (size > 0) std::memcpy(data, b->ptr + offset, size);
  return MPP_OK;
}

// Counts buffers that exist, whether held or idle in a group, not references to them.
int mpp_test_live_buffers(void) { return mpp_standin::g_live_buffers.load(); }

}  // extern "C"
