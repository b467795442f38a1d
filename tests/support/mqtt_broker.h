// A real MQTT broker (mosquitto) for tests, on a free loopback port with its own configuration
// file and no system service, and the mosquitto_sub client to read what was published.
#pragma once

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.h"

namespace testing_support {

// Debian installs the broker under /usr/sbin, which a user's PATH may lack.
inline std::string MosquittoProgram() {
  return access("/usr/sbin/mosquitto", X_OK) == 0 ? "/usr/sbin/mosquitto" : "mosquitto";
}

class MqttBroker {
 public:
  // The broker writes its configuration and log into `dir`; the port is picked on the first Start
  // and kept across restarts.
  explicit MqttBroker(const TempDir& dir) : dir_(dir) {}

  // Starts (or restarts) the broker and waits until it accepts connections.
  bool Start() {
    if (port_ <= 0) port_ = FreeTcpPort();
    const std::string config = dir_.File("mosquitto.conf");
    // Started by root, mosquitto would switch to the "mosquitto" user, which cannot read the
    // test's private folder: it stays the user the test runs as.
    const passwd* user = getpwuid(geteuid());
    const std::string user_line =
        user != nullptr ? "user " + std::string(user->pw_name) + "\n" : "";
    if (!WriteFile(config,
                   "listener " + std::to_string(port_) + " 127.0.0.1\n" + user_line +
                       "persistence false\n" +
                       (password_line_.empty() ? "allow_anonymous true\n" : password_line_))) {
      return false;
    }
    process_ = std::make_unique<ChildProcess>();  // a ChildProcess starts once
    const std::string log = dir_.File("mosquitto-" + std::to_string(++starts_));
    if (!process_->Start({MosquittoProgram(), "-c", config}, log + ".out", log + ".err"))
      return false;
    return WaitFor(10000, [&] { return PortAccepts(port_); });
  }
  // Users must log in with a password from `password_file` (made with mosquitto_passwd).
  void RequirePasswords(const std::string& password_file) {
    password_line_ = "allow_anonymous false\npassword_file " + password_file + "\n";
  }
  // Gone at once, as a crashed broker: no goodbye to the clients.
  void Kill() {
    if (!process_) return;
    process_->Kill(SIGKILL);
    process_->Wait(10000);
  }
  int port() const { return port_; }
  std::string Url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

 private:
  const TempDir& dir_;
  int port_ = -1;
  std::string password_line_;
  int starts_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// One message: its topic and its payload's bytes.
struct MqttMessage {
  std::string topic;
  std::string payload;
};

// mosquitto_sub's options that print one message a line as the topic, a space and the payload
// in hexadecimal, so that binary payloads (the JPEG pictures) cannot break the lines.
inline std::vector<std::string> MqttLineFormat() { return {"-F", "%t %x"}; }

inline std::vector<MqttMessage> ParseMqttLines(const std::string& text) {
  std::vector<MqttMessage> messages;
  std::istringstream lines(text);
  std::string line;
  const auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  while (std::getline(lines, line)) {
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    std::string payload;
    for (size_t i = space + 1; i + 1 < line.size(); i += 2) {
      payload.push_back(static_cast<char>(nibble(line[i]) * 16 + nibble(line[i + 1])));
    }
    messages.push_back({line.substr(0, space), payload});
  }
  return messages;
}

// The payloads of the messages on `topic`, in order.
inline std::vector<std::string> MqttPayloads(const std::vector<MqttMessage>& messages,
                                             const std::string& topic) {
  std::vector<std::string> payloads;
  for (const MqttMessage& m : messages) {
    if (m.topic == topic) payloads.push_back(m.payload);
  }
  return payloads;
}

// The retained messages under `filter` that a subscriber arriving now receives.
inline std::vector<MqttMessage> RetainedMqttMessages(int port, const std::string& filter) {
  std::vector<std::string> argv = {
      "mosquitto_sub",   "-h", "127.0.0.1", "-p", std::to_string(port), "-t", filter,
      "--retained-only", "-W", "2"};
  for (const std::string& option : MqttLineFormat()) argv.push_back(option);
  return ParseMqttLines(RunProcess(argv, 20000).out);
}

// A subscriber left running beside the test: every message under `filter` from now on.
class MqttSubscriber {
 public:
  // Starts mosquitto_sub and returns once it receives: a probe message under `filter` (which
  // ends in "#") is published until it comes back.
  bool Start(int port, const std::string& filter) {
    std::vector<std::string> argv = {
        "mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", filter, "-q", "1"};
    for (const std::string& option : MqttLineFormat()) argv.push_back(option);
    if (!process_.Start(argv)) return false;
    const std::string probe = filter.substr(0, filter.size() - 1) + "subscriber-probe";
    return WaitFor(10000, [&] {
      RunProcess({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", probe, "-m",
                  "probe"},
                 5000);
      return WaitFor(300, [&] {
        for (const MqttMessage& m : Messages()) {
          if (m.topic == probe) return true;
        }
        return false;
      });
    });
  }
  // Everything received so far.
  std::vector<MqttMessage> Messages() {
    process_.Drain(50);
    return ParseMqttLines(process_.output());
  }
  // Waits until `condition` holds on the messages received so far.
  template <typename Condition>
  bool WaitUntil(int timeout_ms, Condition condition) {
    return WaitFor(timeout_ms, [&] { return condition(Messages()); });
  }

 private:
  ChildProcess process_;
};

}  // namespace testing_support
