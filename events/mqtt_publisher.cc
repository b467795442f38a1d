/*
 * Publishes track events, counts, input states and snapshots to an MQTT broker through
 * libmosquitto. The sink calls only store their data under mutex_ and notify; the thread begun by
 * Start runs Loop, which takes the data and does the network work, so a slow broker does not hold
 * the detection or video threads. Events wait in a bounded queue, while states and snapshots keep
 * just their latest value. The connection's own fields (connected_, unacknowledged_, published_)
 * are used by that thread without a lock. Close ends the thread after a last, time-limited flush.
 */
#include "events/mqtt_publisher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/clock.h"
#include "common/logger.h"
#include "common/secret_files.h"
#include "common/unique_fd.h"

namespace velkor {
namespace {

constexpr char kScheme[] = "mqtt://";
constexpr int kKeepAliveS = 30;
constexpr int kConnackTimeoutMs = 5000;
constexpr int kLoopTimeoutMs = 50;  // longest wait of a queued event on a live connection
// The pause doubles after each failed attempt up to the limit below: 500, 1000, 2000, 4000, then
// 5000 ms.
constexpr int kFirstRetryMs = 500;
constexpr int kLongestRetryMs = 5000;  // a broker back from a restart is found within this
// QoS 1 messages handed to the library, not yet acknowledged.
constexpr int kMaxUnacknowledged = 100;
constexpr int kCloseFlushMs = 2000;
constexpr int kReachTimeoutMs = 3000;  // a broker host that drops packets is given up this soon

// Whether a TCP connection to host:port opens within kReachTimeoutMs, polled in short slices so
// that `stop()` can end the wait. libmosquitto's own connect blocks for the system's whole TCP
// timeout (minutes) on a host that never answers; it is called only once this says yes.
template <typename Stop>
bool TcpReachable(const std::string& host, int port, Stop stop) {
  addrinfo hints{};
  // IPv4 and IPv6 addresses are both asked for and tried in the order returned; the first that
  // opens ends the search.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);
  for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    // Only a probe: the socket is closed at the end of each turn, and libmosquitto opens its own
    // connection afterwards.
    const UniqueFd fd(
        socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd.valid()) continue;
    bool open = connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0;
    if (!open && errno == EINPROGRESS) {
      pollfd pfd{fd.get(), POLLOUT, 0};
      // Up to 30 slices of 100 ms for each address. A stop or a timeout leaves revents at 0, so
      // the address counts as not open.
      for (int waited = 0; waited < kReachTimeoutMs && !stop(); waited += 100) {
        if (poll(&pfd, 1, 100) != 0) break;
      }
      int error = 0;
      socklen_t length = sizeof(error);
      // POLLOUT is also reported for a connect that failed, so SO_ERROR decides.
      open = (pfd.revents & POLLOUT) != 0 &&
             getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    if (open) return true;
  }
  return false;
}

// A host name (letters, digits, '.', '-' and the '_' that container and Windows host names
// use), or an IPv6 address in brackets.
bool ValidHost(const std::string& host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    in6_addr address{};
    // inet_pton takes the address without its brackets; the size check refuses "[]".
    return host.size() > 2 && host.back() == ']' &&
           inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &address) == 1;
  }
  return std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_';
  });
}

// A setting as an error message repeats it: cut to its start when it is long.
std::string Shown(const std::string& text) {
  constexpr size_t kShown = 64;
  if (text.size() <= kShown) return text;
  return text.substr(0, kShown) + "... (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace

bool ParseMqttUrl(const std::string& url, MqttSettings* settings, std::string* error) {
  if (url.compare(0, sizeof(kScheme) - 1, kScheme) != 0) {
    *error = "--mqtt-url must start with mqtt://";
    return false;
  }
  std::string rest = url.substr(sizeof(kScheme) - 1);
  std::string user;
  // The last '@' ends the user part, so a user name may hold one itself: a@b@host gives the user
  // a@b.
  const size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    user = rest.substr(0, at);
    rest = rest.substr(at + 1);
    if (user.find(':') != std::string::npos) {
      *error = "--mqtt-url must not hold a password; give it with --mqtt-password-file";
      return false;
    }
    if (user.empty() || user.find('/') != std::string::npos) {
      *error = "--mqtt-url has an empty or malformed user name";
      return false;
    }
  }
  std::string host = rest;
  int port = 1883;
  const size_t colon = rest.rfind(':');
  // Inside brackets a colon belongs to the IPv6 address, so only one after the ']' starts a port:
  // [::1]:1884 gives 1884, while [::1] keeps 1883.
  if (colon != std::string::npos && (rest.front() != '[' || colon > rest.find(']'))) {
    host = rest.substr(0, colon);
    const std::string digits = rest.substr(colon + 1);
    // At most five digits, so that stoi cannot overflow; other text becomes port 0, which the
    // range check refuses.
    const bool numeric =
        !digits.empty() && digits.size() <= 5 &&
        std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); });
    port = numeric ? std::stoi(digits) : 0;
    if (port < 1 || port > 65535) {
      *error = "--mqtt-url port must be from 1 to 65535: " + Shown(digits);
      return false;
    }
  }
  if (!ValidHost(host)) {
    *error = "--mqtt-url must be mqtt://[user@]host[:port], without a path: " + Shown(rest);
    return false;
  }
  // The brackets belong to the URL only; getaddrinfo needs the bare address. The settings are
  // written after the last check, so a refused URL leaves them unchanged.
  if (host.front() == '[') host = host.substr(1, host.size() - 2);
  settings->host = host;
  settings->port = port;
  settings->username = user;
  return true;
}

