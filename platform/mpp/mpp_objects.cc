// Frames, packets, meta data, tasks and configuration records of the stand-in, and its
// test-control state.
#include <cstring>
#include <map>
#include <string>

#include "platform/mpp/mpp_internal.h"
#include "platform/mpp/mpp_test_control.h"

namespace mpp_standin {

// Stores a bare pointer: no reference is taken and nothing is freed here, so the caller keeps the
// object alive while the entry is in use. A key has one entry whatever its kind; setting key 5 as
// a frame and then as a packet leaves just the packet. The version rises even when the same value
// is set again.
MPP_RET Meta::Set(uint32_t key, MetaKind kind, void* value) {
  entries[key] = {kind, value};
  ++version;
  return MPP_OK;
}

// The kind must match as well as the key: a key set as a frame and read as a packet gives MPP_NOK.
// The output is cleared first, so a miss leaves null rather than a stale pointer. An entry set to
// null is still found and gives MPP_OK with null.
MPP_RET Meta::Get(uint32_t key, MetaKind kind, void** value) const {
  *value = nullptr;
  auto it = entries.find(key);
  if (it == entries.end() || it->second.first != kind) return MPP_NOK;
  *value = it->second.second;
  return MPP_OK;
}

// Leaves time stamp, flags and meta data as they are; storage, pos and length change. The bytes
// must not overlap the packet's storage, because they are copied with memcpy, possibly after that
// storage was resized.
void Packet::Assign(const uint8_t* bytes, size_t count) {
  if (buffer != nullptr && count > size) {
    // Too large for the caller's buffer: move to storage of our own rather than lose data.
    BufferUnref(buffer);
    buffer = nullptr;
  }
  // Without a buffer, own storage is reused when it is large enough: after 100 bytes, assigning 60
  // keeps size 100 and sets length 60. Memory given to mpp_packet_init is not owned.data(), so it
  // is left untouched and replaced by own storage even when the payload would fit.
  if (buffer == nullptr && (data == nullptr || count > size || data != owned.data())) {
    owned.resize(count);
    data = owned.data();
    size = owned.size();
  }
  if (count > 0) std::memcpy(data, bytes, count);
  pos = data;
  length = count;
}

namespace {

// Holds two kinds of fault: plans keyed by call name, used up by TakeFault, and plain countdowns
// with their own Take functions. One mutex covers both, so checking a fault and using it up is a
// single step for threads that call at the same time.
struct FaultState {
  velkor::Mutex mutex;
  struct Failing {
    MPP_RET code;
    int skip;   // calls that still pass first
    int count;  // calls that fail after them
  };
  std::map<std::string, Failing> failing GUARDED_BY(mutex);
  std::map<std::string, int> calls GUARDED_BY(mutex);
  int put_full GUARDED_BY(mutex) = 0;
  int get_timeout GUARDED_BY(mutex) = 0;
  int flagged GUARDED_BY(mutex) = 0;
  uint32_t errinfo GUARDED_BY(mutex) = 0;
  uint32_t discard GUARDED_BY(mutex) = 0;
};

// The state is built on first use, which the language makes thread-safe. The reference is handed
// out unlocked; users take the mutex before they touch a field.
FaultState& Faults() {
  static FaultState state;
  return state;
}

}  // namespace

// The call is counted before any plan is looked up, so passed and failed calls both count. With
// skip 2 and count 3, calls 1 and 2 pass, 3 to 5 fail and 6 passes again. The code is written only
// on true; callers may pass it uninitialised and must not read it on false.
bool TakeFault(const char* call, MPP_RET* code) {
  FaultState& f = Faults();
  velkor::MutexLock lock(f.mutex);
  ++f.calls[call];
  auto it = f.failing.find(call);
  if (it == f.failing.end()) return false;
  if (it->second.skip > 0) {
    --it->second.skip;
    return false;
  }
  *code = it->second.code;
  // The plan goes with its last failure; the iterator is not used after the erase.
  if (--it->second.count <= 0) f.failing.erase(it);
  return true;
}

// Uses up one unit of the countdown and keeps no call count; that is left to TakeFault.
bool TakePutFull() {
  FaultState& f = Faults();
  velkor::MutexLock lock(f.mutex);
  if (f.put_full <= 0) return false;
  --f.put_full;
  return true;
}

bool TakeGetTimeout() {
  FaultState& f = Faults();
  velkor::MutexLock lock(f.mutex);
  if (f.get_timeout <= 0) return false;
  --f.get_timeout;
  return true;
}

// On false both outputs keep their values, so StreamDecoder::GetFrame can pass the fields of a
// frame whose errinfo it has already filled. On true both are overwritten, even with zeros.
bool TakeFrameFlags(uint32_t* errinfo, uint32_t* discard) {
  FaultState& f = Faults();
  velkor::MutexLock lock(f.mutex);
  if (f.flagged <= 0) return false;
  --f.flagged;
  *errinfo = f.errinfo;
  *discard = f.discard;
  return true;
}

// Matches the whole key, case included. EncCfgSet refuses a name that is not in this list, so a
// new encoder key must be added here before it can be set.
bool IsKnownEncKey(const std::string& key) {
  static const char* const kKeys[] = {
      "prep:width",        "prep:height",      "prep:hor_stride", "prep:ver_stride",
      "prep:format",       "codec:type",       "rc:mode",         "rc:fps_in_flex",
      "rc:fps_in_num",     "rc:fps_in_denorm", "rc:fps_out_flex", "rc:fps_out_num",
      "rc:fps_out_denorm", "rc:gop",           "rc:bps_target",   "rc:bps_max",
      "rc:bps_min",        "rc:drop_mode",     "rc:qp_init",      "rc:qp_max",
      "rc:qp_min",         "rc:qp_max_i",      "rc:qp_min_i",     "rc:qp_ip",
      "jpeg:q_factor",     "jpeg:qf_max",      "jpeg:qf_min",     "jpeg:quant",
      "h264:profile",      "h264:level",       "h264:cabac_en",   "h264:cabac_idc",
      "h264:trans8x8",     "h265:profile",     "h265:level",
  };
  for (const char* k : kKeys) {
    if (key == k) return true;
  }
  return false;
}

}  // namespace mpp_standin

