// Internal objects of the media process platform stand-in. The public handles of rk_mpi.h are
// pointers to these structures. Not installed, not included outside platform/mpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <rockchip/rk_mpi.h>

// Header-only, shared with the code above: the stand-in sizes its pictures by the same rules and
// states its locks the same way.
#include "common/picture_layout.h"
#include "common/thread_annotations.h"
#include "common/unique_fd.h"

namespace mpp_standin {

struct Group;

// One lock for every buffer and group: a buffer's references and its group's list change
// together.
velkor::Mutex& BufferMutex();

// One memfd-backed buffer. Descriptor, address and size are fixed from allocation to free.
struct Buffer {
  velkor::UniqueFd fd;
  uint8_t* ptr = nullptr;
  size_t size = 0;                         // bytes mapped
  int refs GUARDED_BY(BufferMutex()) = 0;  // 0: free in its group (or freed when it has no group)
  Group* group GUARDED_BY(BufferMutex()) = nullptr;
  uint64_t freed_at GUARDED_BY(BufferMutex()) = 0;  // when it last went free (a sequence number)
};

struct Group {
  MppBufferType type = MPP_BUFFER_TYPE_DRM;
  MppBufferMode mode = MPP_BUFFER_INTERNAL;
  size_t limit_size GUARDED_BY(BufferMutex()) = 0;  // 0: unbounded
  int32_t limit_count GUARDED_BY(BufferMutex()) = 0;
  // false: a released buffer is freed instead of kept for reuse
  bool keep_free GUARDED_BY(BufferMutex()) = true;
  std::vector<Buffer*> buffers
      GUARDED_BY(BufferMutex());  // every buffer that still belongs to the group
};

enum class MetaKind { kFrame, kPacket, kBuffer };

struct Meta {
  std::map<uint32_t, std::pair<MetaKind, void*>> entries;
  uint64_t version = 0;  // counts Set calls, so a holder can tell whether the content changed
  MPP_RET Set(uint32_t key, MetaKind kind, void* value);
  MPP_RET Get(uint32_t key, MetaKind kind, void** value) const;
};

struct Frame {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t hor_stride = 0;
  uint32_t ver_stride = 0;
  size_t buf_size = 0;
  MppFrameFormat fmt = MPP_FMT_YUV420SP;
  int64_t pts = 0;
  uint32_t errinfo = 0;
  uint32_t discard = 0;
  uint32_t eos = 0;
  uint32_t info_change = 0;
  Buffer* buffer = nullptr;  // one reference held
  std::unique_ptr<Meta> meta;
};

struct Packet {
  uint8_t* data = nullptr;  // start of the storage
  size_t size = 0;          // bytes of storage
  uint8_t* pos = nullptr;
  size_t length = 0;
  int64_t pts = 0;
  bool eos = false;
  bool partition = false;
  bool eoi = true;
  bool intra = false;
  Buffer* buffer = nullptr;    // one reference held when the storage is a buffer
  std::vector<uint8_t> owned;  // storage when the stand-in allocated it
  std::unique_ptr<Meta> meta;

  // Replaces the payload with `bytes`, written at the start of the storage. When the storage is
  // too small the packet switches to storage of its own (the caller's buffer is released).
  void Assign(const uint8_t* bytes, size_t count);
};

// A task of the port interface; its meta data carries the packet and the frame.
struct Task {
  enum class State { kIdle, kUserFresh, kDone, kOutputUser, kUsed, kUserUsed };
  State state = State::kIdle;
  Meta meta;
  uint64_t returned_version = 0;  // meta version when a used task was handed back
};

// Buffer helpers that take BufferMutex() themselves.
MPP_RET BufferGet(Group* group, Buffer** out, size_t size);
void BufferRef(Buffer* buffer);
void BufferUnref(Buffer* buffer);
Group* NewGroup(MppBufferType type, MppBufferMode mode);

// Fault injection: true when `call` must fail now, with the code in *code. Counts the call.
bool TakeFault(const char* call, MPP_RET* code);
bool TakePutFull();
bool TakeGetTimeout();
bool TakeFrameFlags(uint32_t* errinfo, uint32_t* discard);

// Codec back ends of a context.
class DecoderImpl;
class EncoderImpl;
struct DecoderDeleter {
  void operator()(DecoderImpl* dec) const;
};
struct EncoderDeleter {
  void operator()(EncoderImpl* enc) const;
};
using DecoderPtr = std::unique_ptr<DecoderImpl, DecoderDeleter>;
using EncoderPtr = std::unique_ptr<EncoderImpl, EncoderDeleter>;

struct Context {
  MppCtxType type = MPP_CTX_DEC;
  MppCodingType coding = MPP_VIDEO_CodingUnused;
  bool initialized = false;
  int64_t output_timeout = -1;
  DecoderPtr dec;
  EncoderPtr enc;
};

// Created by mpp_init; defined in mpp_decoder_impl.cc (which picks the decoder of the coding) and
// mpp_encoder_impl.cc.
DecoderPtr CreateDecoder(MppCodingType coding, MPP_RET* ret);
MPP_RET DecoderPutPacket(DecoderImpl* dec, Packet* packet);
MPP_RET DecoderGetFrame(DecoderImpl* dec, Frame** frame);
MPP_RET DecoderPoll(DecoderImpl* dec, MppPortType port, MppPollType timeout);
MPP_RET DecoderDequeue(DecoderImpl* dec, MppPortType port, MppTask* task);
MPP_RET DecoderEnqueue(DecoderImpl* dec, MppPortType port, MppTask task);
MPP_RET DecoderReset(DecoderImpl* dec);
MPP_RET DecoderControl(DecoderImpl* dec, MpiCmd cmd, MppParam param);

EncoderPtr CreateEncoder(MppCodingType coding, MPP_RET* ret);
MPP_RET EncoderPutFrame(EncoderImpl* enc, Frame* frame);
MPP_RET EncoderGetPacket(EncoderImpl* enc, Packet** packet, int64_t timeout);
MPP_RET EncoderControl(EncoderImpl* enc, MpiCmd cmd, MppParam param);
MPP_RET EncoderReset(EncoderImpl* enc);
// Discards and releases the next packet waiting to be fetched, if any.
void EncoderDropNext(EncoderImpl* enc);
bool EncoderApplied(EncoderImpl* enc, const std::string& key, int64_t* value);
int EncoderHeaderMode(EncoderImpl* enc);

// Encoder configuration record: key -> value as set.
struct EncCfg {
  std::map<std::string, int64_t> values;
};
bool IsKnownEncKey(const std::string& key);

struct DecCfg {
  uint32_t split_parse = 0;
};

}  // namespace mpp_standin
