// The media server's C interface on GStreamer's RTSP server.
//
// Structure:
//  - One ServerRuntime per running server: a GstRTSPServer whose listening source is attached
//    to a GMainContext driven by a thread of ours. Client connections are served by the RTSP
//    server's own worker threads, so one client waiting in DESCRIBE never stalls the others.
//  - One MediaState per mk_media: a media factory mounted at /<app>/<stream> whose medias are
//    not shared, so every client gets its own small pipeline
//        appsrc ! rtph264pay
//    and its own queue: a slow or stalled client only delays itself. mk_media_input_h264 fans
//    every access unit out to the appsrc of each client ("feed") without waiting.
//  - A new client first gets the latest parameter sets and the IDR-led group of pictures seen
//    so far, so it can show a picture at once instead of waiting for the next IDR.
//  - A client whose queue grows past kMaxFeedQueueBytes skips units until the next IDR picture
//    (counted), so memory stays bounded and the client resumes with a decodable picture.
//
// Locking: g_state.mutex guards the process-wide records; MediaState::mutex guards a media's
// cache and feeds. Order: g_state.mutex before MediaState::mutex. Neither is held while
// waiting for the server thread.

#include <gst/app/gstappsrc.h>
#include <gst/base/gstbasesink.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/mediakit/h264_annexb.h"
#include "platform/mediakit/mk_mediakit.h"
#include "platform/mediakit/mk_test_control.h"

namespace {

using mediakit::NalUnit;

// A client whose pipeline holds this many bytes not yet sent skips to the next IDR picture.
constexpr guint64 kMaxFeedQueueBytes = 8u << 20;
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
const char* const kCallNames[kCallCount] = {
    "mk_env_init",         "mk_rtsp_server_start",   "mk_media_create",
    "mk_media_init_video", "mk_media_init_complete", "mk_media_input_h264",
    "mk_media_release",    "mk_stop_all_server",
};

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

// One connected client's pipeline input.
struct Feed {
  uint64_t id = 0;
  std::unique_ptr<GstAppSrc, GObjectUnref> appsrc;
  bool playing = false;         // the client's pipeline has reached PLAYING
  bool waiting_for_idr = true;  // skip units until an IDR picture
  bool behind = false;          // the skipping was caused by a full queue (counted as drops)
  bool has_base = false;
  uint64_t base_pts_ms = 0;     // pts_ms that maps to buffer time 0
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

