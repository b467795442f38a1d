/*
 * Media process platform: the C interface this project uses for video decoding and encoding.
 *
 * On the board these calls are served by the vendor's media process platform library. On a PC
 * this header is served by the software stand-in in platform/mpp (libavcodec, libx264, libx265,
 * libyuv), which does the real work: split-parse decoding, the info-change handshake, external
 * buffer groups, the MJPEG task ports, and encoding into the caller's packet buffer.
 *
 * Conventions:
 *  - Every call returns MPP_OK (0) on success and a negative MPP_RET on failure; nothing aborts
 *    the process on bad data.
 *  - Buffers of type MPP_BUFFER_TYPE_DRM are anonymous shared memory with a real file
 *    descriptor (dup-able, mmap-able) and a CPU address valid until the buffer is freed.
 *  - Buffers are reference counted: mpp_buffer_get gives one reference, mpp_buffer_put drops one;
 *    frames and packets holding a buffer keep their own reference.
 *  - Meta data stores handles without taking ownership of them.
 *  - Task interface: an input task enqueued with a packet hands that packet to the decoder until
 *    the task is dequeued again from the input port; mpp_destroy releases the packets of tasks
 *    the caller has not taken back.
 *  - Every handle belongs to one thread at a time; buffer and group calls may come from any
 *    thread.
 */
#ifndef PLATFORM_MPP_RK_MPI_H_
#define PLATFORM_MPP_RK_MPI_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t MPP_RET;

/* Result codes. */
#define MPP_OK 0
#define MPP_NOK (-1)
#define MPP_ERR_UNKNOW (-2)
#define MPP_ERR_NULL_PTR (-3)
#define MPP_ERR_MALLOC (-4)
#define MPP_ERR_VALUE (-6)
#define MPP_ERR_TIMEOUT (-8)
#define MPP_ERR_PERM (-9)
#define MPP_ERR_INIT (-1002)
#define MPP_ERR_STREAM (-1004)
#define MPP_ERR_BUFFER_FULL (-1012)

typedef void* MppCtx;
typedef void* MppParam;
typedef void* MppFrame;
typedef void* MppPacket;
typedef void* MppBuffer;
typedef void* MppBufferGroup;
typedef void* MppMeta;
typedef void* MppTask;
typedef void* MppDecCfg;
typedef void* MppEncCfg;

typedef enum {
  MPP_CTX_DEC = 0,
  MPP_CTX_ENC = 1,
} MppCtxType;

typedef enum {
  MPP_VIDEO_CodingUnused = 0,
  MPP_VIDEO_CodingAVC = 7,
  MPP_VIDEO_CodingMJPEG = 8,
  MPP_VIDEO_CodingHEVC = 0x1000004,
} MppCodingType;

typedef enum {
  MPP_PORT_INPUT = 0,
  MPP_PORT_OUTPUT = 1,
} MppPortType;

typedef enum {
  MPP_POLL_BLOCK = -1,
  MPP_POLL_NON_BLOCK = 0,
} MppPollType;

typedef enum {
  MPP_BUFFER_TYPE_NORMAL = 0,
  MPP_BUFFER_TYPE_ION = 1,
  MPP_BUFFER_TYPE_EXT_DMA = 2,
  MPP_BUFFER_TYPE_DRM = 3,
} MppBufferType;

typedef enum {
  MPP_BUFFER_INTERNAL = 0,
  MPP_BUFFER_EXTERNAL = 1,
} MppBufferMode;

/* Picture formats (low 20 bits of a frame's format). */
typedef enum {
  MPP_FMT_YUV420SP = 0, /* NV12 */
  MPP_FMT_YUV420SP_10BIT = 1,
  MPP_FMT_YUV422SP = 2, /* NV16 */
  MPP_FMT_YUV422SP_10BIT = 3,
  MPP_FMT_YUV420P = 4,
  MPP_FMT_YUV420SP_VU = 5, /* NV21 */
} MppFrameFormat;

/* Control commands. */
typedef enum {
  MPP_SET_OUTPUT_TIMEOUT = 0x200007,    /* param: MppPollType* (ms; -1 blocks, 0 polls) */
  MPP_DEC_SET_EXT_BUF_GROUP = 0x310002, /* param: MppBufferGroup */
  MPP_DEC_SET_INFO_CHANGE_READY = 0x310003,
  MPP_DEC_SET_CFG = 0x310201,         /* param: MppDecCfg */
  MPP_DEC_GET_CFG = 0x310202,         /* param: MppDecCfg */
  MPP_ENC_SET_CFG = 0x320001,         /* param: MppEncCfg */
  MPP_ENC_GET_CFG = 0x320002,         /* param: MppEncCfg */
  MPP_ENC_GET_HDR_SYNC = 0x32000d,    /* param: MppPacket with a buffer */
  MPP_ENC_SET_HEADER_MODE = 0x328001, /* param: MppEncHeaderMode* */
} MpiCmd;

