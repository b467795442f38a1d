/*
 * Test control of the media-server stand-in: fault injection and read-only views of its state.
 * For tests only; production code never includes this header.
 */
#ifndef TESMORA_PLATFORM_MEDIAKIT_MK_TEST_CONTROL_H_
#define TESMORA_PLATFORM_MEDIAKIT_MK_TEST_CONTROL_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Each makes the next call of that kind fail once (port 0, NULL, 0 respectively). */
void mk_test_fail_next_server_start(void);
void mk_test_fail_next_media_create(void);
void mk_test_fail_next_init_video(void);
/* The next `count` calls of mk_media_input_h264 with a unit reject it (return 0). */
void mk_test_fail_input_h264(int count);

/* Clears pending faults and the call counters, restores the default settings. */
void mk_test_reset(void);

/* Number of calls of the named function ("mk_media_input_h264", "mk_media_create", ...) since
 * start or the last mk_test_reset. */
uint64_t mk_test_call_count(const char *function);

/* Port the server listens on, 0 when none runs. */
uint16_t mk_test_server_port(void);

/* Media created and not yet released. */
int mk_test_media_count(void);

/* Clients currently playing the media at /<app>/<stream>; -1 when no such live media. */
int mk_test_client_count(const char *app, const char *stream);

/* Access units not delivered to some client of /<app>/<stream> because that client fell behind
 * (it resumes at the next IDR picture); -1 when no such media. */
int64_t mk_test_dropped_units(const char *app, const char *stream);

/* Switches the cache of the latest IDR-led group of pictures off (0) or on (1, the default);
 * with it off a new client waits for the next IDR picture. For join-time comparisons. */
void mk_test_set_gop_cache(int enabled);

/* Bytes a client's queue may hold before it skips to the next IDR picture (default 8 MiB;
 * 0 restores the default). */
void mk_test_set_client_queue_limit(uint64_t bytes);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TESMORA_PLATFORM_MEDIAKIT_MK_TEST_CONTROL_H_ */
