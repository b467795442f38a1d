// The event sinks against real peers: the JSON-lines file on disk, and the MQTT publisher
// against a mosquitto broker started by the test on a free loopback port. Also the checks of the
// MQTT address and password file that decide at start whether tesmora may run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "events/event_sink.h"
#include "events/json_lines_sink.h"
#include "events/mqtt_publisher.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/process.h"

namespace velkor {
namespace {

using testing_support::MqttBroker;
using testing_support::MqttPayloads;
using testing_support::MqttSubscriber;
using testing_support::ReadFile;
using testing_support::RetainedMqttMessages;
using testing_support::TempDir;
using testing_support::WaitFor;

TrackEvent Event(TrackEventType type, uint64_t id) {
  TrackEvent e;
  e.type = type;
  e.id = id;
  e.label = "tv";
  e.score = e.top_score = 0.75f;
  e.box = {1, 2, 3, 4};
  e.start_time = e.frame_time = 1700000000.0 + static_cast<double>(id);
  return e;
}

TEST(JsonLinesSink, AppendsOneFlushedLinePerEvent) {
  TempDir dir;
  const std::string path = dir.File("events.jsonl");
  ASSERT_TRUE(testing_support::WriteFile(path, "earlier line\n"));
  JsonLinesSink sink("front");
  std::string error;
  ASSERT_TRUE(sink.Open(path, &error)) << error;
  sink.OnEvent(Event(TrackEventType::kNew, 1));
  // Flushed per line: readable before the sink is closed.
  EXPECT_EQ(ReadFile(path),
            "earlier line\n" + TrackEventJson(Event(TrackEventType::kNew, 1), "front") + "\n");
  sink.OnEvent(Event(TrackEventType::kEnd, 1));
  sink.Close();
  sink.OnEvent(Event(TrackEventType::kNew, 2));  // after Close: dropped, no crash
  EXPECT_EQ(testing_support::CountOccurrences(ReadFile(path), "\n"), 3u);
}

TEST(JsonLinesSink, UnwritablePathIsRefusedWithItsReason) {
  JsonLinesSink sink("front");
  std::string error;
  EXPECT_FALSE(sink.Open("/nonexistent-dir/events.jsonl", &error));
  EXPECT_NE(error.find("/nonexistent-dir/events.jsonl"), std::string::npos) << error;
}

// A disk that fills up (here a file-size limit, which fails a write the same way part way
// through): the file keeps whole lines only, each one valid JSON, and takes lines again once
// there is room.
TEST(JsonLinesSink, AFullDiskLeavesWholeLinesOnly) {
  TempDir dir;
  const std::string path = dir.File("events.jsonl");
  JsonLinesSink sink("front");
  std::string error;
  ASSERT_TRUE(sink.Open(path, &error)) << error;
  const size_t line = TrackEventJson(Event(TrackEventType::kNew, 1), "front").size() + 1;
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  small.rlim_cur = static_cast<rlim_t>(line * 5 / 2);  // room for two lines and half of a third
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  for (uint64_t id = 1; id <= 4; ++id) sink.OnEvent(Event(TrackEventType::kNew, id));
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
  signal(SIGXFSZ, old_handler);
  sink.OnEvent(Event(TrackEventType::kEnd, 5));
  sink.Close();

  const std::string text = ReadFile(path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::istringstream lines(text);
  std::vector<uint64_t> ids;
  for (std::string l; std::getline(lines, l);) {
    nlohmann::json event;
    ASSERT_NO_THROW(event = nlohmann::json::parse(l)) << "a broken line: " << l;
    ids.push_back(event["id"].get<uint64_t>());
  }
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 5})) << text;
}

