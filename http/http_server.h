// HttpServer is tesmora's web interface: the page, the JSON API, the JPEG pictures, the live
// MJPEG views and the Prometheus metrics, served by libmicrohttpd on threads of its own.
//
// Lifecycle: construct -> Start (binds, or fails with a reason and leaves nothing running) ->
// Stop (or the destructor): ends every live view and joins every thread. Start and Stop come
// from one thread. Nothing here ever waits on the video thread: pictures come from the
// StreamTaps, which the video thread fills without waiting.
//
// Bounds: at most kMaxConnections connections, kMaxConnectionsPerAddress from one client address
// (more are closed at once, so that one host cannot hold them all), a connection idle for
// kIdleTimeoutS is closed, a request's line and headers fit in kRequestMemoryBytes (longer ones
// get 414 or 431) and its query in kMaxQueryParameters parameters (414 beyond), at most
// kMaxViewers live views (503 beyond). A connection that has not sent its whole request header
// kHeaderDeadlineS after it opened (or after its last answer) is closed, and at most
// kMaxHeaderWaits connections wait for a header at once (a new one closes the one that has
// waited longest), so that clients sending their header slowly can neither stay nor fill the
// server; live views and waiting picture requests, past their header, are not touched.
//
// Authentication: with viewers, every request needs one viewer's Digest credentials. With a
// metrics token, /metrics also takes "Authorization: Bearer <token>" (what Prometheus sends),
// and without viewers it takes nothing else. A viewer whose nonce the server has forgotten (it
// keeps a bounded number, and challenges to anyone take places) is told the nonce is stale, so
// that its browser logs in again without asking.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/secret_files.h"
#include "http/recent_events.h"
#include "http/web_status.h"

namespace velkor {

struct HttpSettings {
  std::string bind;                     // IPv4 or IPv6 address; empty: all IPv4 interfaces
  int port = 8080;                      // 1..65535; the server is not started for 0
  std::vector<RtspCredential> viewers;  // empty: no authentication; else Digest for every request
  std::string metrics_token;            // empty: none; else a Bearer token that opens /metrics
};

class HttpServer {
 public:
  static constexpr unsigned kMaxConnections = 256;
  static constexpr unsigned kMaxConnectionsPerAddress = 64;
  static constexpr unsigned kIdleTimeoutS = 5;
  static constexpr unsigned kHeaderDeadlineS = 5;
  static constexpr size_t kMaxHeaderWaits = kMaxConnections / 2;
  static constexpr size_t kMaxQueryParameters = 64;
  static constexpr size_t kRequestMemoryBytes = 32 * 1024;
  static constexpr int kMaxViewers = 12;
  static constexpr int kDefaultViewFps = 5;
  static constexpr int kMaxViewFps = 15;
  static constexpr size_t kEventsShown = 50;

  // `events` may be null (no event list: /api/events is an empty array).
  HttpServer(HttpSettings settings, std::shared_ptr<WebStatus> status,
             std::shared_ptr<RecentEvents> events);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  bool Start(std::string* error);
  void Stop();
  // The address of the page, "http://<host>:<port>/", with the host a client can open
  // (ClientHost).
  std::string PageUrl() const;

  struct Impl;  // libmicrohttpd's callbacks reach it

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor
