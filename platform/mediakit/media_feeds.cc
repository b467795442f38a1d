// Per-client pipelines of the media-server stand-in. Every client of a path gets its own
//     appsrc ! rtph264pay
// pipeline (the factory's medias are not shared) and its own queue, so a slow or stalled
// client only delays itself. mk_media_input_h264 hands each access unit to every client's
// appsrc ("feed") without waiting; a new client first gets the cached parameter sets and
// IDR-led group of pictures; a client that falls behind live (a unit given to it has waited a
// second without being taken, in its pipeline or in its connection's send buffer) skips to the
// next IDR picture (counted, with a thinned WARN line), so memory stays bounded and it resumes
// near live with a decodable picture; one that stays behind for ten seconds is closed. Others
// never wait for it.
//
// The callbacks here run on the RTSP server's client threads; the payloader's probe runs on the
// streaming thread of its client's pipeline.

#include <gst/base/gstbasesink.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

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

// The TCP counters of the client's connection when its data goes over it; false otherwise.
bool ReadConnection(Feed* feed, tcp_info* info) {
  if (!feed->interleaved || !feed->socket || g_socket_is_closed(feed->socket.get())) return false;
  socklen_t length = sizeof(*info);
  return getsockopt(g_socket_get_fd(feed->socket.get()), IPPROTO_TCP, TCP_INFO, info, &length) ==
             0 &&
         length >= offsetof(tcp_info, tcpi_bytes_retrans) + sizeof(info->tcpi_bytes_retrans);
}

// Bytes of the feed's RTP packets the client has taken: over TCP, those its side of the
// connection has acknowledged (by `info`, read before `wire_bytes`); otherwise all that the
// payloader put out.
uint64_t TakenWireBytes(Feed* feed, const tcp_info* info, uint64_t wire_bytes) {
  if (info == nullptr) return wire_bytes;
  // What the server had written to the connection (one reading, so its parts agree), less what
  // the payloader has put out since, or before, is at most what was not the feed's RTP: the RTSP
  // messages and RTCP. The largest such figure seen is the best lower bound of those bytes, so
  // that the client is never taken to be further behind than it is.
  const int64_t written = static_cast<int64_t>(info->tcpi_bytes_sent - info->tcpi_bytes_retrans +
                                               info->tcpi_notsent_bytes);
  const int64_t other = written - static_cast<int64_t>(wire_bytes);
  if (!feed->has_wire_base || other > feed->wire_base) {
    feed->has_wire_base = true;
    feed->wire_base = other;
  }
  const int64_t taken = static_cast<int64_t>(info->tcpi_bytes_acked) - feed->wire_base;
  return static_cast<uint64_t>(std::clamp<int64_t>(taken, 0, static_cast<int64_t>(wire_bytes)));
}

// How long the oldest unit given to the client and not taken by it yet has waited, in
// milliseconds (0 when none waits). Drops the units the client has taken.
int64_t OldestWaitMs(Feed* feed, int64_t now_ms) {
  tcp_info info{};
  const bool connection = ReadConnection(feed, &info);
  FeedBacklog* backlog = feed->backlog.get();
  velkor::MutexLock lock(backlog->mutex);
  const uint64_t taken = TakenWireBytes(feed, connection ? &info : nullptr, backlog->wire_bytes);
  auto& units = backlog->units;
  while (!units.empty() && units.front().wire_begin != FeedBacklog::kNotSent) {
    const uint64_t end = units.size() > 1 && units[1].wire_begin != FeedBacklog::kNotSent
                             ? units[1].wire_begin
                             : backlog->wire_bytes;
    if (end > taken) break;
    units.pop_front();
  }
  return units.empty() ? 0 : now_ms - units.front().given_ms;
}

void NotePacket(FeedBacklog* backlog, GstBuffer* packet) REQUIRES(backlog->mutex) {
  const GstClockTime time = GST_BUFFER_PTS(packet);
  for (FeedBacklog::Unit& unit : backlog->units) {
    if (unit.wire_begin != FeedBacklog::kNotSent) continue;
    // A unit that never came out (none should) begins, empty, where the next one does.
    if (!GST_CLOCK_TIME_IS_VALID(time) || unit.time > time) break;
    unit.wire_begin = backlog->wire_bytes;
  }
  backlog->wire_bytes += 4 + gst_buffer_get_size(packet);
}

