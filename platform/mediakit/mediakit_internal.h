// Internals of the media-server stand-in shared by its source files (mediakit.cc: the C
// interface; media_feeds.cc: the per-client pipelines; server_runtime.cc: the RTSP server and
// its thread; mk_test_control.cc). Not for use outside platform/mediakit.
//
// Locking: g_state.mutex guards the process-wide records; MediaState::mutex guards a media's
// cache and feeds; FeedBacklog::mutex guards what a client's payloader has put out. Order:
// g_state.mutex before MediaState::mutex before FeedBacklog::mutex. None is held while waiting
// for the server thread.
#pragma once

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_annotations.h"

namespace mediakit {

// What may wait for a client: the units given to it and not yet taken by its side of the
// connection, wherever they wait (its pipeline's queue, the payloader, the server's backlog of
// messages and, over TCP, the kernel's send buffer, which is part of it as well). When the oldest
// of them has waited longer than kMaxClientWaitMs (for a live pusher: when they span that much of
// the stream), or the pipeline's queue holds more than kMaxFeedQueueBytes, the client skips to the
// next IDR picture: a live server keeps every client near live, and a slow one gets fewer
// pictures instead of older ones. The wait is short because a client takes what waits at its own
// rate: one that takes a third of the stream's rate is three times the wait behind live by the
// time it has taken it.
constexpr int64_t kMaxClientWaitMs = 1000;
constexpr guint64 kMaxFeedQueueBytes = 8u << 20;
// A client that stays behind this long (at no later IDR picture had it taken what waited for
// it: it takes less than about a tenth of the stream) is closed, with a reset: what waits for it
// in the kernel is dropped, not sent on at its pace.
constexpr int64_t kCloseBehindClientMs = 10000;
// The lines about clients behind live: the first few, then every Nth.
constexpr uint64_t kBehindLogFirst = 3;
constexpr uint64_t kBehindLogEvery = 100;
// The cached group of pictures is dropped (new clients then wait for the next IDR) when it
// grows past these bounds, which only an encoder with a very long GOP reaches.
constexpr size_t kMaxGopUnits = 600;
constexpr size_t kMaxGopBytes = 64u << 20;
// After mk_media_release, clients get end of stream kEosDelayMs later, and their sessions are
// closed by the server kReleaseGraceMs after that.
constexpr guint kReleaseTickMs = 50;
constexpr guint kEosDelayMs = 300;
constexpr guint kReleaseGraceMs = 1000;
// mk_stop_all_server waits at most this long for clients of released media to take their end
// of stream and leave before it closes every connection.
constexpr auto kStopDrainTime = std::chrono::milliseconds(2000);
// Worker threads of the RTSP server for client connections.
constexpr gint kMaxClientThreads = 16;

constexpr const char* kMediaGenerationKey = "tesmora-media-generation";
// The one role of the server's authentication: whoever passes it may watch every path.
constexpr const char* kViewerRole = "viewer";

enum Call {
  kCallEnvInit,
  kCallServerStart,
  kCallMediaCreate,
  kCallInitVideo,
  kCallInitComplete,
  kCallInputH264,
  kCallMediaRelease,
  kCallStopAllServer,
  kCallCount,
};
extern const char* const kCallNames[kCallCount];

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
struct BufferUnref {
  void operator()(GstBuffer* buffer) const {
    if (buffer != nullptr) gst_buffer_unref(buffer);
  }
};
using BufferPtr = std::unique_ptr<GstBuffer, BufferUnref>;

// The units given to one client that it has not taken yet, oldest first, and the RTP bytes its
// payloader has put out. The payloader's probe (a streaming thread of the client's pipeline)
// writes the offsets; OfferToFeed (under the media's lock, which comes first) adds and drops
// units. Shared by the feed and the probe, which may outlive each other.
struct FeedBacklog {
  static constexpr uint64_t kNotSent = UINT64_MAX;
  struct Unit {
    GstClockTime time = GST_CLOCK_TIME_NONE;  // buffer time in the client's pipeline
    int64_t given_ms = 0;                     // when it was given to the client (monotonic)
    uint64_t wire_begin = kNotSent;           // its first byte among wire_bytes
  };
  velkor::Mutex mutex;  // guards everything below
  std::deque<Unit> units GUARDED_BY(mutex);
  // Bytes out of the payloader as they go over an interleaved connection: each RTP packet and
  // its 4-byte '$' header.
  uint64_t wire_bytes GUARDED_BY(mutex) = 0;
};

// One connected client's pipeline input.
struct Feed {
  Feed() { g_weak_ref_init(&client, nullptr); }
  ~Feed() {
    g_weak_ref_clear(&client);
    if (client_context != nullptr) g_main_context_unref(client_context);
  }
  uint64_t id = 0;
  std::unique_ptr<GstAppSrc, GObjectUnref> appsrc;
  // The client's RTSP connection (interleaved TCP data goes there), for the lag checks, and how
  // to close it: the client (weak) and the server thread's context.
  std::unique_ptr<GSocket, GObjectUnref> socket;
  GWeakRef client;
  GMainContext* client_context = nullptr;
  std::string peer;  // "ip:port" for the log
  std::shared_ptr<FeedBacklog> backlog;
  // The client takes its data over the RTSP connection (TCP-interleaved), known once it plays;
  // otherwise what the payloader put out has gone (UDP does not wait for the client).
  bool interleaved = false;
  // Bytes of the connection that are not RTP packets of the feed (RTSP messages, RTCP), as far
  // as known: a lower bound, so that the client is never thought further behind than it is.
  bool has_wire_base = false;
  int64_t wire_base = 0;
  int64_t behind_since_ms = 0;  // skipping since then; 0: not skipping
  uint64_t dropped = 0;         // units dropped for this client
  bool close_requested = false;
  bool playing = false;         // the client's pipeline has reached PLAYING
  bool waiting_for_idr = true;  // skip units until an IDR picture
  bool behind = false;          // the skipping was caused by a full queue (counted as drops)
  bool has_base = false;
  uint64_t base_pts_ms = 0;  // pts_ms that maps to buffer time 0
  GstClockTime last_time = GST_CLOCK_TIME_NONE;
};

struct CachedUnit {
  BufferPtr buffer;
  uint64_t pts_ms = 0;
  bool idr = false;
};

struct MediaState {
  // Fixed at creation.
  std::string app;
  std::string stream;
  std::string path;  // "/<app>/<stream>"
  uint64_t generation = 0;
  std::unique_ptr<GstRTSPMediaFactory, GObjectUnref> factory;

