// Track events published to an MQTT broker through libmosquitto:
//   <prefix>/<camera>/events     every event as JSON, QoS 1, not retained (the input's changes
//                                too, as in the events file)
//   <prefix>/<camera>/available  "online" (retained) once connected; "offline" as the last will
//                                and on a clean stop
//   <prefix>/<camera>/<label>    the number of live confirmed tracks of the label, retained,
//                                sent when it changes and again after every reconnect; 0 on stop
//   <prefix>/<camera>/input      "up" or "down" (retained) as the input comes and goes, sent
//                                again after every reconnect
//   <prefix>/<camera>/<zone>/<label>     the objects of the label in the zone now, retained
//   <prefix>/<camera>/<line>/<label>/in  crossings of the line since the start, "in" and "out",
//   <prefix>/<camera>/<line>/<label>/out retained
// The zone and line topics are sent when they change and again after every reconnect; their
// labels in topic form (MqttTopicLevel: "traffic light" is "traffic_light"). On stop the zones
// go to 0; the lines keep their totals.
//   <prefix>/<camera>/<label>/snapshot  the latest event picture of the label, a JPEG, retained;
//                                only the newest of each label waits for the broker
//
// The caller never waits for the broker: OnEvent and OnCounts only queue under a mutex, and one
// thread of the publisher's own connects, publishes and reconnects. While the broker is away the
// events wait in a bounded queue (oldest dropped, counted, one WARN line now and then) and the
// connection is retried with a growing pause. Lifecycle: Start once, events, Close (or the
// destructor) once; Close sends the goodbye messages when connected and joins the thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/drop_oldest_queue.h"
#include "common/thread_annotations.h"
#include "events/event_sink.h"

struct mosquitto;

namespace velkor {

struct MqttSettings {
  std::string host;
  int port = 1883;
  std::string username;  // empty: connect anonymously
  std::string password;  // read from a file, never from the command line; not logged
  std::string topic_prefix = "tesmora";
  std::string camera = "camera";
  size_t queue_capacity = 1000;  // events waiting for the broker; about a minute of a busy scene
};

// Reads "mqtt://[user@]host[:port]" into host, port (1883 by default) and username. A password
// in the address, a path, an empty host or a bad port is refused with `error` set; the error
// never repeats what stood before the '@'.
bool ParseMqttUrl(const std::string& url, MqttSettings* settings, std::string* error);
// A topic prefix that can be published to: not empty, without the wildcards '+' and '#'.
bool CheckMqttTopicPrefix(const std::string& prefix, std::string* error);
// The password file: its first line, read under the rules of every secrets file (common/
// secret_files.h: a regular file that no other user can change or read). The error never
// quotes the password.
bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error);

// A label as one topic level: blanks, '/', '+', '#' and control characters become '_'.
std::string MqttTopicLevel(const std::string& label);

class MqttPublisher : public EventSink {
 public:
  explicit MqttPublisher(MqttSettings settings);
  ~MqttPublisher() override;
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  // Creates the client and starts the thread; the connection is made there. False with `error`
  // when the client cannot be created.
  bool Start(std::string* error);
  void OnEvent(const TrackEvent& event) override;
  void OnCounts(const std::map<std::string, int>& counts) override;
  void OnZoneCounts(const ZoneCounts& counts) override;
  void OnInputState(bool up, double time) override;
  void OnSnapshot(const TrackEvent& event,
                  const std::shared_ptr<const std::vector<uint8_t>>& jpeg) override;
  void Close() override;

  uint64_t dropped() const { return dropped_.load(); }
  // Whether the broker holds our session now; any thread.
  bool connected() const { return connected_.load(); }
  std::string Topic(const std::string& leaf) const;

 private:
  struct Message {
    std::string topic;
    std::string payload;
  };
  struct MosquittoDeleter {
    void operator()(mosquitto* client) const;
  };
  void Loop();
  // Queues one line of the events topic (the oldest dropped when full).
  void QueueEvent(std::string json) EXCLUDES(mutex_);
  bool Connect();  // true once the broker accepted the session
  bool Publish(const std::string& topic, const std::string& payload, bool retain);
  // The counts and the input's state, retained: those that changed since they were last sent,
  // or all of them after `published_` was cleared (a new session).
  void PublishStates();
  bool PublishBytes(const std::string& topic, const std::vector<uint8_t>& payload, bool retain);
  bool PublishBytes(const std::string& topic, const void* payload, size_t size, bool retain);
  void Flush(int timeout_ms);       // until every QoS 1 message is acknowledged
  bool Closing() EXCLUDES(mutex_);  // Close was called

  const MqttSettings settings_;
  std::unique_ptr<mosquitto, MosquittoDeleter> client_;  // used by the publisher's thread only
  std::thread thread_;

  Mutex mutex_;
  std::condition_variable wake_;
  DropOldestQueue<Message> queue_ GUARDED_BY(mutex_);
  std::map<std::string, int> counts_ GUARDED_BY(mutex_);
  ZoneCounts zone_counts_ GUARDED_BY(mutex_);
  std::string input_state_ GUARDED_BY(mutex_);  // "up", "down"; empty until known
  // The newest picture per label not yet handed to the library: one per label, however long the
  // broker is away.
  std::map<std::string, std::shared_ptr<const std::vector<uint8_t>>> snapshots_ GUARDED_BY(mutex_);
  bool states_dirty_ GUARDED_BY(mutex_) = false;  // counts or input state to send
  bool closing_ GUARDED_BY(mutex_) = false;
  std::atomic<uint64_t> dropped_{0};

  // The publisher's thread only (and libmosquitto's callbacks, which run inside its calls there).
  std::atomic<bool> connected_{false};  // read by connected() on any thread
  bool connack_ = false;
  int connack_code_ = -1;
  int unacknowledged_ = 0;
  uint64_t connect_failures_ = 0;
  std::map<std::string, std::string> published_;  // retained topic -> payload, this session
};

}  // namespace velkor