// On a pipeline's streaming thread: notes where each unit begins among the payloader's bytes.
GstPadProbeReturn OnPayloaded(GstPad*, GstPadProbeInfo* info, gpointer data) {
  FeedBacklog* backlog = static_cast<std::shared_ptr<FeedBacklog>*>(data)->get();
  velkor::MutexLock lock(backlog->mutex);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) {
      NotePacket(backlog, gst_buffer_list_get(list, i));
    }
  } else {
    NotePacket(backlog, GST_PAD_PROBE_INFO_BUFFER(info));
  }
  return GST_PAD_PROBE_OK;
}

// Closes the client on the server's thread (never here, under the media's lock: closing
// unprepares its media, which takes that lock).
void CloseClientLater(Feed* feed) {
  GstRTSPClient* client = static_cast<GstRTSPClient*>(g_weak_ref_get(&feed->client));
  if (client == nullptr || feed->client_context == nullptr) {
    if (client != nullptr) g_object_unref(client);
    return;
  }
  if (feed->socket && !g_socket_is_closed(feed->socket.get())) {
    // Closed with a reset: what waits for it in the kernel goes with the connection.
    const linger reset{1, 0};
    setsockopt(g_socket_get_fd(feed->socket.get()), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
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
      OldestWaitMs(feed, now_ms) > kMaxClientWaitMs) {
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
  {
    velkor::MutexLock lock(feed->backlog->mutex);
    feed->backlog->units.push_back(FeedBacklog::Unit{GST_BUFFER_PTS(copy), now_ms});
  }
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

// Whether the media's stream goes to its client over the RTSP connection.
bool SentInterleaved(GstRTSPMedia* media) {
  GstRTSPStream* stream =
      gst_rtsp_media_n_streams(media) > 0 ? gst_rtsp_media_get_stream(media, 0) : nullptr;
  if (stream == nullptr) return false;
  bool interleaved = false;
  GList* none = gst_rtsp_stream_transport_filter(
      stream,
      [](GstRTSPStream*, GstRTSPStreamTransport* transport, gpointer data) {
        const GstRTSPTransport* t = gst_rtsp_stream_transport_get_transport(transport);
        if (t != nullptr && t->lower_transport == GST_RTSP_LOWER_TRANS_TCP) {
          *static_cast<bool*>(data) = true;
        }
        return GST_RTSP_FILTER_KEEP;
      },
      &interleaved);
  g_list_free(none);
  return interleaved;
}

void OnMediaNewState(GstRTSPMedia* media, gint new_state, gpointer data) {
  if (new_state != GST_STATE_PLAYING) return;
  UnsyncSinks(media);
  const bool interleaved = SentInterleaved(media);
  const FeedRef* ref = static_cast<FeedRef*>(data);
  std::shared_ptr<MediaState> state = ref->state.lock();
  if (!state) return;
  velkor::MutexLock lock(state->mutex);
  for (auto& feed : state->feeds) {
    if (feed->id != ref->id) continue;
    feed->playing = true;
    feed->interleaved = interleaved;
  }
}

// Follows what the payloader of a client's pipeline puts out, for the wait of its units.
void WatchPayloader(GstElement* bin, const std::shared_ptr<FeedBacklog>& backlog) {
  std::unique_ptr<GstElement, GObjectUnref> pay(gst_bin_get_by_name(GST_BIN(bin), "pay0"));
  if (!pay) return;
  std::unique_ptr<GstPad, GObjectUnref> pad(gst_element_get_static_pad(pay.get(), "src"));
  if (!pad) return;
  gst_pad_add_probe(pad.get(),
                    GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    OnPayloaded, new std::shared_ptr<FeedBacklog>(backlog),
                    [](gpointer data) { delete static_cast<std::shared_ptr<FeedBacklog>*>(data); });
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
  feed->backlog = std::make_shared<FeedBacklog>();
  WatchPayloader(bin.get(), feed->backlog);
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