  std::mutex mutex;  // guards everything below
  bool video_ready = false;
  bool live = false;  // init complete and not released
  bool released = false;
  int width = 0;
  int height = 0;
  float fps = 0.0f;
  int bit_rate = 0;
  std::vector<uint8_t> pending_prefix;  // parameter sets / SEI waiting for the next picture
  std::vector<uint8_t> sps;             // latest SPS NAL with start code
  std::vector<uint8_t> pps;             // latest PPS NAL with start code
  std::vector<CachedUnit> gop;          // latest IDR unit and the pictures after it
  size_t gop_bytes = 0;
  std::vector<std::unique_ptr<Feed>> feeds;
  uint64_t next_feed_id = 1;
  int64_t dropped_units = 0;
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
  std::mutex mutex;  // guards everything below
  bool gst_ready = false;
  int log_level = 2;
  int log_mask = 1;
  std::unique_ptr<ServerRuntime> server;
  std::map<std::string, std::shared_ptr<MediaState>> medias;  // by path, until released
  // Released media whose clients are still connected (they are receiving the end of stream).
  std::vector<std::shared_ptr<MediaState>> draining;
  uint64_t next_generation = 1;
  bool fail_server_start = false;
  bool fail_media_create = false;
  bool fail_init_video = false;
};

GlobalState g_state;
std::atomic<uint64_t> g_calls[kCallCount];
std::atomic<bool> g_gop_cache_enabled{true};
std::atomic<uint64_t> g_feed_queue_limit{kMaxFeedQueueBytes};

void CountCall(Call call) { g_calls[call].fetch_add(1, std::memory_order_relaxed); }

// Log levels as in mk_config: 0 trace ... 4 error. Written to stderr when the console bit is
// set and the level is at least the configured one.
void Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(int level, const char* format, ...) {
  int min_level;
  int mask;
  {
    // Log settings change only in mk_env_init; reading them unlocked would race with it.
    std::lock_guard<std::mutex> lock(g_state.mutex);
    min_level = g_state.log_level;
    mask = g_state.log_mask;
  }
  if ((mask & 1) == 0 || level < min_level) return;
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  static const char* const kNames[] = {"T", "D", "I", "W", "E"};
  fprintf(stderr, "[mediakit][%s] %s\n", kNames[std::clamp(level, 0, 4)], text);
}

// Same as Log, for callers already holding g_state.mutex.
void LogLocked(int level, const char* text) {
  if ((g_state.log_mask & 1) == 0 || level < g_state.log_level) return;
  static const char* const kNames[] = {"T", "D", "I", "W", "E"};
  fprintf(stderr, "[mediakit][%s] %s\n", kNames[std::clamp(level, 0, 4)], text);
}

void EnsureGstLocked() {
  if (!g_state.gst_ready) {
    gst_init(nullptr, nullptr);
    g_state.gst_ready = true;
  }
}

// Runs `fn` on the server thread and waits for it.
void InvokeAndWait(ServerRuntime* runtime, std::function<void()> fn) {
  struct Job {
    std::function<void()> fn;
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
  } job;
  job.fn = std::move(fn);
  g_main_context_invoke(
      runtime->context,
      [](gpointer data) -> gboolean {
        Job* job = static_cast<Job*>(data);
        job->fn();
        std::lock_guard<std::mutex> lock(job->mutex);
        job->done = true;
        job->done_cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      &job);
  std::unique_lock<std::mutex> lock(job.mutex);
  job.done_cv.wait(lock, [&job] { return job.done; });
}

// ---- closing sessions -----------------------------------------------------------------------

// Sessions to close: those whose media carries `generation`, or every session when 0.
struct CloseFilter {
  uint64_t generation = 0;
};

bool SessionMediaMatches(GstRTSPSessionMedia* session_media, const CloseFilter* filter) {
  if (filter->generation == 0) return true;
  GstRTSPMedia* media = gst_rtsp_session_media_get_media(session_media);
  if (media == nullptr) return false;
  auto tag = reinterpret_cast<uintptr_t>(g_object_get_data(G_OBJECT(media), kMediaGenerationKey));
  return tag == filter->generation;
}

GstRTSPFilterResult SessionMediaProbe(GstRTSPSession*, GstRTSPSessionMedia* session_media,
                                      gpointer data) {
  bool* match = static_cast<bool*>(static_cast<void**>(data)[1]);
  if (SessionMediaMatches(session_media, static_cast<const CloseFilter*>(
                                             static_cast<void**>(data)[0]))) {
    *match = true;
  }
  return GST_RTSP_FILTER_KEEP;
}

bool SessionMatches(GstRTSPSession* session, const CloseFilter* filter) {
  bool match = false;
  void* args[2] = {const_cast<CloseFilter*>(filter), &match};
  gst_rtsp_session_filter(session, SessionMediaProbe, args);
  return match;
}

GstRTSPFilterResult ClientSessionProbe(GstRTSPClient*, GstRTSPSession* session, gpointer data) {
  bool* match = static_cast<bool*>(static_cast<void**>(data)[1]);
  if (SessionMatches(session, static_cast<const CloseFilter*>(static_cast<void**>(data)[0]))) {
    *match = true;
  }
  return GST_RTSP_FILTER_KEEP;
}

GstRTSPFilterResult ClientFilter(GstRTSPServer*, GstRTSPClient* client, gpointer data) {
  const CloseFilter* filter = static_cast<const CloseFilter*>(data);
  if (filter->generation == 0) return GST_RTSP_FILTER_REMOVE;
  bool match = false;
  void* args[2] = {const_cast<CloseFilter*>(filter), &match};
  gst_rtsp_client_session_filter(client, ClientSessionProbe, args);
  return match ? GST_RTSP_FILTER_REMOVE : GST_RTSP_FILTER_KEEP;
}

GstRTSPFilterResult PoolFilter(GstRTSPSessionPool*, GstRTSPSession* session, gpointer data) {
  return SessionMatches(session, static_cast<const CloseFilter*>(data)) ? GST_RTSP_FILTER_REMOVE
                                                                        : GST_RTSP_FILTER_KEEP;
}

// On the server thread: closes client connections and sessions selected by `filter`.
void CloseSessions(GstRTSPServer* server, const CloseFilter& filter) {
  GList* none = gst_rtsp_server_client_filter(server, ClientFilter, const_cast<CloseFilter*>(&filter));
  g_list_free(none);
  GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(server);
  if (pool != nullptr) {
    none = gst_rtsp_session_pool_filter(pool, PoolFilter, const_cast<CloseFilter*>(&filter));
    g_list_free(none);
    g_object_unref(pool);
  }
}

// ---- feeds ----------------------------------------------------------------------------------

// Buffer time of `pts_ms` for `feed`: milliseconds since the feed's first unit, kept strictly
// increasing when the pusher's clock steps back.
GstClockTime FeedTime(Feed* feed, uint64_t pts_ms) {
  if (!feed->has_base) {
    feed->has_base = true;
    feed->base_pts_ms = pts_ms;
  }
  GstClockTime time = pts_ms >= feed->base_pts_ms
                          ? (pts_ms - feed->base_pts_ms) * GST_MSECOND
                          : 0;
  if (GST_CLOCK_TIME_IS_VALID(feed->last_time) && time <= feed->last_time) {
    time = feed->last_time + GST_MSECOND;
    feed->base_pts_ms = pts_ms - std::min<uint64_t>(pts_ms, time / GST_MSECOND);
  }
  feed->last_time = time;
  return time;
}

// Hands one access unit to one client; never blocks. Needs MediaState::mutex.
void OfferToFeed(MediaState* state, Feed* feed, GstBuffer* unit, uint64_t pts_ms, bool idr) {
  if (feed->waiting_for_idr && !idr) {
    if (feed->behind) ++state->dropped_units;
    return;
  }
  if (gst_app_src_get_current_level_bytes(feed->appsrc.get()) >
      g_feed_queue_limit.load(std::memory_order_relaxed)) {
    feed->waiting_for_idr = true;
    feed->behind = true;
    ++state->dropped_units;
    return;
  }
  feed->waiting_for_idr = false;
  feed->behind = false;
  GstBuffer* copy = gst_buffer_copy(unit);  // shares the memory, own timestamps
  GST_BUFFER_PTS(copy) = FeedTime(feed, pts_ms);
  GST_BUFFER_DTS(copy) = GST_BUFFER_PTS(copy);
  gst_app_src_push_buffer(feed->appsrc.get(), copy);  // takes the copy
}

struct FeedRef {
  std::weak_ptr<MediaState> state;
  uint64_t id = 0;
};

void RemoveFeed(const FeedRef* ref) {
  std::shared_ptr<MediaState> state = ref->state.lock();
  if (!state) return;
  std::lock_guard<std::mutex> lock(state->mutex);
  auto& feeds = state->feeds;
  feeds.erase(std::remove_if(feeds.begin(), feeds.end(),
                             [ref](const std::unique_ptr<Feed>& f) { return f->id == ref->id; }),
              feeds.end());
}

void OnMediaUnprepared(GstRTSPMedia*, gpointer data) { RemoveFeed(static_cast<FeedRef*>(data)); }

void OnMediaFinalized(gpointer data, GObject*) {
  FeedRef* ref = static_cast<FeedRef*>(data);
  RemoveFeed(ref);
  delete ref;
}

// The server's network sinks would otherwise hold every packet until its timestamp comes due on
// the pipeline clock; a media server forwards units as they are pushed, so that cached pictures
// go out at once and live pictures leave with the pusher's own timing.
void UnsyncSink(GstElement* element) {
  if (GST_IS_BASE_SINK(element)) g_object_set(element, "sync", FALSE, nullptr);
}

void OnDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer) { UnsyncSink(element); }

// Sinks are set up in stages (joining the pipeline, preparing, choosing the transport, playing),
// and the server sets their sync property again on the way; it is undone after each stage.
void OnMediaPrepared(GstRTSPMedia* media, gpointer) {
  std::unique_ptr<GstElement, GObjectUnref> bin(gst_rtsp_media_get_element(media));
  GstObject* pipeline = bin ? gst_element_get_parent(bin.get()) : nullptr;
  if (pipeline == nullptr) return;
  GstIterator* sinks = gst_bin_iterate_sinks(GST_BIN(pipeline));
  gst_iterator_foreach(
      sinks, [](const GValue* item, gpointer) { UnsyncSink(GST_ELEMENT(g_value_get_object(item))); },
      nullptr);
  gst_iterator_free(sinks);
  gst_object_unref(pipeline);
}

void OnMediaNewState(GstRTSPMedia* media, gint new_state, gpointer data) {
  if (new_state != GST_STATE_PLAYING) return;
  OnMediaPrepared(media, nullptr);
  const FeedRef* ref = static_cast<FeedRef*>(data);
  std::shared_ptr<MediaState> state = ref->state.lock();
  if (!state) return;
  std::lock_guard<std::mutex> lock(state->mutex);
  for (auto& feed : state->feeds) {
    if (feed->id == ref->id) feed->playing = true;
  }
}

// Called by the RTSP server (a client thread) for each new client pipeline.
void OnMediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data) {
  std::shared_ptr<MediaState> state = static_cast<std::weak_ptr<MediaState>*>(data)->lock();
  if (!state) return;
  std::unique_ptr<GstElement, GObjectUnref> bin(gst_rtsp_media_get_element(media));
  if (!bin) return;
  GstElement* source = gst_bin_get_by_name(GST_BIN(bin.get()), "src");
  if (source == nullptr) return;
  auto feed = std::make_unique<Feed>();
  feed->appsrc.reset(GST_APP_SRC(source));
  if (GstObject* pipeline = gst_element_get_parent(bin.get())) {
    g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(OnDeepElementAdded), nullptr);
    gst_object_unref(pipeline);
  }
  g_signal_connect(media, "prepared", G_CALLBACK(OnMediaPrepared), nullptr);
  g_object_set_data(G_OBJECT(media), kMediaGenerationKey,
                    reinterpret_cast<gpointer>(static_cast<uintptr_t>(state->generation)));

  std::lock_guard<std::mutex> lock(state->mutex);
  GstCaps* caps = nullptr;
  if (state->fps > 0.0f) {
    gint num = 0;
    gint den = 1;
    gst_util_double_to_fraction(state->fps, &num, &den);
    caps = gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream",
                               "alignment", G_TYPE_STRING, "au", "width", G_TYPE_INT,
                               state->width, "height", G_TYPE_INT, state->height, "framerate",
                               GST_TYPE_FRACTION, num, den, nullptr);
  } else {
    caps = gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream",
                               "alignment", G_TYPE_STRING, "au", "width", G_TYPE_INT,
                               state->width, "height", G_TYPE_INT, state->height, nullptr);
  }
  g_object_set(source, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp",
               FALSE, "block", FALSE, "max-bytes", kMaxFeedQueueBytes * 2, "stream-type",
               GST_APP_STREAM_TYPE_STREAM, nullptr);
  gst_caps_unref(caps);

  feed->id = state->next_feed_id++;
  if (state->released) {
    gst_app_src_end_of_stream(feed->appsrc.get());
  } else if (g_gop_cache_enabled.load() && !state->gop.empty()) {
    for (const CachedUnit& unit : state->gop) {
      OfferToFeed(state.get(), feed.get(), unit.buffer.get(), unit.pts_ms, unit.idr);
    }
  }
  auto delete_ref = [](gpointer data, GClosure*) { delete static_cast<FeedRef*>(data); };
  g_signal_connect_data(media, "unprepared", G_CALLBACK(OnMediaUnprepared),
                        new FeedRef{state, feed->id}, delete_ref, GConnectFlags(0));
  g_signal_connect_data(media, "new-state", G_CALLBACK(OnMediaNewState),
                        new FeedRef{state, feed->id}, delete_ref, GConnectFlags(0));
  g_object_weak_ref(G_OBJECT(media), OnMediaFinalized, new FeedRef{state, feed->id});
  state->feeds.push_back(std::move(feed));
}