using mpp_standin::Buffer;
using mpp_standin::Frame;
using mpp_standin::Meta;
using mpp_standin::MetaKind;
using mpp_standin::Packet;
using mpp_standin::Task;
using mpp_standin::TakeFault;

extern "C" {

/* ---- frames ---- */

MPP_RET mpp_frame_init(MppFrame* frame) {
  // A null handle pointer returns before TakeFault, so such a call is neither counted nor uses up
  // a planned failure.
  if (frame == nullptr) return MPP_ERR_NULL_PTR;
  *frame = nullptr;
  MPP_RET code;
  // The caller's handle is already null at this point, so an injected failure does not leave an
  // old pointer in it.
  if (TakeFault("mpp_frame_init", &code)) return code;
  *frame = new Frame;
  return MPP_OK;
}

// Gives back the frame's buffer reference and deletes its meta data, but not the objects the meta
// data points to. The handle is cleared, so a second call through the same variable returns
// MPP_ERR_NULL_PTR.
MPP_RET mpp_frame_deinit(MppFrame* frame) {
  if (frame == nullptr || *frame == nullptr) return MPP_ERR_NULL_PTR;
  auto* f = static_cast<Frame*>(*frame);
  if (f->buffer != nullptr) mpp_standin::BufferUnref(f->buffer);
  delete f;
  *frame = nullptr;
  return MPP_OK;
}

// Makes a getter and a setter whose name must equal the Frame field. A null frame reads as the
// zero value of the type, and setting on it does nothing. The buffer is not done this way because
// changing it must also move a reference.
#define FRAME_FIELD(type, name)                                          \
  type mpp_frame_get_##name(MppFrame frame) {                            \
    return frame == nullptr ? type{} : static_cast<Frame*>(frame)->name; \
  }                                                                      \
  void mpp_frame_set_##name(MppFrame frame, type value) {                \
    if (frame != nullptr) static_cast<Frame*>(frame)->name = value;      \
  }
