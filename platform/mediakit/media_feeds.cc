// Per-client pipelines of the media-server stand-in. Every client of a path gets its own
//     appsrc ! rtph264pay
// pipeline (the factory's medias are not shared) and its own queue, so a slow or stalled
// client only delays itself. mk_media_input_h264 hands each access unit to every client's
// appsrc ("feed") without waiting; a new client first gets the cached parameter sets and
// IDR-led group of pictures; a client that falls behind live (its pipeline queue or its
// connection holds more than it takes in about two seconds) skips to the next IDR picture
// (counted, with a thinned WARN line), so memory stays bounded and it resumes near live with a
// decodable picture; one that stays behind for ten seconds is closed. Others never wait for it.
//
// The callbacks here run on the RTSP server's client threads.

#include <gst/base/gstbasesink.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

#include "common/clock.h"
#include "common/logger.h"
#include "platform/mediakit/mediakit_internal.h"

namespace mediakit {
namespace {

// Buffer time of `pts_ms` for `feed`: milliseconds since the feed's first unit, kept strictly
// increasing when the pusher's clock steps back.
GstClockTime FeedTime(Feed* feed, uint64_t pts_ms) {
  if (!feed->has_base) {
    feed->has_base = true;
    feed->base_pts_ms = pts_ms;
  }
  GstClockTime time = pts_ms >= feed->base_pts_ms ? (pts_ms - feed->base_pts_ms) * GST_MSECOND : 0;
  if (GST_CLOCK_TIME_IS_VALID(feed->last_time) && time <= feed->last_time) {
    time = feed->last_time + GST_MSECOND;
    feed->base_pts_ms = pts_ms - std::min<uint64_t>(pts_ms, time / GST_MSECOND);
  }
  feed->last_time = time;
  return time;
}

// Whether the client's connection holds more than it takes in kMaxClientLagMs, or has been full
// that long. UDP clients and clients whose connection is gone are never behind here.
bool ConnectionBehind(Feed* feed, int64_t now_ms) {
  if (!feed->socket || g_socket_is_closed(feed->socket.get())) return false;
  const int fd = g_socket_get_fd(feed->socket.get());
  int queued = 0;
  int buffer = 0;
  socklen_t length = sizeof(buffer);
  if (ioctl(fd, SIOCOUTQ, &queued) != 0 ||
      getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &length) != 0) {
    return false;
  }
  // The kernel counts its own overhead against the buffer: half of it is as full as it gets.
  const bool full = queued >= buffer / 2;
  if (!full) {
    feed->full_since_ms = 0;
  } else if (feed->full_since_ms == 0) {
    feed->full_since_ms = now_ms;
  }
  // A connection that is not full keeps up, whatever its measured rate (which, for a stream
  // that sends less than the link carries, is the stream's rate, not the client's).
  if (!full) return false;
  if (now_ms - feed->full_since_ms > kMaxClientLagMs) return true;
  tcp_info info{};
  length = sizeof(info);
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || info.tcpi_delivery_rate == 0) {
    return false;
  }
  return static_cast<int64_t>(queued) * 1000 / static_cast<int64_t>(info.tcpi_delivery_rate) >
         kMaxClientLagMs;
}

// Closes the client on the server's thread (never here, under the media's lock: closing
// unprepares its media, which takes that lock).
void CloseClientLater(Feed* feed) {
  GstRTSPClient* client = static_cast<GstRTSPClient*>(g_weak_ref_get(&feed->client));
  if (client == nullptr || feed->client_context == nullptr) {
    if (client != nullptr) g_object_unref(client);
    return;
  }
  g_main_context_invoke_full(
      feed->client_context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        gst_rtsp_client_close(static_cast<GstRTSPClient*>(data));
        return G_SOURCE_REMOVE;
      },
      client, g_object_unref);
}

void NoteBehind(MediaState* state, Feed* feed, int64_t now_ms) REQUIRES(state->mutex) {
  ++feed->dropped;
  ++state->dropped_units;
  if (feed->behind_since_ms == 0) {
    feed->behind_since_ms = now_ms;
    const uint64_t events = ++state->behind_events;
    if (velkor::LogThinned(events, kBehindLogFirst, kBehindLogEvery)) {
      state->pending_log.push_back("client " + feed->peer + " of " + state->path +
                                   " is behind live: it skips to the next IDR picture (" +
                                   std::to_string(feed->dropped) + " units dropped for it, " +
                                   std::to_string(events) + " times a client fell behind)");
    }
  }
  if (!feed->close_requested && now_ms - feed->behind_since_ms > kCloseBehindClientMs) {
    feed->close_requested = true;
    state->pending_log.push_back("client " + feed->peer + " of " + state->path +
                                 " stayed behind live for " +
                                 std::to_string(kCloseBehindClientMs / 1000) + " s: closed (" +
                                 std::to_string(feed->dropped) + " units dropped for it)");
    CloseClientLater(feed);
  }
}

}  // namespace

void FlushPendingLog(std::vector<std::string>* lines) {
  for (const std::string& line : *lines) Log(3, "%s", line.c_str());
  lines->clear();
}

