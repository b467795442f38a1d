#include "output/rtsp_server.h"

#include <climits>

#include "common/logger.h"
#include <mk_mediakit.h>

namespace brannik {
namespace {

using velkor::LogMessage;
using velkor::Logger;

// Process-wide media-server state shared by every instance. No lock: all instances are driven
// from one thread (see the class comment).
bool g_env_initialized = false;     // never reset
int32_t g_server_port = 0;          // 0: no server running
int32_t g_media_instance_count = 0;  // media that completed Start and are not yet stopped

constexpr const char* kVirtualHost = "__defaultVhost__";

}  // namespace

void RtspServer::MediaRelease::operator()(mk_media_t* media) const { mk_media_release(media); }

RtspServer::~RtspServer() { Stop(); }

// Failure table:
//   server cannot listen          "mk_rtsp_server_start failed"  nothing changed
//   media creation fails          "mk_media_create failed"       port kept, no media
//   video track rejected          "mk_media_init_video failed"   media released, port 0,
//                                                                server stopped if no media live
bool RtspServer::Start(const AppConfig& config, int width, int height) {
  if (!g_env_initialized) {
    mk_config env{};
    env.log_level = 2;  // info
    env.log_mask = 1;   // console
    mk_env_init(&env);
    g_env_initialized = true;
  }

  if (g_server_port == 0) {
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

std::string RtspServer::RtspUrl() const {
  if (port_ == 0) return std::string();
  return "rtsp://<board-ip>:" + std::to_string(port_) + "/" + app_ + "/" + stream_;
}

}  // namespace brannik
