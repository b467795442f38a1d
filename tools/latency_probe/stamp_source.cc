// Latency probe, upstream half: an RTSP camera whose every picture carries the wall-clock
// millisecond at which it was made (see stamp.h), H.264 at a steady frame rate.
//
//   stamp_source [--port N] [--path /stamp] [--width 1920] [--height 1080] [--fps 30]
//
// Serves rtsp://127.0.0.1:N/stamp (every client sees the same live stream). Each picture is
// stamped, encoded with x264 (ultrafast, zero latency, one slice and one packet per picture, every
// picture an IDR with its parameter sets)
// and pushed at once, so the stamp is the time the picture left the camera. Runs until SIGINT or
// SIGTERM. Prints "serving rtsp://127.0.0.1:N/PATH" once the server listens.
#include <stdint.h>

#include <glib-unix.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <x264.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_annotations.h"
#include "tools/latency_probe/stamp.h"

namespace {

struct Options {
  int port = 8654;
  std::string path = "/stamp";
  int width = 1920;
  int height = 1080;
  int fps = 30;
};

bool ParseInt(const char* text, int min, int max, int* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < min || v > max) return false;
  *out = static_cast<int>(v);
  return true;
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "stamp_source: %s needs a value\n", a.c_str());
      return false;
    }
    const char* v = argv[++i];
    bool ok = true;
    if (a == "--port")
      ok = ParseInt(v, 1, 65535, &o->port);
    else if (a == "--path")
      o->path = v[0] == '/' ? v : std::string("/") + v;
    else if (a == "--width")
      ok = ParseInt(v, 128, 7680, &o->width) && o->width % 2 == 0;
    else if (a == "--height")
      ok = ParseInt(v, 64, 4320, &o->height) && o->height % 2 == 0;
    else if (a == "--fps")
      ok = ParseInt(v, 1, 240, &o->fps);
    else {
      std::fprintf(stderr, "stamp_source: unknown option %s\n", a.c_str());
      return false;
    }
    if (!ok) {
      std::fprintf(stderr, "stamp_source: bad value for %s: %s\n", a.c_str(), v);
      return false;
    }
  }
  return true;
}

struct X264Deleter {
  void operator()(x264_t* h) const { x264_encoder_close(h); }
};

velkor::Mutex g_src_mutex;
GstAppSrc* g_src GUARDED_BY(g_src_mutex) = nullptr;  // the live media's, while a client plays it
bool g_need_idr GUARDED_BY(g_src_mutex) = true;      // a new media starts at an IDR picture
std::atomic<bool> g_stop{false};
std::atomic<bool> g_failed{false};  // the feeder could not start
GMainLoop* g_loop = nullptr;

void OnUnprepared(GstRTSPMedia*, gpointer) {
  velkor::MutexLock lock(g_src_mutex);
  if (g_src != nullptr) gst_object_unref(g_src);
  g_src = nullptr;
}

void OnMediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer) {
  GstElement* element = gst_rtsp_media_get_element(media);
  GstElement* src = gst_bin_get_by_name_recurse_up(GST_BIN(element), "src");
  gst_object_unref(element);
  if (src == nullptr) return;
  g_signal_connect(media, "unprepared", G_CALLBACK(OnUnprepared), nullptr);
  velkor::MutexLock lock(g_src_mutex);
  if (g_src != nullptr) gst_object_unref(g_src);
  g_src = GST_APP_SRC(src);
  g_need_idr = true;
}