FRAME_FIELD(uint32_t, width)
FRAME_FIELD(uint32_t, height)
FRAME_FIELD(uint32_t, hor_stride)
FRAME_FIELD(uint32_t, ver_stride)
FRAME_FIELD(size_t, buf_size)
FRAME_FIELD(MppFrameFormat, fmt)
FRAME_FIELD(int64_t, pts)
FRAME_FIELD(uint32_t, errinfo)
FRAME_FIELD(uint32_t, discard)
FRAME_FIELD(uint32_t, eos)
FRAME_FIELD(uint32_t, info_change)
#undef FRAME_FIELD

MppBuffer mpp_frame_get_buffer(MppFrame frame) {
  // The pointer is borrowed: no reference is added, so a caller that needs the buffer beyond the
  // frame must take its own.
  return frame == nullptr ? nullptr : static_cast<Frame*>(frame)->buffer;
}

// The frame holds a reference of its own, so the caller keeps the one it had. Passing null
// detaches the current buffer. BufferRef and BufferUnref lock BufferMutex() themselves, so this
// must not be called with that lock held.
void mpp_frame_set_buffer(MppFrame frame, MppBuffer buffer) {
  if (frame == nullptr) return;
  auto* f = static_cast<Frame*>(frame);
  auto* b = static_cast<Buffer*>(buffer);
  // The frame already holds its one reference to this buffer, so the counts stay as they are.
  if (f->buffer == b) return;
  if (b != nullptr) mpp_standin::BufferRef(b);
  if (f->buffer != nullptr) mpp_standin::BufferUnref(f->buffer);
  f->buffer = b;
}

MppMeta mpp_frame_get_meta(MppFrame frame) {
  if (frame == nullptr) return nullptr;
  auto* f = static_cast<Frame*>(frame);
  // Made on first request and owned by the frame: later calls return the same object, and the
  // pointer ends with mpp_frame_deinit.
  if (!f->meta) f->meta = std::make_unique<Meta>();
  return f->meta.get();
}

/* ---- packets ---- */

MPP_RET mpp_packet_init(MppPacket* packet, void* data, size_t size) {
  if (packet == nullptr) return MPP_ERR_NULL_PTR;
  *packet = nullptr;
  MPP_RET code;
  if (TakeFault("mpp_packet_init", &code)) return code;
  auto* p = new Packet;
  // The memory stays the caller's: it is not copied here and not freed by mpp_packet_deinit, so it
  // must outlive the packet's use of it.
  p->data = static_cast<uint8_t*>(data);
  p->size = size;
  p->pos = p->data;
  // The whole storage counts as payload until mpp_packet_set_length says otherwise.
  p->length = size;
  *packet = p;
  return MPP_OK;
}

MPP_RET mpp_packet_init_with_buffer(MppPacket* packet, MppBuffer buffer) {
  if (packet == nullptr || buffer == nullptr) return MPP_ERR_NULL_PTR;
  *packet = nullptr;
  MPP_RET code;
  if (TakeFault("mpp_packet_init_with_buffer", &code)) return code;
  auto* b = static_cast<Buffer*>(buffer);
  auto* p = new Packet;
  // The packet's own reference, given back by mpp_packet_deinit or by Packet::Assign when the
  // payload outgrows the buffer. The caller may drop its own reference after this.
  mpp_standin::BufferRef(b);
  p->buffer = b;
  p->data = b->ptr;
  p->size = b->size;
  p->pos = p->data;
  p->length = b->size;
  *packet = p;
  return MPP_OK;
}

MPP_RET mpp_packet_deinit(MppPacket* packet) {
  if (packet == nullptr || *packet == nullptr) return MPP_ERR_NULL_PTR;
  auto* p = static_cast<Packet*>(*packet);
  // Of the three kinds of storage, a buffer is released here, the packet's own bytes go with the
  // delete, and memory passed to mpp_packet_init is left to the caller.
  if (p->buffer != nullptr) mpp_standin::BufferUnref(p->buffer);
  delete p;
  *packet = nullptr;
  return MPP_OK;
}

