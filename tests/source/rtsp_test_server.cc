// A stand-in RTSP camera for the source tests, on GStreamer's RTSP server.
//
//   rtsp_test_server --port N --path /cam --launch "( ... pay0 ... )"
//                    [--user U --password P] [--udp-only]
//
// Serves one mount on 127.0.0.1 (port 0 picks a free port). Prints "READY <port>" on standard
// output once it listens, and exits when its standard input reaches end of file, so it never
// outlives the test that started it.
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

gboolean OnStdin(GIOChannel* channel, GIOCondition condition, gpointer loop) {
  if (condition & (G_IO_HUP | G_IO_ERR)) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return FALSE;
  }
  gchar buffer[256];
  gsize read = 0;
  GIOStatus status = g_io_channel_read_chars(channel, buffer, sizeof(buffer), &read, nullptr);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return FALSE;
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  std::string port = "0";
  std::string path = "/cam";
  std::string launch;
  std::string user;
  std::string password;
  bool udp_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--port" && has_value) {
      port = argv[++i];
    } else if (arg == "--path" && has_value) {
      path = argv[++i];
    } else if (arg == "--launch" && has_value) {
      launch = argv[++i];
    } else if (arg == "--user" && has_value) {
      user = argv[++i];
    } else if (arg == "--password" && has_value) {
      password = argv[++i];
    } else if (arg == "--udp-only") {
      udp_only = true;
    } else {
      std::fprintf(stderr, "rtsp_test_server: bad argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (launch.empty()) {
    std::fprintf(stderr, "rtsp_test_server: --launch is required\n");
    return 2;
  }

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GstRTSPServer* server = gst_rtsp_server_new();
  gst_rtsp_server_set_address(server, "127.0.0.1");
  gst_rtsp_server_set_service(server, port.c_str());

  GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
  gst_rtsp_media_factory_set_launch(factory, launch.c_str());
  if (udp_only) gst_rtsp_media_factory_set_protocols(factory, GST_RTSP_LOWER_TRANS_UDP);

  if (!user.empty()) {
    GstRTSPAuth* auth = gst_rtsp_auth_new();
    GstRTSPToken* token =
        gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "user", nullptr);
    gchar* basic = gst_rtsp_auth_make_basic(user.c_str(), password.c_str());
    gst_rtsp_auth_add_basic(auth, basic, token);
    g_free(basic);
    gst_rtsp_token_unref(token);
    gst_rtsp_server_set_auth(server, auth);
    g_object_unref(auth);
    gst_rtsp_media_factory_add_role(factory, "user", GST_RTSP_PERM_MEDIA_FACTORY_ACCESS,
                                    G_TYPE_BOOLEAN, TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT,
                                    G_TYPE_BOOLEAN, TRUE, nullptr);
  }

  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
  gst_rtsp_mount_points_add_factory(mounts, path.c_str(), factory);
  g_object_unref(mounts);

  if (gst_rtsp_server_attach(server, nullptr) == 0) {
    std::fprintf(stderr, "rtsp_test_server: cannot listen on port %s\n", port.c_str());
    return 3;
  }
  std::printf("READY %d\n", gst_rtsp_server_get_bound_port(server));
  std::fflush(stdout);

  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_channel_set_encoding(input, nullptr, nullptr);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), OnStdin, loop);

  g_main_loop_run(loop);
  g_io_channel_unref(input);
  g_object_unref(server);
  g_main_loop_unref(loop);
  return 0;
}
