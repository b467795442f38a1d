#include "http/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <nettle/md5.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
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
// The connections are looked at this often for a request header that is late.
constexpr int kHeaderCheckMs = 100;
// Refused logins: the first few lines, then every Nth.
constexpr uint64_t kRefusalLogFirst = 5;
// With the limit above, refusals 1 to 5 are logged, then 100, 200 and so on, so repeated failures
// cannot flood the log.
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
// The marker of a request that was answered before its headers were read: it is not served.
int g_request_refused;

// The value of `name` in a Digest Authorization header ("" when it has none).
std::string DigestField(const std::string& header, const std::string& name) {
  for (size_t at = header.find(name + "="); at != std::string::npos;
       at = header.find(name + "=", at + 1)) {
    if (at > 0 && header[at - 1] != ' ' && header[at - 1] != ',') continue;  // cnonce for nonce
    size_t begin = at + name.size() + 1;
    if (begin < header.size() && header[begin] == '"') {
      ++begin;
      const size_t end = header.find('"', begin);
      return end == std::string::npos ? std::string() : header.substr(begin, end - begin);
    }
    return header.substr(begin, header.find_first_of(", ", begin) - begin);
  }
  return std::string();
}

// Equal texts, in a time that depends on the length of `given` only, not on where they differ.
bool SameSecret(const std::string& given, const std::string& secret) {
  if (secret.empty()) return false;
  size_t difference = given.size() ^ secret.size();
  for (size_t i = 0; i < given.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ secret[i % secret.size()]);
  }
  return difference == 0;
}

std::string Md5Hex(const std::string& text) {
  md5_ctx context;
  md5_init(&context);
  md5_update(&context, text.size(), reinterpret_cast<const uint8_t*>(text.data()));
  uint8_t digest[MD5_DIGEST_SIZE];
  md5_digest(&context, sizeof(digest), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const uint8_t byte : digest) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 15];
  }
  return hex;
}

// True when the request's Digest credentials (qop=auth) answer their nonce as `viewer`'s
// password does: the client knows the password, whatever libmicrohttpd thinks of the nonce.
bool KnowsPassword(MHD_Connection* connection, const std::string& method, const std::string& path,
                   const RtspCredential& viewer) {
  const char* value =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
  if (value == nullptr || strncasecmp(value, "Digest ", 7) != 0) return false;
  const std::string header = value + 7;
  const std::string nonce = DigestField(header, "nonce");
  const std::string nc = DigestField(header, "nc");
  const std::string cnonce = DigestField(header, "cnonce");
  const std::string uri = DigestField(header, "uri");
  std::string response = DigestField(header, "response");
  if (DigestField(header, "qop") != "auth" || nonce.empty() || nc.empty() || cnonce.empty() ||
      uri.substr(0, uri.find('?')) != path) {
    return false;
  }
  for (char& c : response) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string ha1 = Md5Hex(viewer.user + ":" + kRealm + ":" + viewer.password);
  const std::string ha2 = Md5Hex(method + ":" + uri);
  return SameSecret(response, Md5Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2));
}

// The token of "Authorization: Bearer <token>" (the scheme in any case), or null.
const char* BearerToken(MHD_Connection* connection) {
  const char* header =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
  if (header == nullptr || strncasecmp(header, "Bearer ", 7) != 0) return nullptr;
  header += 7;
  while (*header == ' ') ++header;
  return header;
}

// The socket of a connection, for the little done to it outside libmicrohttpd; -1 if unknown.
int SocketOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  return info != nullptr ? info->connect_fd : -1;
}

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

// An event's picture. It changes only when the track's best score rises, and the page asks for
// it with that score in the query, so a browser may keep it a while.
MHD_Result ReplyJpeg(MHD_Connection* connection, const std::vector<uint8_t>& jpeg) {
  MHD_Response* response = MHD_create_response_from_buffer(
      jpeg.size(), const_cast<uint8_t*>(jpeg.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "image/jpeg");
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "private, max-age=60");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  const MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return result;
}