std::unique_ptr<GstRTSPMediaFactory, GObjectUnref> MakeFactory(
    const std::shared_ptr<MediaState>& state) {
  std::unique_ptr<GstRTSPMediaFactory, GObjectUnref> factory(gst_rtsp_media_factory_new());
  // One pipeline per client (not shared): each client gets the cached pictures and its own
  // queue. Every IDR unit already carries SPS/PPS (see mk_media_input_h264), so the payloader
  // must not add its own copies.
  gst_rtsp_media_factory_set_launch(
      factory.get(),
      "( appsrc name=src ! rtph264pay name=pay0 pt=96 config-interval=0 )");
  gst_rtsp_media_factory_set_shared(factory.get(), FALSE);
  g_signal_connect_data(
      factory.get(), "media-configure", G_CALLBACK(OnMediaConfigure),
      new std::weak_ptr<MediaState>(state),
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<MediaState>*>(data); },
      GConnectFlags(0));
  return factory;
}

void MountLocked(ServerRuntime* runtime, MediaState* state) {
  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(runtime->server);
  g_object_ref(state->factory.get());  // the mount points take one reference
  gst_rtsp_mount_points_add_factory(mounts, state->path.c_str(), state->factory.get());
  g_object_unref(mounts);
}

void UnmountLocked(ServerRuntime* runtime, MediaState* state) {
  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(runtime->server);
  gst_rtsp_mount_points_remove_factory(mounts, state->path.c_str());
  g_object_unref(mounts);
}