bool CheckMqttTopicPrefix(const std::string& prefix, std::string* error) {
  // '+' and '#' are MQTT wildcards, which a published topic may not hold, and a NUL would cut the
  // topic short as a C string. A '/' is allowed, so the prefix may have several levels.
  if (!prefix.empty() && prefix.find_first_of("+#") == std::string::npos &&
      prefix.find('\0') == std::string::npos) {
    return true;
  }
  *error = "--mqtt-topic-prefix must be a non-empty topic without '+' or '#': " + Shown(prefix);
  return false;
}

bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error) {
  std::string text, reason;
  const bool ok = ReadSecretFile(path, &text, &reason) && FirstLineSecret(text, password, &reason);
  std::fill(text.begin(), text.end(), '\0');
  if (!ok) *error = "--mqtt-password-file " + path + ": " + reason;
  return ok;
}

// Replaces each byte that would split the topic, act as a wildcard, or is a space or control
// character: "a b/c" becomes "a_b_c". Bytes from 0x80 up stay, so UTF-8 text survives; without the
// unsigned cast they could compare as less than ' '.
std::string MqttTopicLevel(const std::string& label) {
  std::string level = label;
  for (char& c : level) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 0x7f || c == '/' || c == '+' || c == '#') c = '_';
  }
  return level.empty() ? "_" : level;
}

void MqttPublisher::MosquittoDeleter::operator()(mosquitto* client) const {
  mosquitto_destroy(client);
}

// The queue takes its capacity from the member settings_, as the parameter has been moved from;
// settings_ must therefore stay declared before queue_.
MqttPublisher::MqttPublisher(MqttSettings settings)
    : settings_(std::move(settings)), queue_(settings_.queue_capacity) {}

// Joins a thread that still runs, since destroying a joinable std::thread ends the program. After
// an earlier Close this returns at once.
MqttPublisher::~MqttPublisher() { Close(); }

std::string MqttPublisher::Topic(const std::string& leaf) const {
  return settings_.topic_prefix + "/" + settings_.camera + "/" + leaf;
}

bool MqttPublisher::Start(std::string* error) {
  // The library's initialisation is process-wide and must come before mosquitto_new; call_once
  // lets several publishers share it.
  static std::once_flag init_once;
  std::call_once(init_once, [] { mosquitto_lib_init(); });
  // A broker drops an older connection with the same client id, so the camera and process id keep
  // parallel runs apart.
  const std::string client_id = "tesmora-" + settings_.camera + "-" + std::to_string(getpid());
  // Asks for a clean session. The callbacks get this object back as their void*, so it must stay
  // at its address while the client is in use.
  client_.reset(mosquitto_new(client_id.c_str(), true, this));
  if (!client_) {
    *error = std::string("cannot create the MQTT client: ") + std::strerror(errno);
    return false;
  }
  mosquitto* client = client_.get();
  // Without a user name the login is anonymous, and a password in the settings is not used.
  if (!settings_.username.empty() &&
      mosquitto_username_pw_set(
          client, settings_.username.c_str(),
          settings_.password.empty() ? nullptr : settings_.password.c_str()) != MOSQ_ERR_SUCCESS) {
    *error = "cannot set the MQTT user";
    return false;
  }
  const std::string will_topic = Topic("available");
  // The will travels in the connect request, so it must be set before the first connect. The
  // broker publishes it, retained, when the connection ends without a disconnect. 7 is the length
  // of "offline".
  if (mosquitto_will_set(client, will_topic.c_str(), 7, "offline", 1, true) != MOSQ_ERR_SUCCESS) {
    *error = "cannot set the MQTT last will on " + will_topic;
    return false;
  }
  // Both callbacks run inside mosquitto_loop, on the thread that calls it, so the fields they
  // change need no lock.
  mosquitto_connect_callback_set(client, [](mosquitto*, void* self, int code) {
    auto* publisher = static_cast<MqttPublisher*>(self);
    publisher->connack_ = true;
    publisher->connack_code_ = code;
  });
  mosquitto_publish_callback_set(client, [](mosquitto*, void* self, int) {
    auto* publisher = static_cast<MqttPublisher*>(self);
    publisher->unacknowledged_ = std::max(0, publisher->unacknowledged_ - 1);
  });
  // Comes last, as the thread uses the client, will and callbacks set up above. When Start fails
  // there is no thread, and Close has nothing to join.
  thread_ = std::thread([this] { Loop(); });
  return true;
}

