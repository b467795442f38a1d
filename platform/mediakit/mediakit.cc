// The media server's C interface (mk_mediakit.h) on GStreamer's RTSP server: the process-wide
// records, the media handles and their access-unit path. The RTSP server and its thread are in
// server_runtime.cc, the per-client pipelines in media_feeds.cc; mediakit_internal.h says how
// they share state and in which order the locks are taken.

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/annexb/annexb.h"
#include "platform/mediakit/mediakit_internal.h"
#include <mk_mediakit.h>

namespace mediakit {

const char* const kCallNames[kCallCount] = {
    "mk_env_init",         "mk_rtsp_server_start",   "mk_media_create",
    "mk_media_init_video", "mk_media_init_complete", "mk_media_input_h264",
    "mk_media_release",    "mk_stop_all_server",
};

GlobalState g_state;
std::atomic<uint64_t> g_calls[kCallCount];
std::atomic<bool> g_gop_cache_enabled{true};
std::atomic<int> g_fail_input_h264{0};
std::atomic<uint64_t> g_feed_queue_limit{kMaxFeedQueueBytes};

void CountCall(Call call) { g_calls[call].fetch_add(1, std::memory_order_relaxed); }

namespace {

// Warnings and errors to stderr, the rest to stdout, like the program's own log.
void WriteLogLine(int level, const char* text) {
  static const char* const kNames[] = {"T", "D", "I", "W", "E"};
  fprintf(level >= 3 ? stderr : stdout, "[mediakit][%s] %s\n", kNames[std::clamp(level, 0, 4)],
          text);
}

}  // namespace

void Log(int level, const char* format, ...) {
  int min_level;
  int mask;
  {
    // Log settings change only in mk_env_init; reading them unlocked would race with it.
    velkor::MutexLock lock(g_state.mutex);
    min_level = g_state.log_level;
    mask = g_state.log_mask;
  }
  if ((mask & 1) == 0 || level < min_level) return;
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  WriteLogLine(level, text);
}

void LogLocked(int level, const char* text) {
  if ((g_state.log_mask & 1) == 0 || level < g_state.log_level) return;
  WriteLogLine(level, text);
}

void EnsureGstLocked() {
  if (!g_state.gst_ready) {
    gst_init(nullptr, nullptr);
    g_state.gst_ready = true;
  }
}

void PurgeDrainedLocked() {
  auto& draining = g_state.draining;
  draining.erase(std::remove_if(draining.begin(), draining.end(),
                                [](const std::shared_ptr<MediaState>& state) {
                                  velkor::MutexLock lock(state->mutex);
                                  return state->feeds.empty();
                                }),
                 draining.end());
}

namespace {

bool ValidName(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  for (const char* p = name; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c <= ' ' || c == '/' || c == '?' || c == '#' || c == '%' || c >= 0x7f) return false;
  }
  return true;
}

// "listen_ip" of section [general] of the configuration (text or file), or all interfaces.
std::string ListenIp(const mk_config* config) {
  std::string text;
  if (config->ini != nullptr && config->ini_is_path != 0) {
    gchar* contents = nullptr;
    if (g_file_get_contents(config->ini, &contents, nullptr, nullptr)) text = contents;
    g_free(contents);
  } else if (config->ini != nullptr) {
    text = config->ini;
  }
  std::string ip = "0.0.0.0";
  GKeyFile* keys = g_key_file_new();
  if (!text.empty() &&
      g_key_file_load_from_data(keys, text.c_str(), text.size(), G_KEY_FILE_NONE, nullptr)) {
    if (gchar* value = g_key_file_get_string(keys, "general", "listen_ip", nullptr)) {
      if (value[0] != '\0') ip = value;
      g_free(value);
    }
  }
  g_key_file_free(keys);
  return ip;
}

}  // namespace

