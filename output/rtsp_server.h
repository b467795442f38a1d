// RtspServer publishes one H.264 elementary stream as one live RTSP media at
// rtsp://<host>:<port>/<app>/<stream>, on the RTSP server that the process hosts itself.
//
// Lifecycle: Start -> PushH264 ... -> Stop (the destructor stops too); Stop before a second
// Start on the same instance. The first Start of the process initialises the media-server
// environment and starts the server on its configuration's port; every later instance shares
// that port and address whatever its own configuration says. Every Start sets who may watch
// the process's streams (config.rtsp_viewers, empty: everyone; Digest authentication through
// the media server's event hooks). The last live media to stop stops the server,
// and a following Start starts it again. A failed Start logs its reason once ("APP", ERROR).
//
// Threading: every instance of the process, and the process-wide server state behind them,
// must be driven from one thread (the thread that delivers decoded frames). Only the viewers'
// list is locked: the media server reads it on its own threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/app_config.h"

struct mk_media_t;

namespace brannik {

class RtspServer {
 public:
  RtspServer() = default;
  ~RtspServer();
  RtspServer(const RtspServer&) = delete;
  RtspServer& operator=(const RtspServer&) = delete;

  // Publishes /<config.rtsp_app>/<config.rtsp_stream> for pictures of width x height at
  // config.fps and config.bitrate. False on failure (see the failure table in the .cc).
  bool Start(const AppConfig& config, int width, int height);

  // Hands one encoded unit (an access unit, or the parameter-set header) to the media, with
  // pts_ms as decode and presentation time. False without a media, for null data or size 0,
  // and when the media rejects the unit. Never waits for clients.
  bool PushH264(const uint8_t* data, size_t size, uint64_t pts_ms);

  // Clients playing the media now; 0 without a media.
  int ReaderCount() const;

  // Releases the media; stops the server when it was the last live media. Safe to repeat.
  void Stop();

  // "rtsp://<board-ip>:<port>/<app>/<stream>" (the placeholder is literal), or "" when not
  // started.
  std::string RtspUrl() const;

 private:
  struct MediaRelease {
    void operator()(mk_media_t* media) const;  // mk_media_release
  };
  std::unique_ptr<mk_media_t, MediaRelease> media_;  // null when no media

  int32_t port_ = 0;  // port published on; 0 when not started
  std::string app_;
  std::string stream_;
};

}  // namespace brannik
