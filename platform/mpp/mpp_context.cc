// Contexts of the stand-in and their operation table: each call checks its handles and hands
// the work to the decoder or encoder back end created by mpp_init.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/mpp/mpp_internal.h"
#include "platform/mpp/mpp_test_control.h"

using mpp_standin::Context;
using mpp_standin::TakeFault;

namespace {

// The table's entries cast the opaque handle to Context and forward to its decoder or encoder.
// mpp_create yields a Context without a back end plus the shared table, and mpp_init then fills
// either dec or enc, so calls meant for the other kind end in MPP_ERR_INIT. Most calls first ask
// TakeFault whether a test wants them to fail, and return its code if so. The context initialised
// last is kept under g_last_mutex for the test functions at the end.
Context* Ctx(MppCtx ctx) { return static_cast<Context*>(ctx); }

velkor::Mutex g_last_mutex;
MppCtx g_last_context GUARDED_BY(g_last_mutex) = nullptr;

// A decoder that hangs, as a board's can: with MPP_STANDIN_HANG_AFTER_PACKETS=N in the
// environment, every packet put after the Nth blocks the caller for good, the process alive.
// For the tests of what watches a program from outside (a service manager's watchdog).
void MaybeHang() {
  // Read once, at the first packet, so later changes to the environment have no effect. Unset
  // gives -1, which turns hanging off.
  static const long hang_after = [] {
    const char* setting = std::getenv("MPP_STANDIN_HANG_AFTER_PACKETS");
    return setting != nullptr ? std::strtol(setting, nullptr, 10) : -1L;
  }();
  // Shared by the whole process: packets put to different contexts add up.
  static std::atomic<long> puts{0};
  // With N=2 the first two puts count 1 and 2 and return; the third counts 3 and blocks.
  if (hang_after < 0 || ++puts <= hang_after) return;
  // pause() returns once a signal handler has run, hence the loop.
  for (;;) pause();
}

MPP_RET DecodePutPacket(MppCtx ctx, MppPacket packet) {
  if (ctx == nullptr || packet == nullptr) return MPP_ERR_NULL_PTR;
  // Runs ahead of the fault and buffer-full checks, so packets refused by those count too.
  MaybeHang();
  MPP_RET code;
  if (TakeFault("decode_put_packet", &code)) return code;
  if (!Ctx(ctx)->dec) return MPP_ERR_INIT;
  // Returns before the decoder sees the packet, so a refused packet is not queued there.
  if (mpp_standin::TakePutFull()) return MPP_ERR_BUFFER_FULL;
  return DecoderPutPacket(Ctx(ctx)->dec.get(), static_cast<mpp_standin::Packet*>(packet));
}

MPP_RET DecodeGetFrame(MppCtx ctx, MppFrame* frame) {
  if (ctx == nullptr || frame == nullptr) return MPP_ERR_NULL_PTR;
  *frame = nullptr;
  MPP_RET code;
  if (TakeFault("decode_get_frame", &code)) return code;
  if (!Ctx(ctx)->dec) return MPP_ERR_INIT;
  if (mpp_standin::TakeGetTimeout()) return MPP_ERR_TIMEOUT;
  // MppFrame* does not convert to Frame**, so the result goes through a typed local.
  mpp_standin::Frame* out = nullptr;
  const MPP_RET ret = DecoderGetFrame(Ctx(ctx)->dec.get(), &out);
  *frame = out;
  return ret;
}

MPP_RET EncodePutFrame(MppCtx ctx, MppFrame frame) {
  if (ctx == nullptr || frame == nullptr) return MPP_ERR_NULL_PTR;
  MPP_RET code;
  if (TakeFault("encode_put_frame", &code)) return code;
  if (!Ctx(ctx)->enc) return MPP_ERR_INIT;
  return EncoderPutFrame(Ctx(ctx)->enc.get(), static_cast<mpp_standin::Frame*>(frame));
}

MPP_RET EncodeGetPacket(MppCtx ctx, MppPacket* packet) {
  if (ctx == nullptr || packet == nullptr) return MPP_ERR_NULL_PTR;
  *packet = nullptr;
  // Checked before TakeFault, unlike in the other calls, because the fault path passes enc to
  // EncoderDropNext.
  if (!Ctx(ctx)->enc) return MPP_ERR_INIT;
  MPP_RET code;
  if (TakeFault("encode_get_packet", &code)) {
    // The output of that picture is lost, as it would be in a failing encoder.
    EncoderDropNext(Ctx(ctx)->enc.get());
    return code;
  }
  mpp_standin::Packet* out = nullptr;
  const MPP_RET ret = EncoderGetPacket(Ctx(ctx)->enc.get(), &out, Ctx(ctx)->output_timeout);
  *packet = out;
  return ret;
}

MPP_RET Poll(MppCtx ctx, MppPortType port, MppPollType timeout) {
  if (ctx == nullptr) return MPP_ERR_NULL_PTR;
  MPP_RET code;
  if (TakeFault("poll", &code)) return code;
  if (!Ctx(ctx)->dec) return MPP_ERR_INIT;
  return DecoderPoll(Ctx(ctx)->dec.get(), port, timeout);
}

MPP_RET Dequeue(MppCtx ctx, MppPortType port, MppTask* task) {
  if (ctx == nullptr || task == nullptr) return MPP_ERR_NULL_PTR;
  *task = nullptr;
  MPP_RET code;
  if (TakeFault("dequeue", &code)) return code;
  if (!Ctx(ctx)->dec) return MPP_ERR_INIT;
  return DecoderDequeue(Ctx(ctx)->dec.get(), port, task);
}

MPP_RET Enqueue(MppCtx ctx, MppPortType port, MppTask task) {
  if (ctx == nullptr || task == nullptr) return MPP_ERR_NULL_PTR;
  MPP_RET code;
  if (TakeFault("enqueue", &code)) return code;
  if (!Ctx(ctx)->dec) return MPP_ERR_INIT;
  return DecoderEnqueue(Ctx(ctx)->dec.get(), port, task);
}

// Consults no fault, and succeeds on a context without a back end, where there is nothing to
// reset.
MPP_RET Reset(MppCtx ctx) {
  if (ctx == nullptr) return MPP_ERR_NULL_PTR;
  if (Ctx(ctx)->dec) return DecoderReset(Ctx(ctx)->dec.get());
  if (Ctx(ctx)->enc) return EncoderReset(Ctx(ctx)->enc.get());
  return MPP_OK;
}

MPP_RET Control(MppCtx ctx, MpiCmd cmd, MppParam param) {
  if (ctx == nullptr) return MPP_ERR_NULL_PTR;
  char name[32];
  // Faults are keyed per command in lower-case hex: command 0x1a asks for "control:0x1a".
  std::snprintf(name, sizeof(name), "control:0x%x", static_cast<unsigned>(cmd));
  MPP_RET code;
  if (TakeFault(name, &code)) return code;
  Context* c = Ctx(ctx);
  if (cmd == MPP_SET_OUTPUT_TIMEOUT) {
    // Accepted before mpp_init, as the encoder sets it then.
    if (param == nullptr) return MPP_ERR_NULL_PTR;
    c->output_timeout = *static_cast<MppPollType*>(param);
    return MPP_OK;
  }
  if (c->dec) return DecoderControl(c->dec.get(), cmd, param);
  if (c->enc) return EncoderControl(c->enc.get(), cmd, param);
  return MPP_ERR_INIT;
}

// Filled by position, so the order must match the members of MppApi.
MppApi g_api = {
    sizeof(MppApi), 1,       DecodePutPacket, DecodeGetFrame, EncodePutFrame, EncodeGetPacket,
    Poll,           Dequeue, Enqueue,         Reset,          Control,
};

}  // namespace