void MqttPublisher::OnEvent(const TrackEvent& event) {
  QueueEvent(TrackEventJson(event, settings_.camera));
}

void MqttPublisher::QueueEvent(std::string json) {
  Message message{Topic("events"), std::move(json)};
  uint64_t dropped = 0;
  {
    MutexLock lock(mutex_);
    if (closing_) return;
    // True means that the oldest event was dropped for this one. The count is copied so that the
    // warning is written after the lock is released.
    if (queue_.Push(std::move(message))) dropped = ++dropped_;
  }
  wake_.notify_one();
  if (dropped > 0 && LogThinned(dropped, 1, 100)) {
    LogMessage(Logger::kWarn, "MQTT")
        << "event queue full while the broker is away, dropped oldest event, dropped=" << dropped
        << "\n";
  }
}

void MqttPublisher::OnCounts(const std::map<std::string, int>& counts) {
  {
    MutexLock lock(mutex_);
    if (closing_) return;
    // Merged, not replaced: a label missing from the new counts keeps its last value.
    for (const auto& [label, count] : counts) counts_[label] = count;
    states_dirty_ = true;
  }
  wake_.notify_one();
}

void MqttPublisher::OnZoneCounts(const ZoneCounts& counts) {
  {
    MutexLock lock(mutex_);
    if (closing_) return;
    zone_counts_ = counts;
    states_dirty_ = true;
  }
  wake_.notify_one();
}

void MqttPublisher::OnInputState(bool up, double time) {
  {
    // The lock's scope ends before QueueEvent, which takes the same non-recursive mutex_ and would
    // deadlock inside it.
    MutexLock lock(mutex_);
    if (closing_) return;
    input_state_ = up ? "up" : "down";
    states_dirty_ = true;
  }
  // The change is an event too, as in the events file.
  QueueEvent(InputStateJson(up, time, settings_.camera));
}

void MqttPublisher::OnSnapshot(const TrackEvent& event,
                               const std::shared_ptr<const std::vector<uint8_t>>& jpeg) {
  if (!jpeg) return;
  {
    MutexLock lock(mutex_);
    if (closing_) return;
    // One picture per label waits here, and a newer one replaces it, so a long outage does not
    // pile them up. Only the pointer is shared; the JPEG is not copied.
    snapshots_[event.label] = jpeg;
  }
  wake_.notify_one();
}

bool MqttPublisher::Closing() {
  MutexLock lock(mutex_);
  return closing_;
}