void* mpp_packet_get_data(MppPacket packet) {
  return packet == nullptr ? nullptr : static_cast<Packet*>(packet)->data;
}
size_t mpp_packet_get_size(MppPacket packet) {
  return packet == nullptr ? 0 : static_cast<Packet*>(packet)->size;
}
void* mpp_packet_get_pos(MppPacket packet) {
  return packet == nullptr ? nullptr : static_cast<Packet*>(packet)->pos;
}
// Neither the length nor the storage bounds are looked at. The stream decoder reads length bytes
// from pos, so a caller that moves pos on by 4 must also lower the length by 4.
void mpp_packet_set_pos(MppPacket packet, void* pos) {
  if (packet != nullptr) static_cast<Packet*>(packet)->pos = static_cast<uint8_t*>(pos);
}
size_t mpp_packet_get_length(MppPacket packet) {
  return packet == nullptr ? 0 : static_cast<Packet*>(packet)->length;
}
void mpp_packet_set_length(MppPacket packet, size_t length) {
  if (packet != nullptr) static_cast<Packet*>(packet)->length = length;
}
int64_t mpp_packet_get_pts(MppPacket packet) {
  return packet == nullptr ? 0 : static_cast<Packet*>(packet)->pts;
}
void mpp_packet_set_pts(MppPacket packet, int64_t pts) {
  if (packet != nullptr) static_cast<Packet*>(packet)->pts = pts;
}
// The mark also works on a packet without bytes: StreamDecoder::PutPacket then cuts nothing but
// still drains the decoder.
void mpp_packet_set_eos(MppPacket packet) {
  if (packet != nullptr) static_cast<Packet*>(packet)->eos = true;
}
void mpp_packet_clr_eos(MppPacket packet) {
  if (packet != nullptr) static_cast<Packet*>(packet)->eos = false;
}
uint32_t mpp_packet_get_eos(MppPacket packet) {
  return packet != nullptr && static_cast<Packet*>(packet)->eos ? 1 : 0;
}
uint32_t mpp_packet_is_partition(MppPacket packet) {
  return packet != nullptr && static_cast<Packet*>(packet)->partition ? 1 : 0;
}
// A new packet answers 1 because the field starts as true; a null packet answers 0.
uint32_t mpp_packet_is_eoi(MppPacket packet) {
  return packet != nullptr && static_cast<Packet*>(packet)->eoi ? 1 : 0;
}
uint32_t mpp_packet_is_intra(MppPacket packet) {
  return packet != nullptr && static_cast<Packet*>(packet)->intra ? 1 : 0;
}
MppBuffer mpp_packet_get_buffer(MppPacket packet) {
  return packet == nullptr ? nullptr : static_cast<Packet*>(packet)->buffer;
}
MppMeta mpp_packet_get_meta(MppPacket packet) {
  MPP_RET code = MPP_OK;
  // The null test comes first, so a null packet is not counted as a call. An injected failure
  // returns before any meta data is created.
  if (packet == nullptr || TakeFault("mpp_packet_get_meta", &code)) return nullptr;
  auto* p = static_cast<Packet*>(packet);
  if (!p->meta) p->meta = std::make_unique<Meta>();
  return p->meta.get();
}

/* ---- meta data ---- */

#define META_ACCESS(name, Type, kind)                                      \
  MPP_RET mpp_meta_set_##name(MppMeta meta, MppMetaKey key, Type value) {  \
    MPP_RET code = MPP_OK;                                                 \
    if (TakeFault("mpp_meta_set_" #name, &code)) return code;              \
    if (meta == nullptr) return MPP_ERR_NULL_PTR;                          \
    return static_cast<Meta*>(meta)->Set(key, kind, value);                \
  }                                                                        \
  MPP_RET mpp_meta_get_##name(MppMeta meta, MppMetaKey key, Type* value) { \
    if (meta == nullptr || value == nullptr) return MPP_ERR_NULL_PTR;      \
    return static_cast<Meta*>(meta)->Get(key, kind, value);                \
  }
// The setter's fault name is joined from the macro argument, here "mpp_meta_set_frame". It is
// checked before the null test, so a call with null meta data is counted too, unlike in the init
// functions. The getters take no faults.
META_ACCESS(frame, MppFrame, MetaKind::kFrame)
META_ACCESS(packet, MppPacket, MetaKind::kPacket)
META_ACCESS(buffer, MppBuffer, MetaKind::kBuffer)
#undef META_ACCESS