void DestroyRuntime(std::unique_ptr<ServerRuntime> runtime) {
  if (runtime->thread.joinable()) {
    InvokeAndWait(runtime.get(), [server = runtime->server, source = runtime->source] {
      CloseSessions(server, CloseFilter{});
      g_source_destroy(source);  // closes the listening socket
    });
    g_main_loop_quit(runtime->loop);
    runtime->thread.join();
  } else if (runtime->source != nullptr) {
    g_source_destroy(runtime->source);
  }
  if (runtime->source != nullptr) g_source_unref(runtime->source);
  if (runtime->server != nullptr) g_object_unref(runtime->server);
  if (runtime->loop != nullptr) g_main_loop_unref(runtime->loop);
  if (runtime->context != nullptr) g_main_context_unref(runtime->context);
}

// Forgets released media whose clients have all left. Needs g_state.mutex.
void PurgeDrainedLocked() {
  auto& draining = g_state.draining;
  draining.erase(std::remove_if(draining.begin(), draining.end(),
                                [](const std::shared_ptr<MediaState>& state) {
                                  std::lock_guard<std::mutex> lock(state->mutex);
                                  return state->feeds.empty();
                                }),
                 draining.end());
}

bool ValidName(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  for (const char* p = name; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c <= ' ' || c == '/' || c == '?' || c == '#' || c == '%' || c >= 0x7f) return false;
  }
  return true;
}