// Once closing_ is set under the lock, the sink calls store nothing more. The object counts go to
// 0, while the line totals keep their values. The join makes the caller wait until the thread has
// sent its last messages.
void MqttPublisher::Close() {
  {
    MutexLock lock(mutex_);
    if (closing_) return;
    closing_ = true;
    for (auto& [label, count] : counts_) count = 0;
    for (auto& [zone, labels] : zone_counts_.zones) {
      for (auto& [label, count] : labels) count = 0;
    }
    states_dirty_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

bool MqttPublisher::Publish(const std::string& topic, const std::string& payload, bool retain) {
  return PublishBytes(topic, payload.data(), payload.size(), retain);
}

bool MqttPublisher::PublishBytes(const std::string& topic, const std::vector<uint8_t>& payload,
                                 bool retain) {
  return PublishBytes(topic, payload.data(), payload.size(), retain);
}

bool MqttPublisher::PublishBytes(const std::string& topic, const void* payload, size_t size,
                                 bool retain) {
  // Sent with QoS 1, so the broker acknowledges each message and the publish callback lowers
  // unacknowledged_ again. Only their number matters, hence no message id is asked for.
  const int rc = mosquitto_publish(client_.get(), nullptr, topic.c_str(), static_cast<int>(size),
                                   payload, 1, retain);
  if (rc != MOSQ_ERR_SUCCESS) return false;
  ++unacknowledged_;
  return true;
}

// Copies the states under the lock and sends them after it, so that the sink calls never wait for
// the library. Only payloads that differ from the last accepted ones go out.
void MqttPublisher::PublishStates() {
  std::map<std::string, std::string> states;  // topic -> payload
  {
    MutexLock lock(mutex_);
    for (const auto& [label, count] : counts_) states[Topic(label)] = std::to_string(count);
    if (!input_state_.empty()) states[Topic("input")] = input_state_;
    for (const auto& [zone, labels] : zone_counts_.zones) {
      for (const auto& [label, count] : labels) {
        states[Topic(zone + "/" + MqttTopicLevel(label))] = std::to_string(count);
      }
    }
    for (const auto& [line, labels] : zone_counts_.lines) {
      for (const auto& [label, totals] : labels) {
        // With prefix p, camera cam, line gate and label car the topics are p/cam/gate/car/in and
        // p/cam/gate/car/out.
        const std::string base = Topic(line + "/" + MqttTopicLevel(label));
        states[base + "/in"] = std::to_string(totals.in);
        states[base + "/out"] = std::to_string(totals.out);
      }
    }
    // Cleared under the same lock as the copy, so a change that comes later sets it again and is
    // not lost.
    states_dirty_ = false;
  }
  for (const auto& [topic, payload] : states) {
    auto sent = published_.find(topic);
    if (sent != published_.end() && sent->second == payload) continue;
    // Recorded only when the library took it, so a refused state still counts as changed in the
    // next call.
    if (Publish(topic, payload, true)) published_[topic] = payload;
  }
}

bool MqttPublisher::Connect() {
  // Reset before connecting, so that the answer to an earlier attempt is not taken for this one's.
  connack_ = false;
  connack_code_ = -1;
  unacknowledged_ = 0;
  published_.clear();  // a new session sends every state again
  const bool reachable = TcpReachable(settings_.host, settings_.port, [this] { return Closing(); });
  // This sends the request only; the broker's answer arrives through the connect callback while
  // mosquitto_loop runs below.
  int rc = reachable ? mosquitto_connect(client_.get(), settings_.host.c_str(), settings_.port,
                                         kKeepAliveS)
                     : MOSQ_ERR_NO_CONN;
  // A broker that takes the connection and never answers is waited for, but a stop ends the
  // wait at once: the run must not wait out the broker's silence.
  const int64_t deadline = MonotonicMs() + kConnackTimeoutMs;
  while (rc == MOSQ_ERR_SUCCESS && !connack_ && MonotonicMs() < deadline && !Closing()) {
    rc = mosquitto_loop(client_.get(), kLoopTimeoutMs, 1);
  }
  if (rc == MOSQ_ERR_SUCCESS && connack_ && connack_code_ == 0) return true;
  // A broker that answers with a refusal says why (its answer comes before the library's own
  // "connection refused"); a refusal of the login names the settings to look at.
  const bool login_refused = connack_ && (connack_code_ == 4 || connack_code_ == 5);
  const std::string reason =
      !reachable      ? std::string("the host refuses or does not answer")
      : login_refused ? std::string(mosquitto_connack_string(connack_code_)) +
                            " (the broker refused the login: check the user in --mqtt-url and "
                            "--mqtt-password-file)"
      : connack_ && connack_code_ != 0 ? std::string(mosquitto_connack_string(connack_code_))
      : rc != MOSQ_ERR_SUCCESS         ? std::string(mosquitto_strerror(rc))
                                       : std::string("no answer from the broker");
  if (LogThinned(++connect_failures_, 3, 60)) {
    LogMessage(Logger::kWarn, "MQTT")
        << "cannot connect to broker " << settings_.host << ":" << settings_.port << ": " << reason
        << " (attempt " << connect_failures_ << "), retrying\n";
  }
  mosquitto_disconnect(client_.get());
  return false;
}

// Runs the library until the counted messages are acknowledged, the connection fails or the time
// is up. Acknowledgements are read only inside mosquitto_loop, so sleeping instead would not bring
// the count down.
void MqttPublisher::Flush(int timeout_ms) {
  const int64_t deadline = MonotonicMs() + timeout_ms;
  while (connected_ && unacknowledged_ > 0 && MonotonicMs() < deadline) {
    if (mosquitto_loop(client_.get(), kLoopTimeoutMs, 1) != MOSQ_ERR_SUCCESS) connected_ = false;
  }
}

void MqttPublisher::Loop() {
  int retry_ms = kFirstRetryMs;
  for (;;) {
    {
      MutexLock lock(mutex_);
      if (closing_) break;
    }
    if (!connected_) {
      if (Connect()) {
        connected_ = true;
        retry_ms = kFirstRetryMs;
        // After failures, which were warnings, the broker's return is one too.
        LogMessage line(connect_failures_ > 0 ? Logger::kWarn : Logger::kInfo, "MQTT");
        line << (connect_failures_ > 0 ? "connected to broker again " : "connected to broker ")
             << settings_.host << ":" << settings_.port;
        if (connect_failures_ > 0) line << " after " << connect_failures_ << " failed attempts";
        line << ", publishing under " << Topic("") << "\n";
        // An earlier lost connection may have left the will's "offline" retained; this replaces it
        // before the states follow.
        Publish(Topic("available"), "online", true);
        PublishStates();
        // Reset only now, since the log line above still needs the number.
        connect_failures_ = 0;
        continue;
      }
      MutexLock lock(mutex_);
      const auto retry_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(retry_ms);
      // New events notify wake_ too; the wait then goes on until retry_at, so a busy camera does
      // not shorten the pause. A stop ends it at once.
      while (!closing_ && lock.WaitUntil(wake_, retry_at)) {
      }
      retry_ms = std::min(retry_ms * 2, kLongestRetryMs);
      continue;
    }

    // Hand waiting events to the library while it has room, then let it talk to the broker.
    std::deque<Message> batch;
    bool states_dirty = false;
    std::map<std::string, std::shared_ptr<const std::vector<uint8_t>>> snapshots;
    {
      MutexLock lock(mutex_);
      snapshots.swap(snapshots_);
      // With 97 messages unacknowledged there is room for 3 events. States and pictures are sent
      // without asking for room and can lift the number above 100, so the difference is held at 0.
      const size_t room = static_cast<size_t>(std::max(0, kMaxUnacknowledged - unacknowledged_));
      while (!queue_.empty() && batch.size() < room) batch.push_back(queue_.Pop());
      states_dirty = states_dirty_;
    }
    if (states_dirty) PublishStates();
    // A picture goes before the events: an event that says has_snapshot finds it retained.
    for (const auto& [label, jpeg] : snapshots)
      PublishBytes(Topic(label + "/snapshot"), *jpeg, true);
    // Not retained, unlike states and pictures: a later subscriber gets the current values but no
    // old events.
    for (const Message& message : batch) Publish(message.topic, message.payload, false);
    // Needed in each round, even with nothing to send: it reads acknowledgements and keeps the
    // connection alive. Its wait also paces the loop, as wake_ is not waited on while connected.
    const int rc = mosquitto_loop(client_.get(), kLoopTimeoutMs, 1);
    if (rc != MOSQ_ERR_SUCCESS) {
      // The next round connects at once; a pause comes only if that attempt fails.
      connected_ = false;
      LogMessage(Logger::kWarn, "MQTT")
          << "lost the broker " << settings_.host << ":" << settings_.port << ": "
          << mosquitto_strerror(rc) << ", reconnecting\n";
      mosquitto_disconnect(client_.get());
    }
  }

  // A clean stop: what is queued, the counts at 0 and "offline", then a polite disconnect (so
  // that the broker does not send the will as well).
  if (!connected_) return;
  // Here the whole rest is handed over without regard to room, as no later round would take it.
  std::deque<Message> rest;
  std::map<std::string, std::shared_ptr<const std::vector<uint8_t>>> snapshots;
  {
    MutexLock lock(mutex_);
    rest = queue_.TakeAll();
    snapshots.swap(snapshots_);
  }
  for (const auto& [label, jpeg] : snapshots) PublishBytes(Topic(label + "/snapshot"), *jpeg, true);
  for (const Message& message : rest) Publish(message.topic, message.payload, false);
  PublishStates();
  Publish(Topic("available"), "offline", true);
  // Comes before the disconnect, after which no acknowledgement could arrive; a broker that stays
  // silent holds the stop for about kCloseFlushMs.
  Flush(kCloseFlushMs);
  mosquitto_disconnect(client_.get());
  mosquitto_loop(client_.get(), kLoopTimeoutMs, 1);
  connected_ = false;
}

}  // namespace velkor