MPP_RET mpp_task_meta_set_packet(MppTask task, MppMetaKey key, MppPacket packet) {
  // The task carries its meta data inside itself, so nothing is created on demand. The task
  // accessors do not go through TakeFault, so a fault planned for mpp_meta_set_packet does not
  // reach them.
  if (task == nullptr) return MPP_ERR_NULL_PTR;
  return static_cast<Task*>(task)->meta.Set(key, MetaKind::kPacket, packet);
}
MPP_RET mpp_task_meta_get_packet(MppTask task, MppMetaKey key, MppPacket* packet) {
  if (task == nullptr || packet == nullptr) return MPP_ERR_NULL_PTR;
  return static_cast<Task*>(task)->meta.Get(key, MetaKind::kPacket, packet);
}
MPP_RET mpp_task_meta_set_frame(MppTask task, MppMetaKey key, MppFrame frame) {
  if (task == nullptr) return MPP_ERR_NULL_PTR;
  return static_cast<Task*>(task)->meta.Set(key, MetaKind::kFrame, frame);
}
MPP_RET mpp_task_meta_get_frame(MppTask task, MppMetaKey key, MppFrame* frame) {
  if (task == nullptr || frame == nullptr) return MPP_ERR_NULL_PTR;
  return static_cast<Task*>(task)->meta.Get(key, MetaKind::kFrame, frame);
}

/* ---- configuration records ---- */

MPP_RET mpp_dec_cfg_init(MppDecCfg* cfg) {
  if (cfg == nullptr) return MPP_ERR_NULL_PTR;
  *cfg = nullptr;
  MPP_RET code;
  if (TakeFault("mpp_dec_cfg_init", &code)) return code;
  *cfg = new mpp_standin::DecCfg;
  return MPP_OK;
}

// Takes the handle by value, so the caller's variable still holds the old pointer afterwards and
// must not be used again.
MPP_RET mpp_dec_cfg_deinit(MppDecCfg cfg) {
  if (cfg == nullptr) return MPP_ERR_NULL_PTR;
  delete static_cast<mpp_standin::DecCfg*>(cfg);
  return MPP_OK;
}

MPP_RET mpp_dec_cfg_set_u32(MppDecCfg cfg, const char* name, uint32_t value) {
  if (cfg == nullptr || name == nullptr) return MPP_ERR_NULL_PTR;
  // The one key this record knows; another name gives MPP_NOK and changes nothing.
  if (std::strcmp(name, "base:split_parse") != 0) return MPP_NOK;
  static_cast<mpp_standin::DecCfg*>(cfg)->split_parse = value;
  return MPP_OK;
}

MPP_RET mpp_dec_cfg_get_u32(MppDecCfg cfg, const char* name, uint32_t* value) {
  if (cfg == nullptr || name == nullptr || value == nullptr) return MPP_ERR_NULL_PTR;
  if (std::strcmp(name, "base:split_parse") != 0) return MPP_NOK;
  *value = static_cast<mpp_standin::DecCfg*>(cfg)->split_parse;
  return MPP_OK;
}

MPP_RET mpp_enc_cfg_init(MppEncCfg* cfg) {
  if (cfg == nullptr) return MPP_ERR_NULL_PTR;
  *cfg = nullptr;
  MPP_RET code;
  if (TakeFault("mpp_enc_cfg_init", &code)) return code;
  *cfg = new mpp_standin::EncCfg;
  return MPP_OK;
}

// As with the decoder record, the caller's variable is not cleared.
MPP_RET mpp_enc_cfg_deinit(MppEncCfg cfg) {
  if (cfg == nullptr) return MPP_ERR_NULL_PTR;
  delete static_cast<mpp_standin::EncCfg*>(cfg);
  return MPP_OK;
}

// Values are kept as 64 bits so that the signed and the unsigned setter share one map without
// loss: -1 and 4000000000 are both stored as they are.
static MPP_RET EncCfgSet(MppEncCfg cfg, const char* name, int64_t value) {
  // The null test must come first: the key check builds a std::string from the name, which a null
  // pointer does not allow.
  if (cfg == nullptr || name == nullptr) return MPP_ERR_NULL_PTR;
  if (!mpp_standin::IsKnownEncKey(name)) return MPP_NOK;
  static_cast<mpp_standin::EncCfg*>(cfg)->values[name] = value;
  return MPP_OK;
}