  velkor::Mutex mutex;  // guards everything below
  bool video_ready GUARDED_BY(mutex) = false;
  bool live GUARDED_BY(mutex) = false;  // init complete and not released
  bool released GUARDED_BY(mutex) = false;
  int width GUARDED_BY(mutex) = 0;
  int height GUARDED_BY(mutex) = 0;
  float fps GUARDED_BY(mutex) = 0.0f;
  int bit_rate GUARDED_BY(mutex) = 0;
  std::vector<uint8_t> pending_prefix
      GUARDED_BY(mutex);                       // parameter sets / SEI waiting for the next picture
  std::vector<uint8_t> sps GUARDED_BY(mutex);  // latest SPS NAL with start code
  std::vector<uint8_t> pps GUARDED_BY(mutex);  // latest PPS NAL with start code
  std::vector<CachedUnit> gop GUARDED_BY(mutex);  // latest IDR unit and the pictures after it
  size_t gop_bytes GUARDED_BY(mutex) = 0;
  std::vector<std::unique_ptr<Feed>> feeds GUARDED_BY(mutex);
  uint64_t next_feed_id GUARDED_BY(mutex) = 1;
  int64_t dropped_units GUARDED_BY(mutex) = 0;
  uint64_t behind_events GUARDED_BY(mutex) =
      0;  // clients that started skipping (for thinning the log)
  std::vector<std::string> pending_log
      GUARDED_BY(mutex);  // lines written once the lock is released
};

struct ServerRuntime {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GstRTSPServer* server = nullptr;
  GSource* source = nullptr;
  std::thread thread;
  uint16_t port = 0;
};

struct GlobalState {
  velkor::Mutex mutex ACQUIRED_BEFORE(MediaState::mutex);  // guards everything below
  bool gst_ready GUARDED_BY(mutex) = false;
  int log_level GUARDED_BY(mutex) = 2;
  int log_mask GUARDED_BY(mutex) = 1;
  std::string listen_ip GUARDED_BY(mutex) =
      "0.0.0.0";  // [general] listen_ip of mk_env_init's configuration
  std::unique_ptr<ServerRuntime> server GUARDED_BY(mutex);
  std::map<std::string, std::shared_ptr<MediaState>> medias
      GUARDED_BY(mutex);  // by path, until released
  // Released media whose clients are still connected (they are receiving the end of stream).
  std::vector<std::shared_ptr<MediaState>> draining GUARDED_BY(mutex);
  uint64_t next_generation GUARDED_BY(mutex) = 1;
  bool fail_server_start GUARDED_BY(mutex) = false;
  bool fail_media_create GUARDED_BY(mutex) = false;
  bool fail_init_video GUARDED_BY(mutex) = false;
};

extern GlobalState g_state;
extern std::atomic<uint64_t> g_calls[kCallCount];
extern std::atomic<bool> g_gop_cache_enabled;
extern std::atomic<int> g_fail_input_h264;  // mk_media_input_h264 calls left to fail (tests)
extern std::atomic<uint64_t> g_feed_queue_limit;

// ---- mediakit.cc
void CountCall(Call call);
// Writes one line (warnings and errors to stderr, the rest to stdout) when the console bit is
// set and `level` (0 trace ... 4 error) is at least the configured one. Log takes
// g_state.mutex; LogLocked needs it held.
void Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogLocked(int level, const char* text) REQUIRES(g_state.mutex);
void EnsureGstLocked() REQUIRES(g_state.mutex);
// Forgets released media whose clients have all left. Needs g_state.mutex.
void PurgeDrainedLocked() REQUIRES(g_state.mutex);
// The live media at /<app>/<stream>, or null.
std::shared_ptr<MediaState> FindLiveMedia(const char* app, const char* stream);

// ---- media_feeds.cc
// The factory serving `state`'s path: one pipeline per client, fed from mk_media_input_h264.
std::unique_ptr<GstRTSPMediaFactory, GObjectUnref> MakeFactory(
    const std::shared_ptr<MediaState>& state);
// Hands one access unit to one client; never blocks. Needs MediaState::mutex; lines for the log
// go to state->pending_log (FlushPendingLog writes them without the lock).
void OfferToFeed(MediaState* state, Feed* feed, GstBuffer* unit, uint64_t pts_ms, bool idr)
    REQUIRES(state->mutex);
void FlushPendingLog(std::vector<std::string>* lines);

// ---- rtsp_auth.cc
// The server's authentication, which asks the hooks of mk_events_listen at every request.
GstRTSPAuth* NewHookAuth();

// ---- server_runtime.cc
// A server listening on `address`:`port` (0: any) with its thread running, or null with *error
// set.
std::unique_ptr<ServerRuntime> StartRuntime(const std::string& address, uint16_t port,
                                            std::string* error);
// Closes every client connection and the port, and joins the thread.
void DestroyRuntime(std::unique_ptr<ServerRuntime> runtime);
void MountLocked(ServerRuntime* runtime, MediaState* state) REQUIRES(g_state.mutex);
void UnmountLocked(ServerRuntime* runtime, MediaState* state) REQUIRES(g_state.mutex);
// After a release: end of stream to `state`'s clients kEosDelayMs later, their sessions closed
// kReleaseGraceMs after that (on the server thread).
void ScheduleReleased(ServerRuntime* runtime, std::shared_ptr<MediaState> state);

}  // namespace mediakit