typedef enum {
  MPP_ENC_HEADER_MODE_DEFAULT = 0,  /* parameter sets with the first IDR only */
  MPP_ENC_HEADER_MODE_EACH_IDR = 1, /* parameter sets repeated with every IDR */
} MppEncHeaderMode;

/* Meta data keys (four-character codes). */
#define MPP_FOURCC_META(a, b, c, d) \
  (((uint32_t)(a) << 24) | ((uint32_t)(b) << 16) | ((uint32_t)(c) << 8) | (uint32_t)(d))
typedef enum {
  KEY_INPUT_PACKET = MPP_FOURCC_META('i', 'p', 'k', 't'),
  KEY_OUTPUT_FRAME = MPP_FOURCC_META('o', 'f', 'r', 'm'),
  KEY_OUTPUT_PACKET = MPP_FOURCC_META('o', 'p', 'k', 't'),
  KEY_MOTION_INFO = MPP_FOURCC_META('m', 'v', 'i', 'f'),
} MppMetaKey;

/* Operation table of a context. */
typedef struct MppApi_t {
  uint32_t size;
  uint32_t version;
  MPP_RET (*decode_put_packet)(MppCtx ctx, MppPacket packet);
  MPP_RET (*decode_get_frame)(MppCtx ctx, MppFrame* frame);
  MPP_RET (*encode_put_frame)(MppCtx ctx, MppFrame frame);
  MPP_RET (*encode_get_packet)(MppCtx ctx, MppPacket* packet);
  MPP_RET (*poll)(MppCtx ctx, MppPortType type, MppPollType timeout);
  MPP_RET (*dequeue)(MppCtx ctx, MppPortType type, MppTask* task);
  MPP_RET (*enqueue)(MppCtx ctx, MppPortType type, MppTask task);
  MPP_RET (*reset)(MppCtx ctx);
  MPP_RET (*control)(MppCtx ctx, MpiCmd cmd, MppParam param);
} MppApi;

/* Contexts. */
MPP_RET mpp_create(MppCtx* ctx, MppApi** mpi);
MPP_RET mpp_init(MppCtx ctx, MppCtxType type, MppCodingType coding);
MPP_RET mpp_destroy(MppCtx ctx);

/* Buffer groups and buffers. `tag`/`caller` are free texts for diagnostics and may be null. */
MPP_RET mpp_buffer_group_get(MppBufferGroup* group, MppBufferType type, MppBufferMode mode,
                             const char* tag, const char* caller);
#define mpp_buffer_group_get_internal(group, type) \
  mpp_buffer_group_get(group, type, MPP_BUFFER_INTERNAL, NULL, __func__)
MPP_RET mpp_buffer_group_put(MppBufferGroup group);
/* Frees every buffer of the group that nobody holds; held buffers are freed when released. */
MPP_RET mpp_buffer_group_clear(MppBufferGroup group);
/* Bounds the group to `count` buffers of at most `size` bytes each (0 = no bound). */
MPP_RET mpp_buffer_group_limit_config(MppBufferGroup group, size_t size, int32_t count);
/* Count of buffers of the group that are allocated and not held by anyone. */
size_t mpp_buffer_group_unused(MppBufferGroup group);

/* A null group takes the buffer from a process-wide DRM group. */
MPP_RET mpp_buffer_get(MppBufferGroup group, MppBuffer* buffer, size_t size);
MPP_RET mpp_buffer_put(MppBuffer buffer);
MPP_RET mpp_buffer_inc_ref(MppBuffer buffer);
void* mpp_buffer_get_ptr(MppBuffer buffer);
int mpp_buffer_get_fd(MppBuffer buffer);
size_t mpp_buffer_get_size(MppBuffer buffer);
MPP_RET mpp_buffer_write(MppBuffer buffer, size_t offset, const void* data, size_t size);
MPP_RET mpp_buffer_read(MppBuffer buffer, size_t offset, void* data, size_t size);

/* Frames. */
MPP_RET mpp_frame_init(MppFrame* frame);
MPP_RET mpp_frame_deinit(MppFrame* frame);
uint32_t mpp_frame_get_width(MppFrame frame);
void mpp_frame_set_width(MppFrame frame, uint32_t width);
uint32_t mpp_frame_get_height(MppFrame frame);
void mpp_frame_set_height(MppFrame frame, uint32_t height);
uint32_t mpp_frame_get_hor_stride(MppFrame frame);
void mpp_frame_set_hor_stride(MppFrame frame, uint32_t stride);
uint32_t mpp_frame_get_ver_stride(MppFrame frame);
void mpp_frame_set_ver_stride(MppFrame frame, uint32_t stride);
size_t mpp_frame_get_buf_size(MppFrame frame);
void mpp_frame_set_buf_size(MppFrame frame, size_t size);
MppFrameFormat mpp_frame_get_fmt(MppFrame frame);
void mpp_frame_set_fmt(MppFrame frame, MppFrameFormat fmt);
int64_t mpp_frame_get_pts(MppFrame frame);
void mpp_frame_set_pts(MppFrame frame, int64_t pts);
uint32_t mpp_frame_get_errinfo(MppFrame frame);
void mpp_frame_set_errinfo(MppFrame frame, uint32_t errinfo);
uint32_t mpp_frame_get_discard(MppFrame frame);
void mpp_frame_set_discard(MppFrame frame, uint32_t discard);
uint32_t mpp_frame_get_eos(MppFrame frame);
void mpp_frame_set_eos(MppFrame frame, uint32_t eos);
uint32_t mpp_frame_get_info_change(MppFrame frame);
void mpp_frame_set_info_change(MppFrame frame, uint32_t info_change);
MppBuffer mpp_frame_get_buffer(MppFrame frame);
/* The frame takes its own reference to `buffer` (null detaches). */
void mpp_frame_set_buffer(MppFrame frame, MppBuffer buffer);
MppMeta mpp_frame_get_meta(MppFrame frame);