extern "C" {

// Both outputs are cleared before the fault check, so an injected failure leaves them null.
MPP_RET mpp_create(MppCtx* ctx, MppApi** mpi) {
  if (ctx == nullptr || mpi == nullptr) return MPP_ERR_NULL_PTR;
  *ctx = nullptr;
  *mpi = nullptr;
  MPP_RET code;
  if (TakeFault("mpp_create", &code)) return code;
  *ctx = new Context;
  *mpi = &g_api;
  return MPP_OK;
}

MPP_RET mpp_init(MppCtx ctx, MppCtxType type, MppCodingType coding) {
  if (ctx == nullptr) return MPP_ERR_NULL_PTR;
  MPP_RET code;
  if (TakeFault("mpp_init", &code)) return code;
  Context* c = Ctx(ctx);
  // Set only on success: a failed init may be tried again, a second one after success is refused.
  if (c->initialized) return MPP_ERR_PERM;
  // Stays in place when type is neither decoder nor encoder, so such a call fails.
  MPP_RET ret = MPP_ERR_VALUE;
  if (type == MPP_CTX_DEC) {
    c->dec = mpp_standin::CreateDecoder(coding, &ret);
  } else if (type == MPP_CTX_ENC) {
    c->enc = mpp_standin::CreateEncoder(coding, &ret);
  }
  if (ret != MPP_OK) return ret;
  c->type = type;
  c->coding = coding;
  c->initialized = true;
  velkor::MutexLock lock(g_last_mutex);
  g_last_context = ctx;
  return MPP_OK;
}

MPP_RET mpp_destroy(MppCtx ctx) {
  if (ctx == nullptr) return MPP_ERR_NULL_PTR;
  {
    // Cleared before the delete so that mpp_test_last_context does not hand out a freed context;
    // the scope releases the lock before the back end is torn down.
    velkor::MutexLock lock(g_last_mutex);
    if (g_last_context == ctx) g_last_context = nullptr;
  }
  delete Ctx(ctx);
  return MPP_OK;
}

MppCtx mpp_test_last_context(void) {
  velkor::MutexLock lock(g_last_mutex);
  return g_last_context;
}

// Finds only keys merged by a successful MPP_ENC_SET_CFG, not defaults; on -1 the value is left
// untouched.
int mpp_test_enc_applied(MppCtx ctx, const char* key, int64_t* value) {
  if (ctx == nullptr || key == nullptr || value == nullptr || !Ctx(ctx)->enc) return -1;
  return EncoderApplied(Ctx(ctx)->enc.get(), key, value) ? 0 : -1;
}

// -1 means no encoder or a header mode that was never set.
int mpp_test_enc_header_mode(MppCtx ctx) {
  if (ctx == nullptr || !Ctx(ctx)->enc) return -1;
  return EncoderHeaderMode(Ctx(ctx)->enc.get());
}

}  // extern "C"