// There are no defaults: a known key that was not set gives MPP_NOK, just like an unknown one. The
// value pointer is not checked here; both callers do that.
static MPP_RET EncCfgGet(MppEncCfg cfg, const char* name, int64_t* value) {
  if (cfg == nullptr || name == nullptr) return MPP_ERR_NULL_PTR;
  const auto& values = static_cast<mpp_standin::EncCfg*>(cfg)->values;
  auto it = values.find(name);
  if (it == values.end()) return MPP_NOK;
  *value = it->second;
  return MPP_OK;
}

MPP_RET mpp_enc_cfg_set_s32(MppEncCfg cfg, const char* name, int32_t value) {
  return EncCfgSet(cfg, name, value);
}
MPP_RET mpp_enc_cfg_set_u32(MppEncCfg cfg, const char* name, uint32_t value) {
  return EncCfgSet(cfg, name, value);
}
MPP_RET mpp_enc_cfg_get_s32(MppEncCfg cfg, const char* name, int32_t* value) {
  if (value == nullptr) return MPP_ERR_NULL_PTR;
  int64_t v = 0;
  const MPP_RET ret = EncCfgGet(cfg, name, &v);
  // On failure the caller's value stays as it was, unlike in the meta data getters, which clear
  // it.
  if (ret == MPP_OK) *value = static_cast<int32_t>(v);
  return ret;
}
MPP_RET mpp_enc_cfg_get_u32(MppEncCfg cfg, const char* name, uint32_t* value) {
  if (value == nullptr) return MPP_ERR_NULL_PTR;
  int64_t v = 0;
  const MPP_RET ret = EncCfgGet(cfg, name, &v);
  // The type used for setting is not remembered: -1 set as s32 reads back here as 4294967295.
  if (ret == MPP_OK) *value = static_cast<uint32_t>(v);
  return ret;
}

/* ---- test control ---- */

void mpp_test_reset(void) {
  auto& f = mpp_standin::Faults();
  velkor::MutexLock lock(f.mutex);
  f.failing.clear();
  f.calls.clear();
  f.put_full = 0;
  f.get_timeout = 0;
  // The errinfo and discard values may stay: they are read only while flagged is above zero, and
  // the function that raises it sets them too.
  f.flagged = 0;
}

void mpp_test_put_full(int count) {
  auto& f = mpp_standin::Faults();
  velkor::MutexLock lock(f.mutex);
  // Replaces what is left instead of adding to it: 2 and then 3 gives 3 full puts, not 5. Zero
  // cancels the rest.
  f.put_full = count;
}

void mpp_test_get_timeout(int count) {
  auto& f = mpp_standin::Faults();
  velkor::MutexLock lock(f.mutex);
  f.get_timeout = count;
}

void mpp_test_next_frames_flagged(int count, uint32_t errinfo, uint32_t discard) {
  auto& f = mpp_standin::Faults();
  velkor::MutexLock lock(f.mutex);
  // Count and values change under one lock, so a decoder on another thread cannot pair the new
  // count with the old flags.
  f.flagged = count;
  f.errinfo = errinfo;
  f.discard = discard;
}

void mpp_test_fail_call(const char* call, MPP_RET code, int count) {
  mpp_test_fail_call_after(call, code, 0, count);
}

void mpp_test_fail_call_after(const char* call, MPP_RET code, int skip, int count) {
  // A plan with count 0 would still fail one call, because TakeFault lowers the count after it has
  // decided to fail. Such a request is therefore ignored, and it does not cancel an earlier plan.
  if (call == nullptr || count <= 0) return;
  auto& f = mpp_standin::Faults();
  velkor::MutexLock lock(f.mutex);
  // Replaces an earlier plan for the same name, and skip counts from now, not from the last reset.
  // The name is not checked: one that matches no TakeFault call just stays unused.
  f.failing[call] = {code, skip, count};
}

int mpp_test_call_count(const char* call) {
  if (call == nullptr) return 0;
  auto& f = mpp_standin::Faults();
  velkor::MutexLock lock(f.mutex);
  // Looks up without inserting. A function that does not go through TakeFault, such as
  // mpp_packet_deinit, reads as 0 however often it ran.
  auto it = f.calls.find(call);
  return it == f.calls.end() ? 0 : it->second;
}

}  // extern "C"