/* Packets. mpp_packet_init borrows `data` (no copy); the caller keeps it valid. */
MPP_RET mpp_packet_init(MppPacket* packet, void* data, size_t size);
MPP_RET mpp_packet_init_with_buffer(MppPacket* packet, MppBuffer buffer);
MPP_RET mpp_packet_deinit(MppPacket* packet);
void* mpp_packet_get_data(MppPacket packet);
size_t mpp_packet_get_size(MppPacket packet);
void* mpp_packet_get_pos(MppPacket packet);
void mpp_packet_set_pos(MppPacket packet, void* pos);
size_t mpp_packet_get_length(MppPacket packet);
void mpp_packet_set_length(MppPacket packet, size_t length);
int64_t mpp_packet_get_pts(MppPacket packet);
void mpp_packet_set_pts(MppPacket packet, int64_t pts);
void mpp_packet_set_eos(MppPacket packet);
void mpp_packet_clr_eos(MppPacket packet);
uint32_t mpp_packet_get_eos(MppPacket packet);
uint32_t mpp_packet_is_partition(MppPacket packet);
uint32_t mpp_packet_is_eoi(MppPacket packet);
uint32_t mpp_packet_is_intra(MppPacket packet);
MppBuffer mpp_packet_get_buffer(MppPacket packet);
MppMeta mpp_packet_get_meta(MppPacket packet);

/* Meta data. Getters return MPP_NOK when the key is absent. */
MPP_RET mpp_meta_set_frame(MppMeta meta, MppMetaKey key, MppFrame frame);
MPP_RET mpp_meta_get_frame(MppMeta meta, MppMetaKey key, MppFrame* frame);
MPP_RET mpp_meta_set_packet(MppMeta meta, MppMetaKey key, MppPacket packet);
MPP_RET mpp_meta_get_packet(MppMeta meta, MppMetaKey key, MppPacket* packet);
MPP_RET mpp_meta_set_buffer(MppMeta meta, MppMetaKey key, MppBuffer buffer);
MPP_RET mpp_meta_get_buffer(MppMeta meta, MppMetaKey key, MppBuffer* buffer);

/* Tasks of the port interface. */
MPP_RET mpp_task_meta_set_packet(MppTask task, MppMetaKey key, MppPacket packet);
MPP_RET mpp_task_meta_get_packet(MppTask task, MppMetaKey key, MppPacket* packet);
MPP_RET mpp_task_meta_set_frame(MppTask task, MppMetaKey key, MppFrame frame);
MPP_RET mpp_task_meta_get_frame(MppTask task, MppMetaKey key, MppFrame* frame);

/* Decoder configuration. Known key: "base:split_parse". */
MPP_RET mpp_dec_cfg_init(MppDecCfg* cfg);
MPP_RET mpp_dec_cfg_deinit(MppDecCfg cfg);
MPP_RET mpp_dec_cfg_set_u32(MppDecCfg cfg, const char* name, uint32_t value);
MPP_RET mpp_dec_cfg_get_u32(MppDecCfg cfg, const char* name, uint32_t* value);

/* Encoder configuration: "prep:*", "rc:*", "codec:type", "h264:*", "h265:*", "jpeg:*" keys.
 * Setting an unknown key fails with MPP_NOK. */
MPP_RET mpp_enc_cfg_init(MppEncCfg* cfg);
MPP_RET mpp_enc_cfg_deinit(MppEncCfg cfg);
MPP_RET mpp_enc_cfg_set_s32(MppEncCfg cfg, const char* name, int32_t value);
MPP_RET mpp_enc_cfg_set_u32(MppEncCfg cfg, const char* name, uint32_t value);
MPP_RET mpp_enc_cfg_get_s32(MppEncCfg cfg, const char* name, int32_t* value);
MPP_RET mpp_enc_cfg_get_u32(MppEncCfg cfg, const char* name, uint32_t* value);

#ifdef __cplusplus
}
#endif

#endif  // PLATFORM_MPP_RK_MPI_H_