std::shared_ptr<MediaState> FindLiveMedia(const char* app, const char* stream) {
  if (app == nullptr || stream == nullptr) return nullptr;
  std::string path = std::string("/") + app + "/" + stream;
  velkor::MutexLock lock(g_state.mutex);
  auto it = g_state.medias.find(path);
  return it == g_state.medias.end() ? nullptr : it->second;
}

}  // namespace mediakit

using namespace mediakit;
using annexb::NalUnit;

struct mk_media_t {
  std::shared_ptr<MediaState> state;
};

// ---- the C interface ----------------------------------------------------------------------

extern "C" {

void mk_env_init(const mk_config* config) {
  CountCall(kCallEnvInit);
  velkor::MutexLock lock(g_state.mutex);
  EnsureGstLocked();
  if (config != nullptr) {
    g_state.log_level = config->log_level;
    g_state.log_mask = config->log_mask;
    g_state.listen_ip = ListenIp(config);
  }
}

uint16_t mk_rtsp_server_start(uint16_t port, int ssl) {
  CountCall(kCallServerStart);
  velkor::MutexLock lock(g_state.mutex);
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

  std::string error;
  std::unique_ptr<ServerRuntime> runtime = StartRuntime(g_state.listen_ip, port, &error);
  if (!runtime) {
    LogLocked(4, ("RTSP server " + error).c_str());
    return 0;
  }
  for (auto& entry : g_state.medias) {
    velkor::MutexLock media_lock(entry.second->mutex);
    if (entry.second->live) MountLocked(runtime.get(), entry.second.get());
  }
  const int bound = runtime->port;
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
  velkor::MutexLock lock(g_state.mutex);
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
    velkor::MutexLock lock(g_state.mutex);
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
  velkor::MutexLock lock(ctx->state->mutex);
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
  velkor::MutexLock lock(g_state.mutex);
  velkor::MutexLock media_lock(ctx->state->mutex);
  if (!ctx->state->video_ready || ctx->state->live || ctx->state->released) return;
  ctx->state->live = true;
  if (g_state.server) MountLocked(g_state.server.get(), ctx->state.get());
}

int mk_media_input_h264(mk_media ctx, const void* data, int len, uint64_t dts, uint64_t pts) {
  (void)dts;  // pictures are in decoding order without reordering; pts drives the clients
  CountCall(kCallInputH264);
  if (ctx == nullptr || data == nullptr || len <= 0) return 0;
  for (int left = g_fail_input_h264.load(); left > 0;) {
    if (g_fail_input_h264.compare_exchange_weak(left, left - 1)) return 0;  // injected fault
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  std::vector<NalUnit> nals = annexb::FindNalUnits(bytes, static_cast<size_t>(len));
  if (nals.empty()) return 0;

  MediaState* state = ctx->state.get();
  velkor::MutexLock lock(state->mutex);
  if (!state->live) return 0;

  static const uint8_t kStartCode[4] = {0, 0, 0, 1};
  bool has_picture = false;
  bool idr = false;
  bool has_sps = false;
  bool has_pps = false;
  for (const NalUnit& nal : nals) {
    if (annexb::IsVcl(nal.type)) has_picture = true;
    if (nal.type == annexb::kNalIdr) idr = true;
    std::vector<uint8_t>* parameter_set = nullptr;
    if (nal.type == annexb::kNalSps) {
      parameter_set = &state->sps;
      has_sps = true;
    } else if (nal.type == annexb::kNalPps) {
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
  for (const NalUnit& nal :
       annexb::FindNalUnits(state->pending_prefix.data(), state->pending_prefix.size())) {
    prefix_has_sps |= nal.type == annexb::kNalSps;
    prefix_has_pps |= nal.type == annexb::kNalPps;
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
  std::vector<std::string> lines;
  lines.swap(state->pending_log);
  lock.Unlock();
  FlushPendingLog(&lines);
  return 1;
}

int mk_media_total_reader_count(mk_media ctx) {
  if (ctx == nullptr) return 0;
  MediaState* state = ctx->state.get();
  velkor::MutexLock lock(state->mutex);
  return state->live ? static_cast<int>(state->feeds.size()) : 0;
}

void mk_media_release(mk_media ctx) {
  CountCall(kCallMediaRelease);
  if (ctx == nullptr) return;
  std::shared_ptr<MediaState> state = std::move(ctx->state);
  delete ctx;

  velkor::MutexLock lock(g_state.mutex);
  auto it = g_state.medias.find(state->path);
  if (it != g_state.medias.end() && it->second == state) g_state.medias.erase(it);
  bool was_live;
  {
    velkor::MutexLock media_lock(state->mutex);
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

  ScheduleReleased(runtime, std::move(state));
}

void mk_stop_all_server(void) {
  CountCall(kCallStopAllServer);
  // Clients of released media get a moment to take their end of stream and leave.
  auto deadline = std::chrono::steady_clock::now() + kStopDrainTime;
  for (;;) {
    {
      velkor::MutexLock lock(g_state.mutex);
      PurgeDrainedLocked();
      if (g_state.draining.empty() || !g_state.server) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::unique_ptr<ServerRuntime> runtime;
  {
    velkor::MutexLock lock(g_state.mutex);
    g_state.draining.clear();  // the server closes what is left
    runtime = std::move(g_state.server);
    if (!runtime) return;
    for (auto& entry : g_state.medias) {
      velkor::MutexLock media_lock(entry.second->mutex);
      if (entry.second->live) UnmountLocked(runtime.get(), entry.second.get());
    }
  }
  DestroyRuntime(std::move(runtime));
  Log(2, "RTSP server stopped");
}

}  // extern "C"

// ---- sanitizer settings ------------------------------------------------------------------------
// Every program that links this stand-in runs GLib and GStreamer, which are not built with the
// sanitizers; these hooks (called by the sanitizer runtimes at start-up, never by an ordinary
// build) keep their known false reports out of sanitizer runs.
// ThreadSanitizer: GLib's mutexes and atomics are futex-based and invisible to TSan, so reports
// between two GLib/GStreamer threads are false positives; the stand-in's own shared state is
// guarded by std::mutex, which TSan sees.
// LeakSanitizer: GLib allocates its quark table from a library constructor at load time and
// never frees it. Uninstrumented GLib has no frame pointers, so full unwinding is needed to see
// where an allocation came from (and so to match only that one).

extern "C" __attribute__((used)) const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so\n"
         "called_from_lib:libgobject-2.0.so\n"
         "called_from_lib:libgio-2.0.so\n"
         "called_from_lib:libgstreamer-1.0.so\n"
         "called_from_lib:libgstbase-1.0.so\n"
         "called_from_lib:libgstapp-1.0.so\n"
         "called_from_lib:libgstrtp-1.0.so\n"
         "called_from_lib:libgstrtsp-1.0.so\n"
         "called_from_lib:libgstrtspserver-1.0.so\n"
         "called_from_lib:libgstnet-1.0.so\n"
         "called_from_lib:libgstrtpmanager.so\n"
         "called_from_lib:libgstrtp.so\n"
         "called_from_lib:libgstudp.so\n"
         "called_from_lib:libgstcoreelements.so\n"
         "called_from_lib:libgstapp.so\n"
         "race:libglib-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "race:libgio-2.0.so\n"
         "race:libgstreamer-1.0.so\n"
         "race:libgstbase-1.0.so\n"
         "race:libgstrtspserver-1.0.so\n"
         "race:libgstrtpmanager.so\n"
         "race:libgstrtp.so\n"
         "race:libgstudp.so\n"
         "race:libgstapp.so\n"
         "thread:libglib-2.0.so\n";
}

extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  return "leak:_dl_init\n";
}

extern "C" __attribute__((used)) const char* __lsan_default_options() {
  return "fast_unwind_on_malloc=0";
}