std::shared_ptr<MediaState> FindLiveMedia(const char* app, const char* stream) {
  if (app == nullptr || stream == nullptr) return nullptr;
  std::string path = std::string("/") + app + "/" + stream;
  std::lock_guard<std::mutex> lock(g_state.mutex);
  auto it = g_state.medias.find(path);
  return it == g_state.medias.end() ? nullptr : it->second;
}

}  // namespace

struct mk_media_t {
  std::shared_ptr<MediaState> state;
};

// ---- the C interface ----------------------------------------------------------------------

extern "C" {

void mk_env_init(const mk_config* config) {
  CountCall(kCallEnvInit);
  std::lock_guard<std::mutex> lock(g_state.mutex);
  EnsureGstLocked();
  if (config != nullptr) {
    g_state.log_level = config->log_level;
    g_state.log_mask = config->log_mask;
  }
}

uint16_t mk_rtsp_server_start(uint16_t port, int ssl) {
  CountCall(kCallServerStart);
  std::lock_guard<std::mutex> lock(g_state.mutex);
  EnsureGstLocked();
  if (g_state.fail_server_start) {
    g_state.fail_server_start = false;
    LogLocked(4, "RTSP server start failed (injected fault)");
    return 0;
  }
  if (ssl != 0) {
    LogLocked(4, "RTSP over TLS is not supported");
    return 0;
  }
  if (g_state.server) {
    LogLocked(4, "an RTSP server is already running");
    return 0;
  }

  auto runtime = std::make_unique<ServerRuntime>();
  runtime->context = g_main_context_new();
  runtime->server = gst_rtsp_server_new();
  gst_rtsp_server_set_address(runtime->server, "0.0.0.0");  // all interfaces, like a camera
  gst_rtsp_server_set_service(runtime->server, std::to_string(port).c_str());
  GstRTSPThreadPool* pool = gst_rtsp_server_get_thread_pool(runtime->server);
  gst_rtsp_thread_pool_set_max_threads(pool, kMaxClientThreads);
  g_object_unref(pool);

  GError* error = nullptr;
  runtime->source = gst_rtsp_server_create_source(runtime->server, nullptr, &error);
  if (runtime->source == nullptr) {
    char text[400];
    snprintf(text, sizeof(text), "RTSP server cannot listen on port %u: %s",
             static_cast<unsigned>(port), error != nullptr ? error->message : "unknown error");
    LogLocked(4, text);
    if (error != nullptr) g_error_free(error);
    DestroyRuntime(std::move(runtime));
    return 0;
  }
  int bound = gst_rtsp_server_get_bound_port(runtime->server);
  if (bound <= 0 || bound > 65535) {
    LogLocked(4, "RTSP server has no bound port");
    DestroyRuntime(std::move(runtime));
    return 0;
  }
  runtime->port = static_cast<uint16_t>(bound);
  g_source_attach(runtime->source, runtime->context);
  for (auto& entry : g_state.medias) {
    std::lock_guard<std::mutex> media_lock(entry.second->mutex);
    if (entry.second->live) MountLocked(runtime.get(), entry.second.get());
  }
  runtime->loop = g_main_loop_new(runtime->context, FALSE);
  runtime->thread = std::thread([context = runtime->context, loop = runtime->loop] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  });
  char text[100];
  snprintf(text, sizeof(text), "RTSP server listening on port %d", bound);
  LogLocked(2, text);
  g_state.server = std::move(runtime);
  return static_cast<uint16_t>(bound);
}