// A FIFO: refused at start while nobody reads it (opening it would wait for ever); with a reader,
// lines go to it, and a reader that stops taking them never holds the writer.
TEST(JsonLinesSink, AFifoNeedsItsReaderAndNeverHoldsTheWriter) {
  TempDir dir;
  const std::string path = dir.File("events.fifo");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  JsonLinesSink sink("front");
  std::string error;
  EXPECT_FALSE(sink.Open(path, &error));
  EXPECT_NE(error.find("a FIFO with no reader"), std::string::npos) << error;

  const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(sink.Open(path, &error)) << error;
  sink.OnEvent(Event(TrackEventType::kNew, 1));
  char buffer[4096];
  const ssize_t n = read(reader, buffer, sizeof(buffer));
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)),
            TrackEventJson(Event(TrackEventType::kNew, 1), "front") + "\n");
  // The reader takes nothing more: far more than a pipe holds is offered, and each call returns.
  for (uint64_t id = 2; id < 2000; ++id) sink.OnEvent(Event(TrackEventType::kUpdate, id));
  // What it holds is whole lines.
  std::string held;
  for (ssize_t got; (got = read(reader, buffer, sizeof(buffer))) > 0;)
    held.append(buffer, static_cast<size_t>(got));
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(held.back(), '\n');
  // A reader that goes away costs the lines, not the process (SIGPIPE).
  close(reader);
  sink.OnEvent(Event(TrackEventType::kEnd, 2000));
  sink.Close();
}

TEST(EventFanout, EverySinkGetsEveryEventAndTheClose) {
  struct Recorder : EventSink {
    std::vector<uint64_t> ids;
    std::map<std::string, int> counts;
    bool closed = false;
    void OnEvent(const TrackEvent& event) override { ids.push_back(event.id); }
    void OnCounts(const std::map<std::string, int>& c) override { counts = c; }
    void Close() override { closed = true; }
  };
  auto a = std::make_shared<Recorder>();
  auto b = std::make_shared<Recorder>();
  EventFanout fanout;
  fanout.Add(a);
  fanout.Add(b);
  fanout.OnEvent(Event(TrackEventType::kNew, 4));
  fanout.OnCounts({{"tv", 1}});
  fanout.Close();
  for (const auto& r : {a, b}) {
    EXPECT_EQ(r->ids, std::vector<uint64_t>{4});
    EXPECT_EQ(r->counts.at("tv"), 1);
    EXPECT_TRUE(r->closed);
  }
}

struct UrlCase {
  const char* url;
  bool ok;
  const char* host;
  int port;
  const char* user;
};

class MqttUrls : public ::testing::TestWithParam<UrlCase> {};

TEST_P(MqttUrls, AreReadOrRefused) {
  const UrlCase& c = GetParam();
  MqttSettings settings;
  std::string error;
  ASSERT_EQ(ParseMqttUrl(c.url, &settings, &error), c.ok) << c.url << ": " << error;
  if (!c.ok) {
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find("secret"), std::string::npos)
        << "the error repeats the password: " << error;
    return;
  }
  EXPECT_EQ(settings.host, c.host);
  EXPECT_EQ(settings.port, c.port);
  EXPECT_EQ(settings.username, c.user);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MqttUrls,
    ::testing::Values(
        UrlCase{"mqtt://broker", true, "broker", 1883, ""},
        UrlCase{"mqtt://127.0.0.1:18830", true, "127.0.0.1", 18830, ""},
        UrlCase{"mqtt://cam@broker.lan:1884", true, "broker.lan", 1884, "cam"},
        UrlCase{"mqtt://[::1]:1884", true, "::1", 1884, ""},
        UrlCase{"mqtt://cam:secret@broker", false, "", 0, ""},
        UrlCase{"http://broker", false, "", 0, ""}, UrlCase{"mqtt://", false, "", 0, ""},
        UrlCase{"mqtt://broker:0", false, "", 0, ""},
        UrlCase{"mqtt://broker:70000", false, "", 0, ""},
        UrlCase{"mqtt://broker:12x", false, "", 0, ""},
        UrlCase{"mqtt://broker/path", false, "", 0, ""},
        UrlCase{"mqtt://@broker", false, "", 0, ""}, UrlCase{"mqtt://bro ker", false, "", 0, ""},
        // Container and Windows host names hold '_'; a bracket must hold an IPv6 address.
        UrlCase{"mqtt://mqtt_broker:1883", true, "mqtt_broker", 1883, ""},
        UrlCase{"mqtt://[a b/c]", false, "", 0, ""},
        UrlCase{"mqtt://[broker]:1883", false, "", 0, ""}));

