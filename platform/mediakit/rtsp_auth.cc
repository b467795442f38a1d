// Who may watch: the event hooks of mk_mediakit.h (mk_events_listen) and the GstRTSPAuth
// subclass that asks them at every request. The realm hook decides whether a path needs
// credentials; the auth hook gives the password (or its MD5 form) of the user a client names,
// and the client's Digest response is checked against it with gst/rtsp's digest functions.
// Basic is not offered: it would send the password itself over the network, and the RTSP
// clients in use (ffmpeg/ffplay, VLC, GStreamer, NVRs) all speak Digest.
//
// Nonces carry their own proof: a random part and an HMAC of it under a key made at start, so
// any nonce this process issued is accepted for as long as it runs, without a table to bound.
//
// Runs on the RTSP server's client threads.

#include <sys/random.h>

#include <atomic>
#include <cstring>
#include <string>

#include "common/logger.h"
#include "platform/mediakit/mediakit_internal.h"
#include <mk_mediakit.h>

struct mk_media_info_t {
  std::string path;  // "/<app>/<stream>" as requested
};

struct mk_sock_info_t {
  std::string ip;
  uint16_t port = 0;
};

struct mk_rtsp_get_realm_invoker_t {
  bool answered = false;
  std::string realm;
};

struct mk_rtsp_auth_invoker_t {
  bool answered = false;
  bool encrypted = false;
  std::string value;  // the password, or MD5(user:realm:password) in hex
};

namespace mediakit {
namespace {

// The first refusals are logged, then every kRefusalLogEvery-th, so that a client retrying in a
// loop cannot flood the log.
constexpr uint64_t kRefusalLogFirst = 5;
constexpr uint64_t kRefusalLogEvery = 100;
constexpr size_t kNonceRandomBytes = 16;
constexpr size_t kNonceProofChars = 32;

velkor::Mutex g_events_mutex;
mk_events g_events GUARDED_BY(g_events_mutex){};
std::atomic<uint64_t> g_refusals{0};

std::string RandomBytes(size_t count) {
  std::string bytes(count, '\0');
  size_t done = 0;
  while (done < count) {
    const ssize_t n = getrandom(&bytes[done], count - done, 0);
    if (n > 0) done += static_cast<size_t>(n);
  }
  return bytes;
}

// The key of the nonce proofs, made once per process.
const std::string& NonceKey() {
  static const std::string key = RandomBytes(32);
  return key;
}

std::string NonceProof(const std::string& random_hex) {
  const std::string& key = NonceKey();
  gchar* mac =
      g_compute_hmac_for_string(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(key.data()),
                                key.size(), random_hex.c_str(), -1);
  std::string proof(mac, kNonceProofChars);
  g_free(mac);
  return proof;
}

std::string NewNonce() {
  static const char kHex[] = "0123456789abcdef";
  std::string random_hex;
  for (unsigned char b : RandomBytes(kNonceRandomBytes)) {
    random_hex.push_back(kHex[b >> 4]);
    random_hex.push_back(kHex[b & 15]);
  }
  return random_hex + NonceProof(random_hex);
}

// Comparison whose time does not depend on where the texts differ.
bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool NonceIsOurs(const std::string& nonce) {
  if (nonce.size() != kNonceRandomBytes * 2 + kNonceProofChars) return false;
  const std::string random_hex = nonce.substr(0, kNonceRandomBytes * 2);
  return SameText(NonceProof(random_hex), nonce.substr(kNonceRandomBytes * 2));
}

mk_events CurrentEvents() {
  velkor::MutexLock lock(g_events_mutex);
  return g_events;
}

mk_sock_info_t Peer(GstRTSPContext* ctx) {
  mk_sock_info_t peer;
  GstRTSPConnection* connection =
      ctx->client ? gst_rtsp_client_get_connection(ctx->client) : nullptr;
  if (connection == nullptr) return peer;
  if (const gchar* ip = gst_rtsp_connection_get_ip(connection)) peer.ip = ip;
  if (GSocket* socket = gst_rtsp_connection_get_read_socket(connection)) {
    if (GSocketAddress* address = g_socket_get_remote_address(socket, nullptr)) {
      if (G_IS_INET_SOCKET_ADDRESS(address)) {
        peer.port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(address));
      }
      g_object_unref(address);
    }
  }
  return peer;
}

mk_media_info_t Requested(GstRTSPContext* ctx) {
  mk_media_info_t info;
  if (ctx->uri != nullptr && ctx->uri->abspath != nullptr) info.path = ctx->uri->abspath;
  return info;
}

// The realm the hook gives for this request; empty: open. False when a hook is installed and
// did not answer (the request is refused).
bool RealmFor(GstRTSPContext* ctx, const mk_events& events, std::string* realm) {
  realm->clear();
  if (events.on_mk_rtsp_get_realm == nullptr) return true;
  mk_media_info_t info = Requested(ctx);
  mk_sock_info_t peer = Peer(ctx);
  mk_rtsp_get_realm_invoker_t invoker;
  events.on_mk_rtsp_get_realm(&info, &invoker, &peer);
  if (!invoker.answered) return false;
  // The realm goes into a quoted header value.
  for (char c : invoker.realm) {
    if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) realm->push_back(c);
  }
  return true;
}