mk_media mk_media_create(const char* vhost, const char* app, const char* stream, float duration,
                         int hls_enabled, int mp4_enabled) {
  (void)vhost;
  (void)duration;
  (void)hls_enabled;
  (void)mp4_enabled;
  CountCall(kCallMediaCreate);
  std::lock_guard<std::mutex> lock(g_state.mutex);
  EnsureGstLocked();
  if (g_state.fail_media_create) {
    g_state.fail_media_create = false;
    LogLocked(4, "media creation failed (injected fault)");
    return nullptr;
  }
  if (!ValidName(app) || !ValidName(stream)) {
    LogLocked(4, "media creation failed: empty or malformed app or stream name");
    return nullptr;
  }
  std::string path = std::string("/") + app + "/" + stream;
  if (g_state.medias.count(path) != 0) {
    std::string text = "media creation failed: " + path + " is already published";
    LogLocked(4, text.c_str());
    return nullptr;
  }
  auto state = std::make_shared<MediaState>();
  state->app = app;
  state->stream = stream;
  state->path = path;
  state->generation = g_state.next_generation++;
  state->factory = MakeFactory(state);
  g_state.medias[path] = state;
  return new mk_media_t{std::move(state)};
}

int mk_media_init_video(mk_media ctx, int codec_id, int width, int height, float fps,
                        int bit_rate) {
  CountCall(kCallInitVideo);
  {
    std::lock_guard<std::mutex> lock(g_state.mutex);
    if (g_state.fail_init_video) {
      g_state.fail_init_video = false;
      LogLocked(4, "video track description failed (injected fault)");
      return 0;
    }
  }
  if (ctx == nullptr || codec_id != MK_CODEC_H264 || width < 1 || height < 1) {
    Log(4, "video track description rejected: codec %d size %dx%d", codec_id, width, height);
    return 0;
  }
  std::lock_guard<std::mutex> lock(ctx->state->mutex);
  if (ctx->state->live) return 0;  // the track is fixed once the media is served
  ctx->state->width = width;
  ctx->state->height = height;
  ctx->state->fps = fps;
  ctx->state->bit_rate = bit_rate;
  ctx->state->video_ready = true;
  return 1;
}

void mk_media_init_complete(mk_media ctx) {
  CountCall(kCallInitComplete);
  if (ctx == nullptr) return;
  std::lock_guard<std::mutex> lock(g_state.mutex);
  std::lock_guard<std::mutex> media_lock(ctx->state->mutex);
  if (!ctx->state->video_ready || ctx->state->live || ctx->state->released) return;
  ctx->state->live = true;
  if (g_state.server) MountLocked(g_state.server.get(), ctx->state.get());
}