TEST(MqttSettings, ALongRefusedSettingIsShownCutShort) {
  std::string error;
  const std::string prefix(65536, '#');
  EXPECT_FALSE(CheckMqttTopicPrefix(prefix, &error));
  EXPECT_LT(error.size(), 200u) << "the whole setting was repeated";
  EXPECT_NE(error.find("(65536 bytes)"), std::string::npos) << error;
  MqttSettings settings;
  EXPECT_FALSE(ParseMqttUrl("mqtt://" + std::string(65536, '/'), &settings, &error));
  EXPECT_LT(error.size(), 200u) << "the whole setting was repeated";
}

TEST(MqttTopicPrefix, WildcardsAndEmptyAreRefused) {
  std::string error;
  EXPECT_TRUE(CheckMqttTopicPrefix("site/tesmora", &error));
  for (const char* bad : {"", "a/+/b", "a/#"})
    EXPECT_FALSE(CheckMqttTopicPrefix(bad, &error)) << bad;
}

struct PasswordCase {
  const char* name;
  const char* content;  // null: no file
  mode_t mode;
  bool ok;
};

class PasswordFiles : public ::testing::TestWithParam<PasswordCase> {};

TEST_P(PasswordFiles, AreReadOnlyWhenPrivateAndPresent) {
  const PasswordCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("password");
  if (c.content != nullptr) {
    ASSERT_TRUE(testing_support::WriteFile(path, c.content));
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
  }
  std::string password, error;
  ASSERT_EQ(ReadPasswordFile(path, &password, &error), c.ok) << error;
  if (c.ok) {
    EXPECT_EQ(password, "s3cret pass");
  } else {
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PasswordFiles,
    ::testing::Values(PasswordCase{"Private", "s3cret pass\n", 0600, true},
                      PasswordCase{"ReadableByGroup", "s3cret pass\r\n", 0640, true},
                      PasswordCase{"Missing", nullptr, 0, false},
                      PasswordCase{"WritableByOthers", "s3cret pass\n", 0602, false},
                      PasswordCase{"WritableByGroup", "s3cret pass\n", 0620, false},
                      PasswordCase{"ReadableByOthers", "s3cret pass\n", 0604, false},
                      PasswordCase{"Empty", "\n", 0600, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PasswordFiles, AFolderIsRefused) {
  TempDir dir;
  std::string password, error;
  EXPECT_FALSE(ReadPasswordFile(dir.path(), &password, &error));
}

class MqttPublisherTest : public ::testing::Test {
 protected:
  MqttSettings Settings() const {
    MqttSettings s;
    s.host = "127.0.0.1";
    s.port = broker_.port();
    s.camera = "front";
    return s;
  }

  TempDir dir_;
  MqttBroker broker_{dir_};
};

TEST_F(MqttPublisherTest, PublishesEventsRetainedStateAndGoodbye) {
  ASSERT_TRUE(broker_.Start());
  MqttSubscriber subscriber;
  ASSERT_TRUE(subscriber.Start(broker_.port(), "tesmora/#"));
  MqttPublisher publisher(Settings());
  std::string error;
  ASSERT_TRUE(publisher.Start(&error)) << error;
  publisher.OnCounts({{"tv", 1}});
  publisher.OnEvent(Event(TrackEventType::kNew, 1));
  publisher.OnEvent(Event(TrackEventType::kUpdate, 1));
  ASSERT_TRUE(subscriber.WaitUntil(
      10000, [&](const auto& m) { return MqttPayloads(m, "tesmora/front/events").size() == 2; }));
  const auto messages = subscriber.Messages();
  EXPECT_EQ(MqttPayloads(messages, "tesmora/front/events"),
            (std::vector<std::string>{TrackEventJson(Event(TrackEventType::kNew, 1), "front"),
                                      TrackEventJson(Event(TrackEventType::kUpdate, 1), "front")}));
  EXPECT_EQ(MqttPayloads(messages, "tesmora/front/available"), std::vector<std::string>{"online"});

  // A late subscriber gets the retained state, and no events.
  auto retained = RetainedMqttMessages(broker_.port(), "tesmora/#");
  EXPECT_EQ(MqttPayloads(retained, "tesmora/front/available"), std::vector<std::string>{"online"});
  EXPECT_EQ(MqttPayloads(retained, "tesmora/front/tv"), std::vector<std::string>{"1"});
  EXPECT_TRUE(MqttPayloads(retained, "tesmora/front/events").empty());

  publisher.Close();
  retained = RetainedMqttMessages(broker_.port(), "tesmora/#");
  EXPECT_EQ(MqttPayloads(retained, "tesmora/front/available"), std::vector<std::string>{"offline"});
  EXPECT_EQ(MqttPayloads(retained, "tesmora/front/tv"), std::vector<std::string>{"0"});
}

// Zones and lines are retained states: a late subscriber finds each zone's objects and each
// line's totals, labels in topic form; after a reconnect they are there again, and on stop the
// zones go to 0 while the lines keep their totals.
TEST_F(MqttPublisherTest, ZoneAndLineCountsAreRetainedAndRepublishedAfterAReconnect) {
  ASSERT_TRUE(broker_.Start());
  MqttPublisher publisher(Settings());
  std::string error;
  ASSERT_TRUE(publisher.Start(&error)) << error;
  ZoneCounts counts;
  counts.zones["door"] = {{"traffic light", 2}, {"person", 1}};
  counts.lines["gate"] = {{"person", {3, 1}}};
  publisher.OnZoneCounts(counts);
  const auto expect_state = [&](const std::string& person_in_door) {
    return [&, person_in_door] {
      const auto retained = RetainedMqttMessages(broker_.port(), "tesmora/#");
      return MqttPayloads(retained, "tesmora/front/door/traffic_light") ==
                 std::vector<std::string>{"2"} &&
             MqttPayloads(retained, "tesmora/front/door/person") ==
                 std::vector<std::string>{person_in_door} &&
             MqttPayloads(retained, "tesmora/front/gate/person/in") ==
                 std::vector<std::string>{"3"} &&
             MqttPayloads(retained, "tesmora/front/gate/person/out") ==
                 std::vector<std::string>{"1"};
    };
  };
  ASSERT_TRUE(WaitFor(10000, expect_state("1"))) << "the zone and line topics are not retained";

  broker_.Kill();
  counts.zones["door"]["person"] = 0;
  publisher.OnZoneCounts(counts);
  ASSERT_TRUE(broker_.Start());
  // The new broker kept nothing: every topic, the unchanged ones too, comes from the reconnect.
  ASSERT_TRUE(WaitFor(20000, expect_state("0"))) << "not republished after the reconnect";

  publisher.Close();
  const auto retained = RetainedMqttMessages(broker_.port(), "tesmora/#");
  EXPECT_EQ(MqttPayloads(retained, "tesmora/front/door/traffic_light"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(MqttPayloads(retained, "tesmora/front/gate/person/in"), std::vector<std::string>{"3"});
}

TEST(MqttTopicLevel, MakesLabelsOneTopicLevel) {
  EXPECT_EQ(MqttTopicLevel("traffic light"), "traffic_light");
  EXPECT_EQ(MqttTopicLevel("a/b+c#d\te"), "a_b_c_d_e");
  EXPECT_EQ(MqttTopicLevel("person"), "person");
  EXPECT_EQ(MqttTopicLevel(""), "_");
}

TEST_F(MqttPublisherTest, EventsWaitInABoundedQueueUntilConnected) {
  ASSERT_TRUE(broker_.Start());
  MqttSubscriber subscriber;
  ASSERT_TRUE(subscriber.Start(broker_.port(), "tesmora/#"));
  MqttSettings settings = Settings();
  settings.queue_capacity = 3;
  MqttPublisher publisher(settings);
  // Queued before there is any connection: the two oldest go.
  for (uint64_t id = 1; id <= 5; ++id) publisher.OnEvent(Event(TrackEventType::kNew, id));
  EXPECT_EQ(publisher.dropped(), 2u);
  std::string error;
  ASSERT_TRUE(publisher.Start(&error)) << error;
  ASSERT_TRUE(subscriber.WaitUntil(
      10000, [&](const auto& m) { return MqttPayloads(m, "tesmora/front/events").size() >= 3; }));
  std::vector<std::string> expected;
  for (uint64_t id = 3; id <= 5; ++id)
    expected.push_back(TrackEventJson(Event(TrackEventType::kNew, id), "front"));
  EXPECT_EQ(MqttPayloads(subscriber.Messages(), "tesmora/front/events"), expected);
  publisher.Close();
}

TEST_F(MqttPublisherTest, ABrokerRestartIsSurvivedAndTheRetainedStateRepublished) {
  testing_support::LogCapture log;
  ASSERT_TRUE(broker_.Start());
  MqttPublisher publisher(Settings());
  std::string error;
  ASSERT_TRUE(publisher.Start(&error)) << error;
  publisher.OnCounts({{"tv", 2}});
  ASSERT_TRUE(WaitFor(10000, [&] {
    return MqttPayloads(RetainedMqttMessages(broker_.port(), "tesmora/#"), "tesmora/front/tv") ==
           std::vector<std::string>{"2"};
  }));

  broker_.Kill();
  publisher.OnEvent(
      Event(TrackEventType::kNew, 1));  // while the broker is away: queued, never blocks
  ASSERT_TRUE(broker_.Start());
  // The new broker kept nothing (no persistence): what it has comes from the reconnect.
  ASSERT_TRUE(WaitFor(20000, [&] {
    const auto retained = RetainedMqttMessages(broker_.port(), "tesmora/#");
    return MqttPayloads(retained, "tesmora/front/available") ==
               std::vector<std::string>{"online"} &&
           MqttPayloads(retained, "tesmora/front/tv") == std::vector<std::string>{"2"};
  })) << "the state was not republished after the restart";
  MqttSubscriber subscriber;
  ASSERT_TRUE(subscriber.Start(broker_.port(), "tesmora/#"));
  publisher.OnEvent(Event(TrackEventType::kEnd, 1));
  EXPECT_TRUE(subscriber.WaitUntil(10000, [&](const auto& m) {
    return MqttPayloads(m, "tesmora/front/events") ==
           std::vector<std::string>{TrackEventJson(Event(TrackEventType::kEnd, 1), "front")};
  }));
  EXPECT_EQ(publisher.dropped(), 0u);
  publisher.Close();
  // The loss and the return are both said without --detail-info.
  const std::string lines = log.Stop();
  EXPECT_NE(lines.find("connected to broker again 127.0.0.1:" + std::to_string(broker_.port()) +
                       " after "),
            std::string::npos)
      << lines;
}

// A broker that refuses the login says so, and the line names the settings to look at rather
// than a bare "connection refused".
TEST_F(MqttPublisherTest, ARefusedLoginIsSaidToBeTheCredentials) {
  const std::string passwords = dir_.File("broker.passwd");
  ASSERT_EQ(testing_support::RunProcess({"mosquitto_passwd", "-c", "-b", passwords, "cam", "right"},
                                        10000)
                .exit_code,
            0);
  broker_.RequirePasswords(passwords);
  ASSERT_TRUE(broker_.Start());
  testing_support::LogCapture log;
  MqttSettings settings = Settings();
  settings.username = "cam";
  settings.password = "not-it";
  MqttPublisher publisher(settings);
  std::string error;
  ASSERT_TRUE(publisher.Start(&error)) << error;
  velkor::SleepMs(1500);  // the first attempt is refused at once; its line is the first failure's
  publisher.Close();
  const std::string lines = log.Stop();
  EXPECT_NE(lines.find("refused the login"), std::string::npos) << lines;
  EXPECT_EQ(lines.find(": Connection refused"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("not-it"), std::string::npos) << "the password is never logged";
}

// A "broker" that takes the connection (the kernel's listen queue does) and never answers: the
// publisher waits for its answer, but a stop ends that wait at once instead of waiting it out.
TEST_F(MqttPublisherTest, AStopIsNotHeldByABrokerThatNeverAnswers) {
  int port = 0;
  const int silent = testing_support::ListenOnFreePort(&port);
  ASSERT_GE(silent, 0);
  MqttSettings settings = Settings();
  settings.port = port;  // not the test's broker, which is not started
  MqttPublisher publisher(settings);
  std::string error;
  ASSERT_TRUE(publisher.Start(&error)) << error;
  // Long enough for the connection to be open and the publisher waiting for the broker's answer.
  velkor::SleepMs(500);
  const int64_t start = MonotonicMs();
  publisher.Close();
  // The answer would be given up after 5 s; the stop must not wait for that.
  EXPECT_LT(MonotonicMs() - start, 2500) << "the stop waited for the silent broker";
  close(silent);
}

}  // namespace
}  // namespace velkor