const char* ParamValue(GstRTSPAuthCredential* credential, const char* name) {
  for (GstRTSPAuthParam** param = credential->params; param != nullptr && *param != nullptr;
       ++param) {
    if ((*param)->name != nullptr && g_ascii_strcasecmp((*param)->name, name) == 0) {
      return (*param)->value;
    }
  }
  return nullptr;
}

// Checks the request's Digest credentials against the password the auth hook gives. Returns
// nullptr on success, else why the request is refused.
const char* CheckDigest(GstRTSPContext* ctx, const mk_events& events, const std::string& realm) {
  GstRTSPAuthCredential** credentials =
      gst_rtsp_message_parse_auth_credentials(ctx->request, GST_RTSP_HDR_AUTHORIZATION);
  if (credentials == nullptr || credentials[0] == nullptr) {
    if (credentials != nullptr) gst_rtsp_auth_credentials_free(credentials);
    return "no credentials";
  }
  const char* refusal = "no Digest credentials";
  for (GstRTSPAuthCredential** it = credentials; *it != nullptr; ++it) {
    if ((*it)->scheme != GST_RTSP_AUTH_DIGEST) continue;
    const char* user = ParamValue(*it, "username");
    const char* their_realm = ParamValue(*it, "realm");
    const char* nonce = ParamValue(*it, "nonce");
    const char* uri = ParamValue(*it, "uri");
    const char* response = ParamValue(*it, "response");
    if (user == nullptr || their_realm == nullptr || nonce == nullptr || uri == nullptr ||
        response == nullptr) {
      refusal = "incomplete Digest credentials";
      break;
    }
    if (realm != their_realm || !NonceIsOurs(nonce)) {
      refusal = "stale or foreign Digest challenge";
      break;
    }
    refusal = "wrong user or password";
    if (events.on_mk_rtsp_auth == nullptr) break;
    mk_media_info_t info = Requested(ctx);
    mk_sock_info_t peer = Peer(ctx);
    mk_rtsp_auth_invoker_t invoker;
    events.on_mk_rtsp_auth(&info, realm.c_str(), user, 0, &invoker, &peer);
    if (!invoker.answered) break;
    const char* method = gst_rtsp_method_as_text(ctx->method);
    gchar* expected = invoker.encrypted ? gst_rtsp_generate_digest_auth_response_from_md5(
                                              nullptr, method, invoker.value.c_str(), uri, nonce)
                                        : gst_rtsp_generate_digest_auth_response(
                                              nullptr, method, realm.c_str(), user,
                                              invoker.value.c_str(), uri, nonce);
    // An MD5 answer that is not 32 hex digits matches nothing.
    const bool well_formed = !invoker.encrypted || invoker.value.size() == 32;
    if (expected != nullptr && well_formed && SameText(expected, response)) refusal = nullptr;
    g_free(expected);
    break;
  }
  gst_rtsp_auth_credentials_free(credentials);
  return refusal;
}