int mk_media_input_h264(mk_media ctx, const void* data, int len, uint64_t dts, uint64_t pts) {
  (void)dts;  // pictures are in decoding order without reordering; pts drives the clients
  CountCall(kCallInputH264);
  if (ctx == nullptr || data == nullptr || len <= 0) return 0;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  std::vector<NalUnit> nals = mediakit::FindNalUnits(bytes, static_cast<size_t>(len));
  if (nals.empty()) return 0;

  MediaState* state = ctx->state.get();
  std::lock_guard<std::mutex> lock(state->mutex);
  if (!state->live) return 0;

  static const uint8_t kStartCode[4] = {0, 0, 0, 1};
  bool has_picture = false;
  bool idr = false;
  bool has_sps = false;
  bool has_pps = false;
  for (const NalUnit& nal : nals) {
    if (mediakit::IsVcl(nal.type)) has_picture = true;
    if (nal.type == mediakit::kNalIdr) idr = true;
    std::vector<uint8_t>* parameter_set = nullptr;
    if (nal.type == mediakit::kNalSps) {
      parameter_set = &state->sps;
      has_sps = true;
    } else if (nal.type == mediakit::kNalPps) {
      parameter_set = &state->pps;
      has_pps = true;
    }
    if (parameter_set != nullptr) {
      parameter_set->assign(kStartCode, kStartCode + 4);
      parameter_set->insert(parameter_set->end(), bytes + nal.offset,
                            bytes + nal.offset + nal.size);
    }
  }
  if (!has_picture) {
    // Parameter sets or SEI alone (an encoder's stream header): sent with the next picture.
    state->pending_prefix.insert(state->pending_prefix.end(), bytes, bytes + len);
    if (state->pending_prefix.size() > (1u << 20)) state->pending_prefix.clear();
    return 1;
  }

  // One access unit: pending header, then (for an IDR picture without its own) the latest
  // parameter sets, then the unit itself, so that every IDR unit can be decoded on its own.
  bool prefix_has_sps = false;
  bool prefix_has_pps = false;
  for (const NalUnit& nal : mediakit::FindNalUnits(state->pending_prefix.data(),
                                                    state->pending_prefix.size())) {
    prefix_has_sps |= nal.type == mediakit::kNalSps;
    prefix_has_pps |= nal.type == mediakit::kNalPps;
  }
  size_t total = state->pending_prefix.size() + static_cast<size_t>(len);
  bool add_sps = idr && !has_sps && !prefix_has_sps && !state->sps.empty();
  bool add_pps = idr && !has_pps && !prefix_has_pps && !state->pps.empty();
  if (add_sps) total += state->sps.size();
  if (add_pps) total += state->pps.size();
  BufferPtr unit(gst_buffer_new_allocate(nullptr, total, nullptr));
  GstMapInfo map;
  gst_buffer_map(unit.get(), &map, GST_MAP_WRITE);
  uint8_t* out = map.data;
  if (add_sps) out = std::copy(state->sps.begin(), state->sps.end(), out);
  if (add_pps) out = std::copy(state->pps.begin(), state->pps.end(), out);
  out = std::copy(state->pending_prefix.begin(), state->pending_prefix.end(), out);
  std::memcpy(out, bytes, static_cast<size_t>(len));
  gst_buffer_unmap(unit.get(), &map);
  state->pending_prefix.clear();

  // Keep the latest IDR-led group of pictures for clients that join later.
  if (g_gop_cache_enabled.load(std::memory_order_relaxed)) {
    if (idr) {
      state->gop.clear();
      state->gop_bytes = 0;
    }
    if (!state->gop.empty() || idr) {
      if (state->gop.size() >= kMaxGopUnits || state->gop_bytes + total > kMaxGopBytes) {
        state->gop.clear();  // too long to replay: new clients wait for the next IDR
        state->gop_bytes = 0;
      } else {
        state->gop.push_back(CachedUnit{BufferPtr(gst_buffer_ref(unit.get())), pts, idr});
        state->gop_bytes += total;
      }
    }
  } else if (!state->gop.empty()) {
    state->gop.clear();
    state->gop_bytes = 0;
  }

  for (auto& feed : state->feeds) OfferToFeed(state, feed.get(), unit.get(), pts, idr);
  return 1;
}

void mk_media_release(mk_media ctx) {
  CountCall(kCallMediaRelease);
  if (ctx == nullptr) return;
  std::shared_ptr<MediaState> state = std::move(ctx->state);
  delete ctx;

  std::unique_lock<std::mutex> lock(g_state.mutex);
  auto it = g_state.medias.find(state->path);
  if (it != g_state.medias.end() && it->second == state) g_state.medias.erase(it);
  bool was_live;
  {
    std::lock_guard<std::mutex> media_lock(state->mutex);
    was_live = state->live;
    state->live = false;
    state->released = true;
    state->gop.clear();
    state->pending_prefix.clear();
    if (!g_state.server || !was_live) {
      for (auto& feed : state->feeds) gst_app_src_end_of_stream(feed->appsrc.get());
      return;
    }
  }
  PurgeDrainedLocked();
  g_state.draining.push_back(state);
  ServerRuntime* runtime = g_state.server.get();
  UnmountLocked(runtime, state.get());

  // End of stream goes out a moment after the last picture: a client that receives over UDP
  // ends at the RTCP BYE that follows it and would drop the pictures still in its reordering
  // buffer. Later the server closes what is left of the sessions (unless it is stopped first,
  // which closes everything).
  struct ReleaseJob {
    GstRTSPServer* server;
    std::shared_ptr<MediaState> state;
    guint ticks;
  };
  GSource* timer = g_timeout_source_new(kReleaseTickMs);
  g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        auto* job = static_cast<ReleaseJob*>(data);
        ++job->ticks;
        if (job->ticks == kEosDelayMs / kReleaseTickMs) {
          std::lock_guard<std::mutex> lock(job->state->mutex);
          for (auto& feed : job->state->feeds) gst_app_src_end_of_stream(feed->appsrc.get());
        }
        if (job->ticks < (kEosDelayMs + kReleaseGraceMs) / kReleaseTickMs) {
          return G_SOURCE_CONTINUE;
        }
        CloseSessions(job->server, CloseFilter{job->state->generation});
        return G_SOURCE_REMOVE;
      },
      new ReleaseJob{static_cast<GstRTSPServer*>(g_object_ref(runtime->server)), state, 0},
      [](gpointer data) {
        auto* job = static_cast<ReleaseJob*>(data);
        g_object_unref(job->server);
        delete job;
      });
  g_source_attach(timer, runtime->context);
  g_source_unref(timer);
}

