#include "http/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <set>
#include <thread>
#include <utility>

#include "common/client_address.h"
#include "common/clock.h"
#include "common/logger.h"
#include "common/thread_annotations.h"
#include "http/jpeg_snapshots.h"
#include "http/status_report.h"
#include "http/web_page.h"

namespace velkor {
namespace {

constexpr char kRealm[] = "tesmora";
constexpr char kBoundary[] = "tesmoraframe";
constexpr unsigned kNonceTimeoutS = 300;
// The live views are looked at this often for a picture that is due.
constexpr int kPacerTickMs = 10;
// How long a request for a picture waits for the next one when nobody asked lately.
constexpr int kPictureWaitMs = 2000;
// Refused logins: the first few lines, then every Nth.
constexpr uint64_t kRefusalLogFirst = 5;
constexpr uint64_t kRefusalLogEvery = 100;

// The challenge names its algorithm "md5", in lower case, which ffmpeg (it then sends no
// credentials) and Python's urllib (it refuses the algorithm) do not take: it becomes "MD5", the
// spelling of the Digest standard. The response is queued but not sent yet (that happens after
// the handler returns), so its header can still be replaced.
void SpellAlgorithmAsClientsExpect(MHD_Response* response) {
  const char* header = MHD_get_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE);
  if (header == nullptr) return;
  std::string challenge = header;
  const std::string lower = "algorithm=md5";
  const size_t at = challenge.find(lower);
  if (at == std::string::npos) return;
  challenge.replace(at, lower.size(), "algorithm=MD5");
  MHD_del_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE, header);
  MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE, challenge.c_str());
}

// A request's per-connection marker: the first call of the access handler only sets it.
int g_request_seen;

std::string ClientAddress(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return "?";
  char text[INET6_ADDRSTRLEN] = "?";
  const sockaddr* address = info->client_addr;
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  return "?";
}

MHD_Result Reply(MHD_Connection* connection, unsigned status, const std::string& type,
                 const std::string& body) {
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type.c_str());
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  const MHD_Result result = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return result;
}

MHD_Result ReplyText(MHD_Connection* connection, unsigned status, const std::string& text) {
  return Reply(connection, status, "text/plain; charset=utf-8", text + "\n");
}

// "/api/<stream>/<what>" -> stream, what; false for any other form.
bool SplitApiPath(const std::string& path, std::string* stream, std::string* what) {
  static const std::string kPrefix = "/api/";
  if (path.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  const std::string rest = path.substr(kPrefix.size());
  const size_t slash = rest.find('/');
  if (slash == std::string::npos || slash == 0) return false;
  *stream = rest.substr(0, slash);
  *what = rest.substr(slash + 1);
  return what->find('/') == std::string::npos;
}

// A whole number from `low` to `high` written in decimal digits only.
bool ParseBounded(const char* text, int low, int high, int* value) {
  if (text == nullptr || *text == '\0' || std::strlen(text) > 6) return false;
  int number = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    number = number * 10 + (*p - '0');
  }
  if (number < low || number > high) return false;
  *value = number;
  return true;
}

}  // namespace

// One live MJPEG view: its connection, its pace and the part being sent.
struct MjpegViewer {
  HttpServer::Impl* server = nullptr;
  MHD_Connection* connection = nullptr;
  std::shared_ptr<JpegSnapshots> jpegs;
  int interval_ms = 200;
  int64_t due_ms = 0;                       // monotonic; the next picture is not sent before
  uint64_t last_sequence = 0;               // the picture sent last
  std::shared_ptr<const JpegPicture> jpeg;  // the picture being sent
  std::string head;                         // its part header
  size_t offset = 0;                        // bytes of head + jpeg + "\r\n" sent
};

// A request for latest.jpg waiting for the next picture: its connection is suspended (it holds
// no thread) until the picture comes, its wait ends or the server stops; then it is answered.
struct LatestWait {
  MHD_Connection* connection = nullptr;
  std::shared_ptr<JpegSnapshots> jpegs;
  uint64_t after = 0;       // the sequence a newer picture passes
  int64_t deadline_ms = 0;  // monotonic
};

