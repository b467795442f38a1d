// Per-client pipelines of the media-server stand-in. Every client of a path gets its own
//     appsrc ! rtph264pay
// pipeline (the factory's medias are not shared) and its own queue, so a slow or stalled
// client only delays itself. mk_media_input_h264 hands each access unit to every client's
// appsrc ("feed") without waiting; a new client first gets the cached parameter sets and
// IDR-led group of pictures; a client whose queue grows past the limit skips to the next IDR
// picture (counted), so memory stays bounded and it resumes with a decodable picture.
//
// The callbacks here run on the RTSP server's client threads.

#include <gst/base/gstbasesink.h>

#include <algorithm>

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

}  // namespace

void OfferToFeed(MediaState* state, Feed* feed, GstBuffer* unit, uint64_t pts_ms, bool idr) {
  if (feed->waiting_for_idr && !idr) {
    if (feed->behind) ++state->dropped_units;
    return;
  }
  if (gst_app_src_get_current_level_bytes(feed->appsrc.get()) >
          g_feed_queue_limit.load(std::memory_order_relaxed) ||
      gst_app_src_get_current_level_time(feed->appsrc.get()) > kMaxFeedQueueTime) {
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

namespace {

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
void UnsyncSinks(GstRTSPMedia* media) {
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

void OnMediaPrepared(GstRTSPMedia* media, gpointer) { UnsyncSinks(media); }

void OnMediaNewState(GstRTSPMedia* media, gint new_state, gpointer data) {
  if (new_state != GST_STATE_PLAYING) return;
  UnsyncSinks(media);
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
}

}  // namespace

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