void mk_stop_all_server(void) {
  CountCall(kCallStopAllServer);
  // Clients of released media get a moment to take their end of stream and leave.
  auto deadline = std::chrono::steady_clock::now() + kStopDrainTime;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(g_state.mutex);
      PurgeDrainedLocked();
      if (g_state.draining.empty() || !g_state.server) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::unique_ptr<ServerRuntime> runtime;
  {
    std::lock_guard<std::mutex> lock(g_state.mutex);
    g_state.draining.clear();  // the server closes what is left
    runtime = std::move(g_state.server);
    if (!runtime) return;
    for (auto& entry : g_state.medias) {
      std::lock_guard<std::mutex> media_lock(entry.second->mutex);
      if (entry.second->live) UnmountLocked(runtime.get(), entry.second.get());
    }
  }
  DestroyRuntime(std::move(runtime));
  Log(2, "RTSP server stopped");
}

// ---- test control ---------------------------------------------------------------------------

void mk_test_fail_next_server_start(void) {
  std::lock_guard<std::mutex> lock(g_state.mutex);
  g_state.fail_server_start = true;
}

void mk_test_fail_next_media_create(void) {
  std::lock_guard<std::mutex> lock(g_state.mutex);
  g_state.fail_media_create = true;
}

void mk_test_fail_next_init_video(void) {
  std::lock_guard<std::mutex> lock(g_state.mutex);
  g_state.fail_init_video = true;
}

void mk_test_reset(void) {
  {
    std::lock_guard<std::mutex> lock(g_state.mutex);
    g_state.fail_server_start = false;
    g_state.fail_media_create = false;
    g_state.fail_init_video = false;
  }
  for (auto& count : g_calls) count.store(0);
  g_gop_cache_enabled.store(true);
  g_feed_queue_limit.store(kMaxFeedQueueBytes);
}

uint64_t mk_test_call_count(const char* function) {
  if (function == nullptr) return 0;
  for (int i = 0; i < kCallCount; ++i) {
    if (std::strcmp(function, kCallNames[i]) == 0) return g_calls[i].load();
  }
  return 0;
}

uint16_t mk_test_server_port(void) {
  std::lock_guard<std::mutex> lock(g_state.mutex);
  return g_state.server ? g_state.server->port : 0;
}

int mk_test_media_count(void) {
  std::lock_guard<std::mutex> lock(g_state.mutex);
  return static_cast<int>(g_state.medias.size());
}

int mk_test_client_count(const char* app, const char* stream) {
  std::shared_ptr<MediaState> state = FindLiveMedia(app, stream);
  if (!state) return -1;
  std::lock_guard<std::mutex> lock(state->mutex);
  return static_cast<int>(std::count_if(state->feeds.begin(), state->feeds.end(),
                                        [](const std::unique_ptr<Feed>& f) { return f->playing; }));
}

int64_t mk_test_dropped_units(const char* app, const char* stream) {
  std::shared_ptr<MediaState> state = FindLiveMedia(app, stream);
  if (!state) return -1;
  std::lock_guard<std::mutex> lock(state->mutex);
  return state->dropped_units;
}

void mk_test_set_gop_cache(int enabled) { g_gop_cache_enabled.store(enabled != 0); }

void mk_test_set_client_queue_limit(uint64_t bytes) {
  g_feed_queue_limit.store(bytes == 0 ? kMaxFeedQueueBytes : bytes);
}

}  // extern "C"
