#include "output/rtsp_server.h"

#include <climits>
#include <vector>

#include "common/logger.h"
#include "common/thread_annotations.h"
#include <mk_mediakit.h>

namespace brannik {
namespace {

using velkor::LogMessage;
using velkor::Logger;

// Process-wide media-server state shared by every instance. No lock: all instances are driven
// from one thread (see the class comment).
bool g_env_initialized = false;      // never reset
int32_t g_server_port = 0;           // 0: no server running
int32_t g_media_instance_count = 0;  // media that completed Start and are not yet stopped

constexpr const char* kVirtualHost = "__defaultVhost__";

// ---- Who may watch. The media server asks the hooks below on its own threads at every request.
constexpr const char* kRealm = "tesmora";

velkor::Mutex g_viewers_mutex;
// Empty: the streams are open to everyone.
std::vector<velkor::RtspCredential> g_viewers GUARDED_BY(g_viewers_mutex);
std::string g_listen_ip;  // the address given to mk_env_init

void OnGetRealm(const mk_media_info, const mk_rtsp_get_realm_invoker invoker, const mk_sock_info) {
  velkor::MutexLock lock(g_viewers_mutex);
  mk_rtsp_get_realm_invoker_do(invoker, g_viewers.empty() ? "" : kRealm);
}

void OnAuth(const mk_media_info, const char*, const char* user_name, int,
            const mk_rtsp_auth_invoker invoker, const mk_sock_info) {
  velkor::MutexLock lock(g_viewers_mutex);
  for (const velkor::RtspCredential& viewer : g_viewers) {
    if (user_name != nullptr && viewer.user == user_name) {
      mk_rtsp_auth_invoker_do(invoker, 0, viewer.password.c_str());
      return;
    }
  }
  // An unknown user: an "MD5" that no response can match, for Digest and Basic alike.
  mk_rtsp_auth_invoker_do(invoker, 1, "");
}

// The media server's settings, once per process (and again when the address changes while no
// server runs).
void InitEnvironment(const std::string& listen_ip) {
  if (g_env_initialized && listen_ip == g_listen_ip) return;
  const std::string ini =
      "[general]\nlisten_ip=" + (listen_ip.empty() ? "0.0.0.0" : listen_ip) + "\n";
  mk_config env{};
  env.log_level = 2;  // info
  env.log_mask = 1;   // console
  env.ini_is_path = 0;
  env.ini = ini.c_str();
  mk_env_init(&env);
  g_listen_ip = listen_ip;
  if (!g_env_initialized) {
    mk_events events{};
    events.on_mk_rtsp_get_realm = OnGetRealm;
    events.on_mk_rtsp_auth = OnAuth;
    mk_events_listen(&events);
  }
  g_env_initialized = true;
}

}  // namespace

void RtspServer::MediaRelease::operator()(mk_media_t* media) const { mk_media_release(media); }

RtspServer::~RtspServer() { Stop(); }

// Failure table:
//   server cannot listen          "mk_rtsp_server_start failed"  nothing changed
//   media creation fails          "mk_media_create failed"       port kept, no media
//   video track rejected          "mk_media_init_video failed"   media released, port 0,
//                                                                server stopped if no media live
bool RtspServer::Start(const AppConfig& config, int width, int height) {
  {
    velkor::MutexLock lock(g_viewers_mutex);
    g_viewers = config.rtsp_viewers;
  }
  if (g_server_port == 0) {
    InitEnvironment(config.rtsp_bind);
    g_server_port = mk_rtsp_server_start(static_cast<uint16_t>(config.rtsp_port), 0);
    if (g_server_port == 0) {
      LogMessage(Logger::kError, "APP") << "mk_rtsp_server_start failed\n";
      return false;
    }
  }

  port_ = g_server_port;
  app_ = config.rtsp_app;
  stream_ = config.rtsp_stream;

  media_.reset(mk_media_create(kVirtualHost, app_.c_str(), stream_.c_str(), 0.0f, 0, 0));
  if (media_ == nullptr) {
    LogMessage(Logger::kError, "APP") << "mk_media_create failed\n";
    return false;
  }

  if (mk_media_init_video(media_.get(), 0, width, height, static_cast<float>(config.fps),
                          config.bitrate) == 0) {
    LogMessage(Logger::kError, "APP") << "mk_media_init_video failed\n";
    media_.reset();  // mk_media_release; this media was never counted
    if (g_media_instance_count == 0) {
      mk_stop_all_server();
      g_server_port = 0;
    }
    port_ = 0;
    return false;
  }

  mk_media_init_complete(media_.get());
  ++g_media_instance_count;
  return true;
}

bool RtspServer::PushH264(const uint8_t* data, size_t size, uint64_t pts_ms) {
  if (media_ == nullptr || data == nullptr || size == 0) return false;
  // The library takes an int length; a larger unit cannot be a real encoded picture.
  if (size > static_cast<size_t>(INT_MAX)) return false;
  return mk_media_input_h264(media_.get(), data, static_cast<int>(size), pts_ms, pts_ms) != 0;
}

void RtspServer::Stop() {
  if (media_ != nullptr) {
    media_.reset();  // mk_media_release
    if (g_media_instance_count > 0) --g_media_instance_count;
  }
  if (port_ != 0 && g_media_instance_count == 0) {
    mk_stop_all_server();
    g_server_port = 0;
  }
  port_ = 0;
}

int RtspServer::ReaderCount() const {
  return media_ ? mk_media_total_reader_count(media_.get()) : 0;
}

std::string RtspServer::RtspUrl() const {
  if (port_ == 0) return std::string();
  return "rtsp://<board-ip>:" + std::to_string(port_) + "/" + app_ + "/" + stream_;
}

}  // namespace brannik