void LogRefusal(GstRTSPContext* ctx, const char* reason) {
  const uint64_t count = g_refusals.fetch_add(1) + 1;
  if (!velkor::LogThinned(count, kRefusalLogFirst, kRefusalLogEvery)) return;
  const mk_sock_info_t peer = Peer(ctx);
  const mk_media_info_t info = Requested(ctx);
  Log(3, "RTSP %s %s from %s:%u refused (401 Unauthorized): %s [%llu refused so far]",
      gst_rtsp_method_as_text(ctx->method), info.path.c_str(), peer.ip.c_str(), peer.port, reason,
      static_cast<unsigned long long>(count));
}

}  // namespace
}  // namespace mediakit

// ---- the GstRTSPAuth subclass --------------------------------------------------------------

struct MkRtspAuth {
  GstRTSPAuth parent;
};
struct MkRtspAuthClass {
  GstRTSPAuthClass parent_class;
};

G_DEFINE_TYPE(MkRtspAuth, mk_rtsp_auth, GST_TYPE_RTSP_AUTH)

namespace {

gboolean MkAuthenticate(GstRTSPAuth*, GstRTSPContext* ctx) {
  using namespace mediakit;
  const mk_events events = CurrentEvents();
  std::string realm;
  const char* refusal = nullptr;
  if (!RealmFor(ctx, events, &realm)) {
    refusal = "the realm hook gave no answer";
  } else if (!realm.empty()) {
    refusal = CheckDigest(ctx, events, realm);
  }
  if (refusal != nullptr) {
    LogRefusal(ctx, refusal);
    return FALSE;  // the base class answers 401 with our challenge
  }
  // Every viewer may see every path: one role, granted on every factory (MakeFactory). The
  // context borrows the token, so it is made once and kept for the life of the process.
  static GstRTSPToken* const viewer = gst_rtsp_token_new(
      GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, mediakit::kViewerRole, nullptr);
  ctx->token = viewer;
  return TRUE;
}

void MkGenerateAuthenticateHeader(GstRTSPAuth*, GstRTSPContext* ctx) {
  using namespace mediakit;
  std::string realm;
  if (!RealmFor(ctx, CurrentEvents(), &realm) || realm.empty()) return;
  const std::string challenge = "Digest realm=\"" + realm + "\", nonce=\"" + NewNonce() + "\"";
  gst_rtsp_message_add_header(ctx->response, GST_RTSP_HDR_WWW_AUTHENTICATE, challenge.c_str());
}

}  // namespace

static void mk_rtsp_auth_class_init(MkRtspAuthClass* klass) {
  klass->parent_class.authenticate = MkAuthenticate;
  klass->parent_class.generate_authenticate_header = MkGenerateAuthenticateHeader;
}

static void mk_rtsp_auth_init(MkRtspAuth*) {}

namespace mediakit {

GstRTSPAuth* NewHookAuth() { return GST_RTSP_AUTH(g_object_new(mk_rtsp_auth_get_type(), nullptr)); }

}  // namespace mediakit

extern "C" {

void mk_events_listen(const mk_events* events) {
  velkor::MutexLock lock(mediakit::g_events_mutex);
  mediakit::g_events = events != nullptr ? *events : mk_events{};
}

void mk_rtsp_get_realm_invoker_do(const mk_rtsp_get_realm_invoker ctx, const char* realm) {
  if (ctx == nullptr) return;
  ctx->answered = true;
  ctx->realm = realm != nullptr ? realm : "";
}

void mk_rtsp_auth_invoker_do(const mk_rtsp_auth_invoker ctx, int encrypted,
                             const char* pwd_or_md5) {
  if (ctx == nullptr) return;
  ctx->answered = true;
  ctx->encrypted = encrypted != 0;
  ctx->value = pwd_or_md5 != nullptr ? pwd_or_md5 : "";
}

}  // extern "C"