struct HttpServer::Impl {
  HttpSettings settings;
  std::shared_ptr<WebStatus> status;
  std::shared_ptr<RecentEvents> events;
  std::vector<std::pair<std::string, std::shared_ptr<JpegSnapshots>>>
      jpegs;                        // by stream name, fixed
  std::vector<char> digest_random;  // lives as long as the daemon
  MHD_Daemon* daemon = nullptr;
  uint16_t port = 0;
  std::atomic<int> viewers{0};
  std::atomic<uint64_t> refusals{0};

  // MHD suspend and resume happen under pace_mutex. A view's due_ms is read by the pacer only
  // while the view is in `suspended`, and written by its own connection only while it is not.
  Mutex pace_mutex;
  std::condition_variable pace_cv;
  std::set<MjpegViewer*> suspended GUARDED_BY(pace_mutex);
  std::set<LatestWait*> waiting GUARDED_BY(pace_mutex);
  bool stopping GUARDED_BY(pace_mutex) = false;
  std::thread pacer;

  std::shared_ptr<JpegSnapshots> JpegsOf(const std::string& stream) const {
    for (const auto& [name, snapshots] : jpegs) {
      if (name == stream) return snapshots;
    }
    return nullptr;
  }

  // True when the request may go on; otherwise a 401 with a Digest challenge is queued.
  bool Authorized(MHD_Connection* connection, const std::string& method, const std::string& path,
                  MHD_Result* result) {
    if (settings.viewers.empty()) return true;
    char* user = MHD_digest_auth_get_username(connection);
    int check = MHD_NO;
    const char* reason = "no credentials";
    if (user != nullptr) {
      reason = "unknown user";
      for (const RtspCredential& viewer : settings.viewers) {
        if (viewer.user != user) continue;
        check = MHD_digest_auth_check2(connection, kRealm, user, viewer.password.c_str(),
                                       kNonceTimeoutS, MHD_DIGEST_ALG_MD5);
        reason = check == MHD_INVALID_NONCE ? "stale nonce" : "wrong password";
        break;
      }
      MHD_free(user);
    }
    if (check == MHD_YES) return true;
    if (check != MHD_INVALID_NONCE) {
      const uint64_t count = refusals.fetch_add(1) + 1;
      if (LogThinned(count, kRefusalLogFirst, kRefusalLogEvery)) {
        LogMessage(Logger::kWarn, "HTTP")
            << "HTTP " << method << " " << path << " from " << ClientAddress(connection)
            << " refused (401 Unauthorized): " << reason << " [" << count << " refused so far]\n";
      }
    }
    static const char kBody[] = "authentication required\n";
    MHD_Response* response = MHD_create_response_from_buffer(
        sizeof(kBody) - 1, const_cast<char*>(kBody), MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) {
      *result = MHD_NO;
      return false;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
    *result = MHD_queue_auth_fail_response2(connection, kRealm, "tesmora-opaque", response,
                                            check == MHD_INVALID_NONCE ? MHD_YES : MHD_NO,
                                            MHD_DIGEST_ALG_MD5);
    SpellAlgorithmAsClientsExpect(response);
    MHD_destroy_response(response);
    return false;
  }

  MHD_Result Handle(MHD_Connection* connection, const std::string& method, const std::string& path,
                    void** con_cls) {
    if (method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD) {
      return ReplyText(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD are served");
    }
    MHD_Result result = MHD_NO;
    if (!Authorized(connection, method, path, &result)) return result;

    if (path == "/")
      return Reply(connection, MHD_HTTP_OK, "text/html; charset=utf-8", WebPageHtml());
    if (path == "/api/stats")
      return Reply(connection, MHD_HTTP_OK, "application/json", StatsJson(*status));
    if (path == "/metrics") {
      return Reply(connection, MHD_HTTP_OK, "text/plain; version=0.0.4; charset=utf-8",
                   MetricsText(*status));
    }
    if (path == "/api/events") {
      std::string body = "[";
      if (events) {
        const std::vector<std::string> newest = events->Newest(HttpServer::kEventsShown);
        for (size_t i = 0; i < newest.size(); ++i) body += (i == 0 ? "" : ",") + newest[i];
      }
      body += "]";
      return Reply(connection, MHD_HTTP_OK, "application/json", body);
    }
    std::string stream;
    std::string what;
    if (SplitApiPath(path, &stream, &what) && (what == "latest.jpg" || what == "mjpeg")) {
      const std::shared_ptr<JpegSnapshots> snapshots = JpegsOf(stream);
      if (!snapshots)
        return ReplyText(connection, MHD_HTTP_NOT_FOUND, "no enabled stream named " + stream);
      if (what == "latest.jpg") return ServeLatest(connection, snapshots, con_cls);
      return ServeMjpeg(connection, snapshots);
    }
    return ReplyText(connection, MHD_HTTP_NOT_FOUND, "not found: " + path);
  }

  // The latest picture; when it may be old or there is none, the request waits (suspended, no
  // thread held) up to kPictureWaitMs for the next one, and is answered when resumed.
  MHD_Result ServeLatest(MHD_Connection* connection,
                         const std::shared_ptr<JpegSnapshots>& snapshots, void** con_cls) {
    uint64_t after = 0;
    if (snapshots->WouldWait(&after)) {
      auto* wait = new LatestWait{connection, snapshots, after, MonotonicMs() + kPictureWaitMs};
      MutexLock lock(pace_mutex);
      if (!stopping) {
        *con_cls = wait;  // freed when the request completes
        waiting.insert(wait);
        MHD_suspend_connection(connection);
        return MHD_YES;
      }
      delete wait;
    }
    return AnswerLatest(connection, *snapshots);
  }

  MHD_Result AnswerLatest(MHD_Connection* connection, JpegSnapshots& snapshots) {
    std::string error;
    const std::shared_ptr<const JpegPicture> jpeg = snapshots.Latest(0, &error);
    if (!jpeg) return ReplyText(connection, MHD_HTTP_SERVICE_UNAVAILABLE, error);
    const std::string body(jpeg->bytes.begin(), jpeg->bytes.end());
    return Reply(connection, MHD_HTTP_OK, "image/jpeg", body);
  }

  static void Completed(void* cls, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
    if (con_cls == nullptr || *con_cls == nullptr || *con_cls == &g_request_seen) return;
    auto* wait = static_cast<LatestWait*>(*con_cls);
    {
      MutexLock lock(static_cast<Impl*>(cls)->pace_mutex);
      static_cast<Impl*>(cls)->waiting.erase(wait);
    }
    delete wait;
    *con_cls = nullptr;
  }

  MHD_Result ServeMjpeg(MHD_Connection* connection,
                        const std::shared_ptr<JpegSnapshots>& snapshots) {
    int fps = HttpServer::kDefaultViewFps;
    const char* asked = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "fps");
    if (asked != nullptr && !ParseBounded(asked, 1, HttpServer::kMaxViewFps, &fps)) {
      return ReplyText(
          connection, MHD_HTTP_BAD_REQUEST,
          "fps must be a whole number from 1 to " + std::to_string(HttpServer::kMaxViewFps));
    }
    if (viewers.fetch_add(1) >= HttpServer::kMaxViewers) {
      viewers.fetch_sub(1);
      return ReplyText(
          connection, MHD_HTTP_SERVICE_UNAVAILABLE,
          "too many live views (at most " + std::to_string(HttpServer::kMaxViewers) + ")");
    }
    auto* viewer = new MjpegViewer;
    viewer->server = this;
    viewer->connection = connection;
    viewer->jpegs = snapshots;
    viewer->interval_ms = 1000 / fps;
    MHD_Response* response = MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, 32 * 1024, &Impl::ReadMjpeg, viewer, &Impl::FreeMjpeg);
    if (response == nullptr) {
      FreeMjpeg(viewer);
      return MHD_NO;
    }
    MHD_add_response_header(
        response, MHD_HTTP_HEADER_CONTENT_TYPE,
        (std::string("multipart/x-mixed-replace; boundary=") + kBoundary).c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    const MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return result;
  }

  static ssize_t ReadMjpeg(void* cls, uint64_t, char* buf, size_t max) {
    auto* viewer = static_cast<MjpegViewer*>(cls);
    Impl* self = viewer->server;
    const size_t part_size =
        viewer->jpeg ? viewer->head.size() + viewer->jpeg->bytes.size() + 2 : 0;
    if (viewer->offset >= part_size) {
      std::shared_ptr<const JpegPicture> next;
      const int64_t now = MonotonicMs();
      if (now >= viewer->due_ms) next = viewer->jpegs->Newer(viewer->last_sequence);
      if (!next) {
        // Nothing to send yet: leave the event loop until the pacer finds the view due.
        MutexLock lock(self->pace_mutex);
        if (self->stopping) return MHD_CONTENT_READER_END_OF_STREAM;
        if (now >= viewer->due_ms) viewer->due_ms = now + kPacerTickMs;
        self->suspended.insert(viewer);
        MHD_suspend_connection(viewer->connection);
        return 0;
      }
      viewer->due_ms = std::max(viewer->due_ms + viewer->interval_ms, now);
      viewer->last_sequence = next->sequence;
      viewer->head =
          std::string("--") + kBoundary +
          "\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(next->bytes.size()) +
          "\r\n\r\n";
      viewer->jpeg = std::move(next);
      viewer->offset = 0;
    }
    // Copy from head, picture and the closing line end, in that order.
    const std::string& head = viewer->head;
    const std::vector<uint8_t>& bytes = viewer->jpeg->bytes;
    size_t written = 0;
    while (written < max) {
      const size_t at = viewer->offset;
      const uint8_t* from = nullptr;
      size_t left = 0;
      if (at < head.size()) {
        from = reinterpret_cast<const uint8_t*>(head.data()) + at;
        left = head.size() - at;
      } else if (at < head.size() + bytes.size()) {
        from = bytes.data() + (at - head.size());
        left = head.size() + bytes.size() - at;
      } else if (at < head.size() + bytes.size() + 2) {
        static const uint8_t kLineEnd[2] = {'\r', '\n'};
        from = kLineEnd + (at - head.size() - bytes.size());
        left = head.size() + bytes.size() + 2 - at;
      } else {
        break;
      }
      const size_t n = std::min(left, max - written);
      std::memcpy(buf + written, from, n);
      written += n;
      viewer->offset += n;
    }
    return static_cast<ssize_t>(written);
  }

  static void FreeMjpeg(void* cls) {
    auto* viewer = static_cast<MjpegViewer*>(cls);
    {
      MutexLock lock(viewer->server->pace_mutex);
      viewer->server->suspended.erase(viewer);
    }
    viewer->server->viewers.fetch_sub(1);
    delete viewer;
  }

  // Resumes the live views whose next picture is due, and the latest.jpg requests whose picture
  // came or whose wait ended; all of them once stopping.
  void PaceLoop() {
    MutexLock lock(pace_mutex);
    while (!stopping) {
      lock.WaitFor(pace_cv, std::chrono::milliseconds(kPacerTickMs));
      const int64_t now = MonotonicMs();
      for (auto it = suspended.begin(); it != suspended.end();) {
        if (stopping || now >= (*it)->due_ms) {
          MHD_resume_connection((*it)->connection);
          it = suspended.erase(it);
        } else {
          ++it;
        }
      }
      if (waiting.empty()) continue;
      // The pictures held are looked at without pace_mutex, which is never held with a tap's.
      std::vector<std::pair<LatestWait*, std::shared_ptr<JpegSnapshots>>> waits;
      for (LatestWait* wait : waiting) waits.emplace_back(wait, wait->jpegs);
      lock.Unlock();
      std::set<LatestWait*> ready;
      for (const auto& [wait, jpegs] : waits) {
        if (jpegs->HeldSequence() > wait->after) ready.insert(wait);
      }
      lock.Lock();
      for (auto it = waiting.begin(); it != waiting.end();) {
        if (stopping || now >= (*it)->deadline_ms || ready.count(*it) > 0) {
          MHD_resume_connection((*it)->connection);
          it = waiting.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  static MHD_Result Access(void* cls, MHD_Connection* connection, const char* url,
                           const char* method, const char*, const char*, size_t* upload_data_size,
                           void** con_cls) {
    if (*con_cls == nullptr) {
      *con_cls = &g_request_seen;
      return MHD_YES;
    }
    if (*upload_data_size != 0) {
      *upload_data_size = 0;  // a body is not used by any path; its bytes are dropped
      return MHD_YES;
    }
    if (*con_cls != &g_request_seen) {
      // A latest.jpg request resumed after its wait: authorised already, answered now.
      return static_cast<Impl*>(cls)->AnswerLatest(connection,
                                                   *static_cast<LatestWait*>(*con_cls)->jpegs);
    }
    return static_cast<Impl*>(cls)->Handle(connection, method, url, con_cls);
  }
};

HttpServer::HttpServer(HttpSettings settings, std::shared_ptr<WebStatus> status,
                       std::shared_ptr<RecentEvents> events)
    : impl_(std::make_unique<Impl>()) {
  impl_->settings = std::move(settings);
  impl_->status = std::move(status);
  impl_->events = std::move(events);
  for (const auto& tap : impl_->status->streams()) {
    impl_->jpegs.emplace_back(tap->name(), std::make_shared<JpegSnapshots>(tap));
  }
}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Start(std::string* error) {
  Impl& s = *impl_;
  if (s.daemon != nullptr) return true;
  if (s.settings.port < 1 || s.settings.port > 65535) {
    *error = "--http-port must be from 0 to 65535: " + std::to_string(s.settings.port);
    return false;
  }
  sockaddr_storage address{};
  unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME;
  const std::string& bind = s.settings.bind.empty() ? std::string("0.0.0.0") : s.settings.bind;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, bind.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(s.settings.port));
  } else if (inet_pton(AF_INET6, bind.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(s.settings.port));
    flags |= MHD_USE_IPv6;
  } else {
    *error = "the HTTP server cannot bind to " + bind;
    return false;
  }
  s.digest_random.resize(32);
  if (getrandom(s.digest_random.data(), s.digest_random.size(), 0) !=
      static_cast<ssize_t>(s.digest_random.size())) {
    *error = "no random bytes for the Digest nonces";
    return false;
  }
  {
    MutexLock lock(s.pace_mutex);
    s.stopping = false;
  }
  s.daemon = MHD_start_daemon(
      flags, static_cast<uint16_t>(s.settings.port), nullptr, nullptr, &Impl::Access, &s,
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::Completed, &s, MHD_OPTION_SOCK_ADDR,
      reinterpret_cast<sockaddr*>(&address), MHD_OPTION_THREAD_POOL_SIZE, 4u,
      MHD_OPTION_CONNECTION_LIMIT, kMaxConnections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
      kMaxConnectionsPerAddress, MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutS,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kRequestMemoryBytes, MHD_OPTION_DIGEST_AUTH_RANDOM,
      s.digest_random.size(), s.digest_random.data(), MHD_OPTION_NONCE_NC_SIZE, 1000u,
      MHD_OPTION_END);
  if (s.daemon == nullptr) {
    *error = "the HTTP server cannot listen on " + bind + ":" + std::to_string(s.settings.port) +
             ": " + std::strerror(errno);
    return false;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(s.daemon, MHD_DAEMON_INFO_BIND_PORT);
  s.port = info != nullptr ? info->port : static_cast<uint16_t>(s.settings.port);
  s.pacer = std::thread([&s] { s.PaceLoop(); });
  return true;
}

void HttpServer::Stop() {
  Impl& s = *impl_;
  if (s.daemon == nullptr) return;
  // Every suspended view must be resumed before the daemon stops; none suspends after this.
  {
    MutexLock lock(s.pace_mutex);
    s.stopping = true;
  }
  s.pace_cv.notify_all();
  if (s.pacer.joinable()) s.pacer.join();
  {
    MutexLock lock(s.pace_mutex);
    for (MjpegViewer* viewer : s.suspended) MHD_resume_connection(viewer->connection);
    s.suspended.clear();
    for (LatestWait* wait : s.waiting) MHD_resume_connection(wait->connection);
    s.waiting.clear();
  }
  MHD_stop_daemon(s.daemon);
  s.daemon = nullptr;
}

std::string HttpServer::PageUrl() const {
  return "http://" + ClientHost(impl_->settings.bind) + ":" + std::to_string(impl_->port) + "/";
}

}  // namespace velkor
