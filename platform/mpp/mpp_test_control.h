/*
 * Test control of the media process platform stand-in: fault injection and read-back of what the
 * stand-in recorded. Only tests include this header; production code never does.
 *
 * Faults are process-wide and consumed by the next matching calls of any context.
 */
#ifndef PLATFORM_MPP_MPP_TEST_CONTROL_H_
#define PLATFORM_MPP_MPP_TEST_CONTROL_H_

#include <stddef.h>
#include <stdint.h>

#include <rockchip/rk_mpi.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Clears every pending fault and the call counters. */
void mpp_test_reset(void);

/* The next `count` decode_put_packet calls return MPP_ERR_BUFFER_FULL without taking data. */
void mpp_test_put_full(int count);
/* The next `count` decode_get_frame calls return MPP_ERR_TIMEOUT. */
void mpp_test_get_timeout(int count);
/* The next `count` pictures a decoder outputs carry these errinfo/discard values. */
void mpp_test_next_frames_flagged(int count, uint32_t errinfo, uint32_t discard);
/* The next `count` calls of `call` fail with `code`. Names: "mpp_create", "mpp_init",
 * "decode_put_packet", "decode_get_frame", "encode_put_frame", "encode_get_packet", "poll",
 * "dequeue", "enqueue", "mpp_buffer_group_get", "mpp_buffer_get", "mpp_buffer_write",
 * "mpp_buffer_group_limit_config", "mpp_frame_init", "mpp_packet_init",
 * "mpp_packet_init_with_buffer", "mpp_enc_cfg_init", "mpp_dec_cfg_init", "mpp_meta_set_frame"
 * (likewise for the other meta setters), "mpp_packet_get_meta" and "mpp_buffer_get_ptr" (both
 * return null; `code` unused),
 * and "control:0xNNNNNN"
 * for one control command (hex, lower case, as the MpiCmd value). A failing encode_get_packet
 * discards and releases the packet it would have returned (that picture's output is lost). */
void mpp_test_fail_call(const char* call, MPP_RET code, int count);
/* As mpp_test_fail_call, after letting the next `skip` calls of `call` pass. */
void mpp_test_fail_call_after(const char* call, MPP_RET code, int skip, int count);

/* How often `call` (same names as above) was made since the last reset. */
int mpp_test_call_count(const char* call);

/* The context most recently initialised with mpp_init (of either kind), or null. */
MppCtx mpp_test_last_context(void);

/* Value of an encoder configuration key as last applied to `ctx` with MPP_ENC_SET_CFG.
 * Returns 0 and fills `value`, or -1 when the key was not set. */
int mpp_test_enc_applied(MppCtx ctx, const char* key, int64_t* value);
/* Header mode last set on an encoder context, -1 when never set. */
int mpp_test_enc_header_mode(MppCtx ctx);

/* Number of stand-in buffers alive in the process (allocated and not yet freed). */
int mpp_test_live_buffers(void);

#ifdef __cplusplus
}
#endif

#endif  // PLATFORM_MPP_MPP_TEST_CONTROL_H_