// Makes, stamps, encodes and pushes one picture per frame period until asked to stop.
void Feed(const Options& o) {
  x264_param_t p;
  x264_param_default_preset(&p, "ultrafast", "zerolatency");
  p.i_log_level = X264_LOG_NONE;
  p.i_csp = X264_CSP_I420;
  p.i_width = o.width;
  p.i_height = o.height;
  p.i_fps_num = static_cast<uint32_t>(o.fps);
  p.i_fps_den = 1;
  p.b_repeat_headers = 1;
  p.b_annexb = 1;
  // One slice per picture, and the parameter sets only where x264 writes them (the payloader adds
  // none, config-interval=0 below). A payloader that repeats them before every IDR slice puts a
  // parameter set between the slices of one picture, which by the standard's rules starts a new
  // access unit: a decoder that cuts the stream by those rules (the MPP stand-in's parser does)
  // then makes two half pictures of each, and tesmora has twice the pictures to carry.
  p.i_threads = 1;
  p.b_sliced_threads = 0;
  // Every picture intra-coded at a fine quantiser: the stamp changes every picture, and
  // predicted pictures leave stale or smeared cells behind. The picture is otherwise flat, so
  // the stream stays small.
  p.i_keyint_max = 1;
  p.rc.i_rc_method = X264_RC_CQP;
  p.rc.i_qp_constant = 12;
  std::unique_ptr<x264_t, X264Deleter> enc(x264_encoder_open(&p));
  if (!enc) {
    std::fprintf(stderr, "stamp_source: x264 refused %dx%d\n", o.width, o.height);
    g_failed = true;
    g_stop = true;
    g_main_loop_quit(g_loop);
    return;
  }
  x264_picture_t pic;
  if (x264_picture_alloc(&pic, X264_CSP_I420, o.width, o.height) < 0) {
    std::fprintf(stderr, "stamp_source: out of memory\n");
    g_failed = true;
    g_stop = true;
    g_main_loop_quit(g_loop);
    return;
  }
  std::memset(pic.img.plane[1], 128, static_cast<size_t>(o.width / 2) * (o.height / 2));
  std::memset(pic.img.plane[2], 128, static_cast<size_t>(o.width / 2) * (o.height / 2));
  const auto period = std::chrono::nanoseconds(1000000000LL / o.fps);
  auto next = std::chrono::steady_clock::now();
  int64_t index = 0;
  while (!g_stop) {
    std::this_thread::sleep_until(next);
    next += period;
    GstAppSrc* src = nullptr;
    bool idr = false;
    {
      velkor::MutexLock lock(g_src_mutex);
      if (g_src != nullptr) src = GST_APP_SRC(gst_object_ref(g_src));
      idr = g_need_idr;
      g_need_idr = false;
    }
    if (src == nullptr) continue;  // nobody watches: nothing to stamp
    latency_probe::DrawStamp(pic.img.plane[0], pic.img.i_stride[0], o.width, o.height,
                             latency_probe::NowStampMs());
    pic.i_pts = index++;
    pic.i_type = idr ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const int bytes = x264_encoder_encode(enc.get(), &nals, &count, &pic, &out);
    if (bytes > 0) {
      GstBuffer* buffer = gst_buffer_new_allocate(nullptr, static_cast<gsize>(bytes), nullptr);
      gst_buffer_fill(buffer, 0, nals[0].p_payload, static_cast<gsize>(bytes));
      GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(1, GST_SECOND, o.fps);
      gst_app_src_push_buffer(src, buffer);  // takes the buffer
    }
    gst_object_unref(src);
  }
  x264_picture_clean(&pic);
}

gboolean OnSignal(gpointer) {
  g_stop = true;
  g_main_loop_quit(g_loop);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) return 2;
  gst_init(nullptr, nullptr);
  g_loop = g_main_loop_new(nullptr, FALSE);
  GstRTSPServer* server = gst_rtsp_server_new();
  gst_rtsp_server_set_service(server, std::to_string(o.port).c_str());
  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
  GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
  const std::string caps =
      "video/x-h264,stream-format=byte-stream,alignment=au,width=" + std::to_string(o.width) +
      ",height=" + std::to_string(o.height) + ",framerate=" + std::to_string(o.fps) + "/1";
  // The server's sinks send a buffer when its time comes due on the media's clock. The appsrc
  // stamps each picture with that clock's running time as it is pushed (do-timestamp): times of
  // our own would have to start when the media starts playing, not when it was described (nor
  // carry over from an earlier client's media), or every picture would be held back by the
  // difference. It keeps only the newest pictures: it is fed from the moment a client describes
  // the stream, and a live camera drops what nobody takes (before PLAY, or while a client is
  // slow) rather than delivering it late.
  const std::string launch =
      "( appsrc name=src is-live=true format=time do-timestamp=true "
      "max-buffers=2 leaky-type=downstream caps=\"" +
      caps + "\" ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=0 )";
  gst_rtsp_media_factory_set_launch(factory, launch.c_str());
  gst_rtsp_media_factory_set_shared(factory, TRUE);
  g_signal_connect(factory, "media-configure", G_CALLBACK(OnMediaConfigure), nullptr);
  gst_rtsp_mount_points_add_factory(mounts, o.path.c_str(), factory);
  g_object_unref(mounts);
  if (gst_rtsp_server_attach(server, nullptr) == 0) {
    std::fprintf(stderr, "stamp_source: cannot listen on port %d\n", o.port);
    return 1;
  }
  g_unix_signal_add(SIGINT, OnSignal, nullptr);
  g_unix_signal_add(SIGTERM, OnSignal, nullptr);
  std::thread feeder(Feed, o);
  std::printf("serving rtsp://127.0.0.1:%d%s\n", o.port, o.path.c_str());
  std::fflush(stdout);
  g_main_loop_run(g_loop);
  g_stop = true;
  feeder.join();
  OnUnprepared(nullptr, nullptr);
  g_object_unref(server);
  g_main_loop_unref(g_loop);
  return g_failed ? 1 : 0;
}
