// The RTSP server of the media-server stand-in: a GstRTSPServer listening on the configured
// address (all interfaces by default), asking the event hooks who may watch (rtsp_auth.cc),
// its listening source attached to a GMainContext that a thread of ours runs. Client
// connections are served by the server's own worker threads (at most kMaxClientThreads), so a
// client waiting in DESCRIBE never stalls the others.

#include <condition_variable>
#include <utility>

#include "platform/mediakit/mediakit_internal.h"

namespace mediakit {
namespace {

// Runs `fn` on the server thread and waits for it.
void InvokeAndWait(ServerRuntime* runtime, std::function<void()> fn) {
  struct Job {
    std::function<void()> fn;
    velkor::Mutex mutex;
    std::condition_variable done_cv;
    bool done GUARDED_BY(mutex) = false;
  } job;
  job.fn = std::move(fn);
  g_main_context_invoke(
      runtime->context,
      [](gpointer data) -> gboolean {
        Job* job = static_cast<Job*>(data);
        job->fn();
        velkor::MutexLock lock(job->mutex);
        job->done = true;
        job->done_cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      &job);
  velkor::MutexLock lock(job.mutex);
  while (!job.done) lock.Wait(job.done_cv);
}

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
  if (SessionMediaMatches(session_media,
                          static_cast<const CloseFilter*>(static_cast<void**>(data)[0]))) {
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
  GList* none =
      gst_rtsp_server_client_filter(server, ClientFilter, const_cast<CloseFilter*>(&filter));
  g_list_free(none);
  GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(server);
  if (pool != nullptr) {
    none = gst_rtsp_session_pool_filter(pool, PoolFilter, const_cast<CloseFilter*>(&filter));
    g_list_free(none);
    g_object_unref(pool);
  }
}

}  // namespace

std::unique_ptr<ServerRuntime> StartRuntime(const std::string& address, uint16_t port,
                                            std::string* error_text) {
  auto runtime = std::make_unique<ServerRuntime>();
  runtime->context = g_main_context_new();
  runtime->server = gst_rtsp_server_new();
  gst_rtsp_server_set_address(runtime->server, address.c_str());
  GstRTSPAuth* auth = NewHookAuth();
  gst_rtsp_server_set_auth(runtime->server, auth);
  g_object_unref(auth);
  gst_rtsp_server_set_service(runtime->server, std::to_string(port).c_str());
  GstRTSPThreadPool* pool = gst_rtsp_server_get_thread_pool(runtime->server);
  gst_rtsp_thread_pool_set_max_threads(pool, kMaxClientThreads);
  g_object_unref(pool);

  GError* error = nullptr;
  runtime->source = gst_rtsp_server_create_source(runtime->server, nullptr, &error);
  if (runtime->source == nullptr) {
    *error_text = "cannot listen on " + address + " port " + std::to_string(port) + ": " +
                  (error != nullptr ? error->message : "unknown error");
    if (error != nullptr) g_error_free(error);
    DestroyRuntime(std::move(runtime));
    return nullptr;
  }
  int bound = gst_rtsp_server_get_bound_port(runtime->server);
  if (bound <= 0 || bound > 65535) {
    *error_text = "no bound port";
    DestroyRuntime(std::move(runtime));
    return nullptr;
  }
  runtime->port = static_cast<uint16_t>(bound);
  g_source_attach(runtime->source, runtime->context);
  runtime->loop = g_main_loop_new(runtime->context, FALSE);
  runtime->thread = std::thread([context = runtime->context, loop = runtime->loop] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  });
  return runtime;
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

void ScheduleReleased(ServerRuntime* runtime, std::shared_ptr<MediaState> state) {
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
          velkor::MutexLock lock(job->state->mutex);
          for (auto& feed : job->state->feeds) gst_app_src_end_of_stream(feed->appsrc.get());
        }
        if (job->ticks < (kEosDelayMs + kReleaseGraceMs) / kReleaseTickMs) {
          return G_SOURCE_CONTINUE;
        }
        CloseSessions(job->server, CloseFilter{job->state->generation});
        return G_SOURCE_REMOVE;
      },
      new ReleaseJob{static_cast<GstRTSPServer*>(g_object_ref(runtime->server)), std::move(state),
                     0},
      [](gpointer data) {
        auto* job = static_cast<ReleaseJob*>(data);
        g_object_unref(job->server);
        delete job;
      });
  g_source_attach(timer, runtime->context);
  g_source_unref(timer);
}

}  // namespace mediakit