// "/api/events/<id>/snapshot.jpg" -> id (decimal digits, at most 19); false for any other form.
bool ParseEventSnapshotPath(const std::string& path, uint64_t* id) {
  static const std::string kPrefix = "/api/events/";
  static const std::string kLeaf = "/snapshot.jpg";
  if (path.size() <= kPrefix.size() + kLeaf.size() ||
      path.compare(0, kPrefix.size(), kPrefix) != 0 ||
      path.compare(path.size() - kLeaf.size(), kLeaf.size(), kLeaf) != 0) {
    return false;
  }
  const std::string digits =
      path.substr(kPrefix.size(), path.size() - kPrefix.size() - kLeaf.size());
  if (digits.empty() || digits.size() > 19) return false;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  *id = value;
  return true;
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
  // A missing slash or an empty stream name is refused, but an empty second part is not:
  // "/api/cam/" gives "cam" and "", which Handle then answers with 404.
  if (slash == std::string::npos || slash == 0) return false;
  *stream = rest.substr(0, slash);
  *what = rest.substr(slash + 1);
  return what->find('/') == std::string::npos;
}

// A whole number from `low` to `high` written in decimal digits only.
bool ParseBounded(const char* text, int low, int high, int* value) {
  // Six digits at most keep the sum below at 999999 or less, so the int cannot overflow before the
  // range check. Leading zeros count as digits: "0012" gives 12.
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

// One TCP connection from its start to its close, as the header deadline sees it.
struct ConnectionState {
  MHD_Connection* connection = nullptr;
  // A duplicate of the connection's socket: shutting it down from the pacer ends the
  // connection, and since it is ours, its number cannot pass to another socket meanwhile.
  int socket = -1;
  // Guarded by the server's connection_mutex:
  bool waiting = true;     // for a request's header: false from the header to the answer
  int64_t waiting_ms = 0;  // monotonic: since when
  bool ended = false;      // shut down; closed soon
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
  // Open live views: raised in ServeMjpeg and lowered in FreeMjpeg, so each raise needs exactly
  // one matching release.
  std::atomic<int> viewers{0};
  std::atomic<uint64_t> refusals{0};

  // The Digest nonce table: the pool's threads share the one of the server, but each locks it with
  // a lock of its own, so two threads can write it at once (ThreadSanitizer shows it under a
  // flood of challenges). Every call that reads or writes nonces takes this lock first.
  Mutex digest_mutex;

  // Every open connection. Never held with pace_mutex.
  Mutex connection_mutex;
  std::set<ConnectionState*> connections GUARDED_BY(connection_mutex);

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

  void LogRefusal(MHD_Connection* connection, const std::string& method, const std::string& path,
                  const char* reason) {
    const uint64_t count = refusals.fetch_add(1) + 1;
    if (LogThinned(count, kRefusalLogFirst, kRefusalLogEvery)) {
      LogMessage(Logger::kWarn, "HTTP")
          << "HTTP " << method << " " << path << " from " << ClientAddress(connection)
          << " refused (401 Unauthorized): " << reason << " [" << count << " refused so far]\n";
    }
  }

  // True when the request may go on; otherwise a 401 with a Digest challenge is queued.
  bool Authorized(MHD_Connection* connection, const std::string& method, const std::string& path,
                  MHD_Result* result) {
    if (settings.viewers.empty()) return true;
    char* user = MHD_digest_auth_get_username(connection);
    int check = MHD_NO;
    bool stale = false;
    const char* reason = "no credentials";
    if (user != nullptr) {
      reason = "unknown user";
      for (const RtspCredential& viewer : settings.viewers) {
        if (viewer.user != user) continue;
        {
          MutexLock lock(digest_mutex);
          check = MHD_digest_auth_check2(connection, kRealm, user, viewer.password.c_str(),
                                         kNonceTimeoutS, MHD_DIGEST_ALG_MD5);
        }
        reason = "wrong password";
        // libmicrohttpd keeps a bounded table of nonces, and every challenge, also one to a
        // client without credentials, takes a place in it: a viewer's nonce can be pushed out,
        // and is then refused as a wrong password is. When the response shows that the client
        // knows the password, the nonce is called stale instead, and the browser takes a new
        // one without asking; a wrong password is still asked for again.
        stale = check == MHD_INVALID_NONCE ||
                (check == MHD_NO && KnowsPassword(connection, method, path, viewer));
        if (stale) reason = "stale nonce";
        break;
      }
      MHD_free(user);
    }
    if (check == MHD_YES) return true;
    if (!stale) LogRefusal(connection, method, path, reason);
    static const char kBody[] = "authentication required\n";
    MHD_Response* response = MHD_create_response_from_buffer(
        sizeof(kBody) - 1, const_cast<char*>(kBody), MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) {
      *result = MHD_NO;
      return false;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
    {
      MutexLock lock(digest_mutex);
      *result = MHD_queue_auth_fail_response2(connection, kRealm, "tesmora-opaque", response,
                                              stale ? MHD_YES : MHD_NO, MHD_DIGEST_ALG_MD5);
    }
    SpellAlgorithmAsClientsExpect(response);
    MHD_destroy_response(response);
    return false;
  }

  // /metrics with a metrics token. kAccepted for the token; kRefused, with a 401 queued in
  // `result`, for a wrong one, or for none when there are no viewers; kNoToken otherwise (then a
  // viewer's Digest credentials decide).
  enum class TokenCheck { kAccepted, kRefused, kNoToken };
  TokenCheck CheckMetricsToken(MHD_Connection* connection, const std::string& method,
                               const std::string& path, MHD_Result* result) {
    const char* token = BearerToken(connection);
    if (token != nullptr && SameSecret(token, settings.metrics_token)) return TokenCheck::kAccepted;
    if (token == nullptr && !settings.viewers.empty()) return TokenCheck::kNoToken;
    LogRefusal(connection, method, path, token == nullptr ? "no token" : "wrong token");
    static const char kBody[] = "authentication required\n";
    MHD_Response* response = MHD_create_response_from_buffer(
        sizeof(kBody) - 1, const_cast<char*>(kBody), MHD_RESPMEM_PERSISTENT);
    *result = MHD_NO;
    if (response == nullptr) return TokenCheck::kRefused;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
    MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE,
                            token == nullptr ? "Bearer realm=\"tesmora\""
                                             : "Bearer realm=\"tesmora\", error=\"invalid_token\"");
    *result = MHD_queue_response(connection, MHD_HTTP_UNAUTHORIZED, response);
    MHD_destroy_response(response);
    return TokenCheck::kRefused;
  }

  MHD_Result Handle(MHD_Connection* connection, const std::string& method, const std::string& path,
                    void** con_cls) {
    if (method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD) {
      return ReplyText(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD are served");
    }
    MHD_Result result = MHD_NO;
    TokenCheck token = TokenCheck::kNoToken;
    if (path == "/metrics" && !settings.metrics_token.empty()) {
      token = CheckMetricsToken(connection, method, path, &result);
      if (token == TokenCheck::kRefused) return result;
    }
    if (token != TokenCheck::kAccepted && !Authorized(connection, method, path, &result))
      return result;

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
    uint64_t event_id = 0;
    if (ParseEventSnapshotPath(path, &event_id)) {
      const std::shared_ptr<const SnapshotStore>& store = status->EventSnapshots();
      const std::shared_ptr<const JpegBytes> jpeg = store ? store->Find(event_id) : nullptr;
      if (!jpeg) {
        return ReplyText(connection, MHD_HTTP_NOT_FOUND,
                         "no snapshot of event " + std::to_string(event_id));
      }
      return ReplyJpeg(connection, *jpeg);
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

  static void Completed(void* cls, MHD_Connection* connection, void** con_cls,
                        MHD_RequestTerminationCode) {
    // The connection waits for its next request's header from now.
    static_cast<Impl*>(cls)->SetWaiting(connection, true);
    if (con_cls == nullptr || *con_cls == nullptr || *con_cls == &g_request_seen ||
        *con_cls == &g_request_refused) {
      return;
    }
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

  // Runs when MHD drops the response, whether the client left, the stream ended or the daemon
  // stops. It takes pace_mutex, so nobody may hold that lock while making MHD release a response.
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
  // came or whose wait ended; all of them once stopping. And closes the connections whose request
  // header is late.
  void PaceLoop() {
    MutexLock lock(pace_mutex);
    int64_t header_check_ms = 0;
    while (!stopping) {
      lock.WaitFor(pace_cv, std::chrono::milliseconds(kPacerTickMs));
      const int64_t now = MonotonicMs();
      if (now >= header_check_ms) {
        lock.Unlock();
        EndLateHeaders();
        lock.Lock();
        header_check_ms = now + kHeaderCheckMs;
      }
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

  void SetWaiting(MHD_Connection* connection, bool waiting) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info == nullptr || info->socket_context == nullptr) return;
    auto* state = static_cast<ConnectionState*>(info->socket_context);
    MutexLock lock(connection_mutex);
    if (state->ended) return;
    if (!state->waiting && waiting) state->waiting_ms = MonotonicMs();
    state->waiting = waiting;
  }

  // Ends a connection: its socket is shut down, libmicrohttpd then closes it.
  void EndConnection(ConnectionState* state) REQUIRES(connection_mutex) {
    state->waiting = false;
    state->ended = true;
    if (state->socket >= 0) shutdown(state->socket, SHUT_RDWR);
  }

  static void NotifyConnection(void* cls, MHD_Connection* connection, void** socket_context,
                               MHD_ConnectionNotificationCode code) {
    Impl* self = static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* state = new ConnectionState;
      state->connection = connection;
      const int fd = SocketOf(connection);
      state->socket = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
      state->waiting_ms = MonotonicMs();
      *socket_context = state;
      MutexLock lock(self->connection_mutex);
      self->connections.insert(state);
      // Room for new clients: beyond kMaxHeaderWaits, the one that has waited longest goes.
      size_t waiting = 0;
      ConnectionState* oldest = nullptr;
      for (ConnectionState* other : self->connections) {
        if (!other->waiting) continue;
        ++waiting;
        if (other != state && (oldest == nullptr || other->waiting_ms < oldest->waiting_ms))
          oldest = other;
      }
      if (waiting > HttpServer::kMaxHeaderWaits && oldest != nullptr) self->EndConnection(oldest);
      return;
    }
    auto* state = static_cast<ConnectionState*>(*socket_context);
    if (state == nullptr) return;
    {
      MutexLock lock(self->connection_mutex);
      self->connections.erase(state);
    }
    if (state->socket >= 0) close(state->socket);
    delete state;
    *socket_context = nullptr;
  }

  // Closes the connections whose request header is later than kHeaderDeadlineS.
  void EndLateHeaders() {
    const int64_t late = MonotonicMs() - static_cast<int64_t>(HttpServer::kHeaderDeadlineS) * 1000;
    MutexLock lock(connection_mutex);
    for (ConnectionState* state : connections) {
      if (state->waiting && state->waiting_ms <= late) EndConnection(state);
    }
  }

  // Called with the request line, before libmicrohttpd parses its query into the connection's
  // memory: a query of more parameters than that memory holds would make it close the
  // connection without a word. Such a request is answered 414 here, on the socket, before
  // anything else was sent on it, and then closed (the access handler sees the marker).
  static void* UriSeen(void*, const char* uri, MHD_Connection* connection) {
    const char* query = std::strchr(uri, '?');
    if (query == nullptr) return nullptr;
    size_t parameters = 1;
    for (const char* p = query + 1; *p != '\0' && *p != '#'; ++p) parameters += *p == '&';
    if (parameters <= HttpServer::kMaxQueryParameters) return nullptr;
    static const std::string kAnswer = [] {
      const std::string body = "a query may hold at most " +
                               std::to_string(HttpServer::kMaxQueryParameters) + " parameters\n";
      return "HTTP/1.1 414 URI Too Long\r\nConnection: close\r\nContent-Type: text/plain; "
             "charset=utf-8\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body;
    }();
    const int fd = SocketOf(connection);
    if (fd >= 0) {
      // A short answer fits a socket's buffer at once; nothing more is tried.
      const ssize_t sent = send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      static_cast<void>(sent);
      shutdown(fd, SHUT_WR);
    }
    return &g_request_refused;
  }

  static MHD_Result Access(void* cls, MHD_Connection* connection, const char* url,
                           const char* method, const char*, const char*, size_t* upload_data_size,
                           void** con_cls) {
    if (*con_cls == &g_request_refused) return MHD_NO;  // answered already: closed
    if (*con_cls == nullptr) {
      // The whole header is in: the header deadline no longer applies to this request.
      static_cast<Impl*>(cls)->SetWaiting(connection, false);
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
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::Completed, &s, MHD_OPTION_NOTIFY_CONNECTION,
      &Impl::NotifyConnection, &s, MHD_OPTION_URI_LOG_CALLBACK, &Impl::UriSeen, &s,
      MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address), MHD_OPTION_THREAD_POOL_SIZE, 4u,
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
