/*
 * The hosted media server's C interface, as this project uses it: one process-wide environment,
 * one RTSP listening port, and one live media per rtsp://host:port/<app>/<stream> path fed with
 * H.264 access units.
 *
 * This build implements it in software on GStreamer's RTSP server (see mediakit.cc); a board
 * build links the vendor library instead. Nothing here exposes the backing library.
 *
 * Threading: every call may be made from any thread, but calls on one media handle must not
 * race with that handle's mk_media_release. mk_media_input_h264 never waits for clients.
 */
#ifndef TESMORA_PLATFORM_MEDIAKIT_MK_MEDIAKIT_H_
#define TESMORA_PLATFORM_MEDIAKIT_MK_MEDIAKIT_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up record of mk_env_init. Zero means "default" for every field. */
typedef struct {
  int thread_num;            /* worker threads; 0: the library's choice */
  int log_level;             /* 0 trace, 1 debug, 2 info, 3 warn, 4 error */
  int log_mask;              /* bit 0: console, bit 1: file, bit 2: callback */
  const char *log_file_path; /* used with the file bit; may be NULL */
  int log_file_days;         /* days of log files kept */
  int ini_is_path;           /* ini is a file path (1) or the text itself (0) */
  const char *ini;           /* extra configuration; may be NULL */
  int ssl_is_path;           /* ssl is a file path (1) or the text itself (0) */
  const char *ssl;           /* certificate for TLS servers; may be NULL */
  const char *ssl_pwd;       /* its password; may be NULL */
} mk_config;

/* Codec identifiers of mk_media_init_video. Only H.264 is served. */
enum { MK_CODEC_H264 = 0 };

typedef struct mk_media_t *mk_media;

/* Initialises the library once per process; later calls only update the log settings and the
 * configuration. Of the configuration (ini text, or a file with ini_is_path), this build reads
 * "listen_ip" of section [general]: the address the next mk_rtsp_server_start listens on
 * (default all interfaces). */
void mk_env_init(const mk_config *config);

/* Starts the process's RTSP server listening at `port` (0: any free port) on the configured
 * address (see mk_env_init).
 * Returns the port actually listened on, 0 when the server cannot listen (port in use, TLS
 * asked for, a server already running). */
uint16_t mk_rtsp_server_start(uint16_t port, int ssl);

/* Creates the live media /<app>/<stream> of virtual host `vhost`. It becomes reachable after
 * mk_media_init_video and mk_media_init_complete. `duration`, `hls_enabled` and `mp4_enabled`
 * are accepted for compatibility; this build neither records nor serves HLS.
 * Returns NULL on a bad name or when the path is already taken by a live media. */
mk_media mk_media_create(const char *vhost, const char *app, const char *stream, float duration,
                         int hls_enabled, int mp4_enabled);

/* Describes the video track: codec (MK_CODEC_H264 only), picture size, frame rate, bitrate in
 * bits per second. Returns non-zero on success, 0 for another codec or a size below 1. */
int mk_media_init_video(mk_media ctx, int codec_id, int width, int height, float fps, int bit_rate);

/* Ends the track description; the media's path is served from now on. */
void mk_media_init_complete(mk_media ctx);

/* Feeds one H.264 unit in Annex-B form (start codes): one access unit per call, or parameter
 * sets alone, which are sent ahead of the next picture. Timestamps are in milliseconds.
 * The bytes are copied; the call never waits for clients. Returns non-zero when the unit was
 * accepted, 0 for a NULL/released/incomplete media, an empty unit or data without start code. */
int mk_media_input_h264(mk_media ctx, const void *data, int len, uint64_t dts, uint64_t pts);

/* The number of clients playing the media now; 0 for a NULL or released media. */
int mk_media_total_reader_count(mk_media ctx);

/* Ends the media: connected clients get end of stream, the path is unmounted and the handle is
 * freed. NULL is ignored. */
void mk_media_release(mk_media ctx);

/* Stops the RTSP server: closes every client connection and the listening port, and joins the
 * server's thread, so that a later mk_rtsp_server_start can listen again. Media handles stay
 * valid and are served again by the next server. */
void mk_stop_all_server(void);

/* ---- Event hooks: who may watch. --------------------------------------------------------
 * The server asks the hooks at every RTSP request of a client. on_mk_rtsp_get_realm answers the
 * realm of the requested media through mk_rtsp_get_realm_invoker_do: an empty (or NULL) realm
 * means no authentication. With a realm, a request without valid credentials gets
 * "401 Unauthorized" with a Digest challenge for that realm, and on_mk_rtsp_auth is asked for
 * the password of the user the client names, answered through mk_rtsp_auth_invoker_do: the
 * password itself (encrypted 0) or MD5("user:realm:password") in lower-case hex (encrypted 1).
 * `must_no_encrypt` is set when the client sent the password itself (Basic), which can only be
 * checked against a plain password; this build accepts Digest only and never sets it.
 * A hook must answer before it returns (this build does not wait for a later answer); one that
 * does not answer refuses the request. Hooks run on the server's threads. */

typedef struct mk_media_info_t *mk_media_info;
typedef struct mk_sock_info_t *mk_sock_info;
typedef struct mk_rtsp_get_realm_invoker_t *mk_rtsp_get_realm_invoker;
typedef struct mk_rtsp_auth_invoker_t *mk_rtsp_auth_invoker;

typedef struct {
  void (*on_mk_rtsp_get_realm)(const mk_media_info url_info,
                               const mk_rtsp_get_realm_invoker invoker, const mk_sock_info sender);
  void (*on_mk_rtsp_auth)(const mk_media_info url_info, const char *realm, const char *user_name,
                          int must_no_encrypt, const mk_rtsp_auth_invoker invoker,
                          const mk_sock_info sender);
} mk_events;

/* Installs the hooks (the struct is copied; NULL members are not called). A later call
 * replaces them. */
void mk_events_listen(const mk_events *events);

void mk_rtsp_get_realm_invoker_do(const mk_rtsp_get_realm_invoker ctx, const char *realm);
void mk_rtsp_auth_invoker_do(const mk_rtsp_auth_invoker ctx, int encrypted, const char *pwd_or_md5);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TESMORA_PLATFORM_MEDIAKIT_MK_MEDIAKIT_H_ */