void OfferToFeed(MediaState* state, Feed* feed, GstBuffer* unit, uint64_t pts_ms, bool idr) {
  const int64_t now_ms = velkor::MonotonicMs();
  if (feed->waiting_for_idr && !idr) {
    if (feed->behind) NoteBehind(state, feed, now_ms);
    return;
  }
  if (gst_app_src_get_current_level_bytes(feed->appsrc.get()) >
          g_feed_queue_limit.load(std::memory_order_relaxed) ||
      gst_app_src_get_current_level_time(feed->appsrc.get()) > kMaxFeedQueueTime ||
      ConnectionBehind(feed, now_ms)) {
    feed->waiting_for_idr = true;
    feed->behind = true;
    NoteBehind(state, feed, now_ms);
    return;
  }
  feed->waiting_for_idr = false;
  feed->behind = false;
  feed->behind_since_ms = 0;
  GstBuffer* copy = gst_buffer_copy(unit);  // shares the memory, own timestamps
  GST_BUFFER_PTS(copy) = FeedTime(feed, pts_ms);
  GST_BUFFER_DTS(copy) = GST_BUFFER_PTS(copy);
  gst_app_src_push_buffer(feed->appsrc.get(), copy);  // takes the copy
}

namespace {

struct FeedRef {
  std::weak_ptr<MediaState> state;
  uint64_t id = 0;
};

void RemoveFeed(const FeedRef* ref) {
  std::shared_ptr<MediaState> state = ref->state.lock();
  if (!state) return;
  velkor::MutexLock lock(state->mutex);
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
void UnsyncSinks(GstRTSPMedia* media) {
  std::unique_ptr<GstElement, GObjectUnref> bin(gst_rtsp_media_get_element(media));
  GstObject* pipeline = bin ? gst_element_get_parent(bin.get()) : nullptr;
  if (pipeline == nullptr) return;
  GstIterator* sinks = gst_bin_iterate_sinks(GST_BIN(pipeline));
  gst_iterator_foreach(
      sinks,
      [](const GValue* item, gpointer) { UnsyncSink(GST_ELEMENT(g_value_get_object(item))); },
      nullptr);
  gst_iterator_free(sinks);
  gst_object_unref(pipeline);
}

void OnMediaPrepared(GstRTSPMedia* media, gpointer) { UnsyncSinks(media); }

void OnMediaNewState(GstRTSPMedia* media, gint new_state, gpointer data) {
  if (new_state != GST_STATE_PLAYING) return;
  UnsyncSinks(media);
  const FeedRef* ref = static_cast<FeedRef*>(data);
  std::shared_ptr<MediaState> state = ref->state.lock();
  if (!state) return;
  velkor::MutexLock lock(state->mutex);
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
  // The client whose request made this pipeline (this runs while the server handles it).
  if (GstRTSPContext* ctx = gst_rtsp_context_get_current();
      ctx != nullptr && ctx->client != nullptr) {
    g_weak_ref_set(&feed->client, ctx->client);
    // Clients are closed on the server's thread, as the server's own filters close them.
    velkor::MutexLock lock(g_state.mutex);
    if (g_state.server) feed->client_context = g_main_context_ref(g_state.server->context);
    if (GstRTSPConnection* connection = gst_rtsp_client_get_connection(ctx->client)) {
      if (GSocket* socket = gst_rtsp_connection_get_write_socket(connection)) {
        feed->socket.reset(G_SOCKET(g_object_ref(socket)));
      }
      if (const gchar* ip = gst_rtsp_connection_get_ip(connection)) feed->peer = ip;
    }
  }
  if (GstObject* pipeline = gst_element_get_parent(bin.get())) {
    g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(OnDeepElementAdded), nullptr);
    gst_object_unref(pipeline);
  }
  g_signal_connect(media, "prepared", G_CALLBACK(OnMediaPrepared), nullptr);
  g_object_set_data(G_OBJECT(media), kMediaGenerationKey,
                    reinterpret_cast<gpointer>(static_cast<uintptr_t>(state->generation)));

  std::vector<std::string> lines;
  {
    velkor::MutexLock lock(state->mutex);
    // One access unit per buffer (see mk_media_input_h264), Annex-B start codes.
    GstCaps* caps = gst_caps_new_simple(
        "video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream", "alignment", G_TYPE_STRING,
        "au", "width", G_TYPE_INT, state->width, "height", G_TYPE_INT, state->height, nullptr);
    if (state->fps > 0.0f) {
      gint num = 0;
      gint den = 1;
      gst_util_double_to_fraction(state->fps, &num, &den);
      gst_caps_set_simple(caps, "framerate", GST_TYPE_FRACTION, num, den, nullptr);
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
    lines.swap(state->pending_log);
  }
  FlushPendingLog(&lines);
}

}  // namespace

std::unique_ptr<GstRTSPMediaFactory, GObjectUnref> MakeFactory(
    const std::shared_ptr<MediaState>& state) {
  std::unique_ptr<GstRTSPMediaFactory, GObjectUnref> factory(gst_rtsp_media_factory_new());
  // One pipeline per client (not shared): each client gets the cached pictures and its own
  // queue. Every IDR unit already carries SPS/PPS (see mk_media_input_h264), so the payloader
  // must not add its own copies.
  gst_rtsp_media_factory_set_launch(
      factory.get(), "( appsrc name=src ! rtph264pay name=pay0 pt=96 config-interval=0 )");
  gst_rtsp_media_factory_set_shared(factory.get(), FALSE);
  // Whoever the server's authentication lets in may watch (rtsp_auth.cc).
  gst_rtsp_media_factory_add_role(factory.get(), kViewerRole, GST_RTSP_PERM_MEDIA_FACTORY_ACCESS,
                                  G_TYPE_BOOLEAN, TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT,
                                  G_TYPE_BOOLEAN, TRUE, nullptr);
  g_signal_connect_data(
      factory.get(), "media-configure", G_CALLBACK(OnMediaConfigure),
      new std::weak_ptr<MediaState>(state),
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<MediaState>*>(data); },
      GConnectFlags(0));
  return factory;
}

}  // namespace mediakit
