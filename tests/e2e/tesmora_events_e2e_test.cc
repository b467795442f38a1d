// Tracking and events in the real tesmora with the demo detector on clips of moving rectangles:
// the events file and a real MQTT broker (mosquitto, started here on a free loopback port) read
// by mosquitto_sub; a broker that dies mid-run; the refusals at start; and the ai stream's boxes
// with a slow detector, with and without --overlay-tracks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tests/e2e/tesmora_e2e_fixture.h"
#include "tests/http/http_test_util.h"
#include "tests/support/media.h"
#include "tests/support/model_files.h"
#include "tests/support/mqtt_broker.h"

namespace {

using nlohmann::json;
using testing_support::MqttBroker;
using testing_support::MqttPayloads;
using testing_support::MqttSubscriber;
using testing_support::ReadFile;
using testing_support::RetainedMqttMessages;
using testing_support::RunProcess;
using testing_support::WaitFor;

const std::string kDemoModel = testing_support::ModelPath("demo_detector_rk3588.rknn");
const std::string kSlowModel = testing_support::ModelPath("demo_detector_slow_rk3588.rknn");

// A clip made by ffmpeg from a lavfi filter graph, as H.264 with a picture group of `gop`.
std::string MakeClip(const testing_support::TempDir& dir, const std::string& name,
                     const std::string& graph, const std::string& gop) {
  const std::string path = dir.File(name);
  std::string error;
  EXPECT_TRUE(testing_support::Ffmpeg({"-f", "lavfi", "-i", graph, "-c:v", "libx264", "-preset",
                                       "ultrafast", "-g", gop, "-pix_fmt", "yuv420p", path},
                                      &error))
      << error;
  return path;
}

struct Box {
  double x1, y1, x2, y2;
};

double Iou(const Box& a, const Box& b) {
  const double w = std::min(a.x2, b.x2) - std::max(a.x1, b.x1);
  const double h = std::min(a.y2, b.y2) - std::max(a.y1, b.y1);
  if (w <= 0 || h <= 0) return 0.0;
  return w * h / ((a.x2 - a.x1) * (a.y2 - a.y1) + (b.x2 - b.x1) * (b.y2 - b.y1) - w * h);
}

// The scene of the event tests: 640x360 grey at 10 fps, 5 s, looped by tesmora. Rectangle 0 (blue,
// 120x90) crosses from x 40 to the right, rectangle 1 (green) from x 480 to the left, 80 px/s each.
constexpr double kPassSeconds = 5.0;
Box RectangleAt(int which, double t) {
  const double x = which == 0 ? 40 + 80 * t : 480 - 80 * t;
  const double y = which == 0 ? 40 : 220;
  return {x, y, x + 120, y + 90};
}

std::string MakeTwoRectanglesClip(const testing_support::TempDir& dir) {
  return MakeClip(
      dir, "rectangles.mp4",
      "color=c=0x707070:size=640x360:rate=10:duration=5[bg];color=c=0x0000FF:size=120x90:rate=10[a];"
      "color=c=0x00FF00:size=120x90:rate=10[b];[bg][a]overlay=x='40+80*t':y=40:shortest=1[ab];"
      "[ab][b]overlay=x='480-80*t':y=220:shortest=1",
      "10");
}

// Which rectangle an event's box shows, and how well: the best overlap with any position either
// rectangle takes during a pass.
std::pair<int, double> BestFit(const Box& box) {
  std::pair<int, double> best{-1, 0.0};
  for (int which = 0; which < 2; ++which) {
    for (double t = 0; t < kPassSeconds; t += 0.01) {
      const double iou = Iou(box, RectangleAt(which, t));
      if (iou > best.second) best = {which, iou};
    }
  }
  return best;
}

std::vector<json> ParseLines(const std::string& text) {
  std::vector<json> events;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    if (end > begin) events.push_back(json::parse(text.substr(begin, end - begin), nullptr, false));
    begin = end + 1;
  }
  return events;
}

size_t CountEnds(const std::string& events_text) {
  return testing_support::CountOccurrences(events_text, "\"type\":\"end\"");
}

class TesmoraEventsE2E : public testing_support::TesmoraTest {
 protected:
  void SetUp() override {
    struct stat info {};
    ASSERT_EQ(stat(kDemoModel.c_str(), &info), 0) << kDemoModel << " is made by the build";
    TesmoraTest::SetUp();
  }
  std::vector<std::string> SceneArgs(const std::string& clip,
                                     const std::string& model = kDemoModel) const {
    return {"--localvideo",    clip,  "--fps",     "10", "--camera-width", "640",
            "--camera-height", "360", "--streams", "ai", "--model",        model};
  }
  // Stops tesmora as a service manager would and expects a clean end.
  void StopTesmora() {
    process_.Kill(SIGTERM);
    EXPECT_EQ(process_.Wait(30000), 0) << "a stop request ends the run cleanly\n" << Out() << Err();
  }

  MqttBroker broker_{dir_};
};

TEST_F(TesmoraEventsE2E, EventsGoToTheFileAndTheBrokerWithOneIdPerRectanglePerPass) {
  const std::string clip = MakeTwoRectanglesClip(dir_);
  ASSERT_TRUE(broker_.Start());
  MqttSubscriber subscriber;
  ASSERT_TRUE(subscriber.Start(broker_.port(), "tesmora/#"));
  const std::string events_file = dir_.File("events.jsonl");
  std::vector<std::string> args = SceneArgs(clip);
  args.insert(args.end(), {"--events-file", events_file, "--mqtt-url", broker_.Url()});
  ASSERT_TRUE(StartTesmora(args));

  // A subscriber that comes late learns from the retained messages that the camera is online and
  // sees two rectangles.
  EXPECT_TRUE(
      WaitFor(30000,
              [&] {
                const auto retained = RetainedMqttMessages(broker_.port(), "tesmora/camera/#");
                return MqttPayloads(retained, "tesmora/camera/available") ==
                           std::vector<std::string>{"online"} &&
                       MqttPayloads(retained, "tesmora/camera/tv") == std::vector<std::string>{"2"};
              }))
      << "no retained online state with two tv tracks\n"
      << ReadFile(events_file) << Out();
  // Two passes and more: each rectangle's first track has ended when it jumped back.
  ASSERT_TRUE(WaitFor(60000, [&] { return CountEnds(ReadFile(events_file)) >= 4; }))
      << "no two passes of ended tracks\n"
      << ReadFile(events_file) << Out();
  StopTesmora();

  const auto retained = RetainedMqttMessages(broker_.port(), "tesmora/camera/#");
  EXPECT_EQ(MqttPayloads(retained, "tesmora/camera/available"),
            std::vector<std::string>{"offline"});
  EXPECT_EQ(MqttPayloads(retained, "tesmora/camera/tv"), std::vector<std::string>{"0"});

  // The broker carried exactly the lines of the file, in order (the input's changes too).
  const std::string text = ReadFile(events_file);
  std::vector<std::string> lines;
  for (const json& event : ParseLines(text)) lines.push_back(event.dump());
  ASSERT_TRUE(subscriber.WaitUntil(10000, [&](const auto& m) {
    return MqttPayloads(m, "tesmora/camera/events").size() >= lines.size();
  }));
  std::vector<std::string> published;
  for (const std::string& payload : MqttPayloads(subscriber.Messages(), "tesmora/camera/events")) {
    published.push_back(json::parse(payload, nullptr, false).dump());
  }
  EXPECT_EQ(published, lines);

  // Per id: new, then updates, then one end; every box on one rectangle's way.
  // The input's first picture is a line of its own, before the first track.
  const std::vector<json> all = ParseLines(text);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front()["type"], "input") << text;
  EXPECT_EQ(all.front()["state"], "up") << text;
  std::map<uint64_t, std::vector<json>> by_id;
  for (const json& event : all) {
    ASSERT_FALSE(event.is_discarded()) << text;
    EXPECT_EQ(event["camera"], "camera");
    if (event["type"] == "input") continue;
    EXPECT_EQ(event["label"], "tv");
    by_id[event["id"].get<uint64_t>()].push_back(event);
  }
  // Per rectangle, its tracks by start: [start, end, where in the pass the first and the last box
  // are (seconds from the pass's start, by the box's place)].
  std::map<int, std::vector<std::tuple<double, double, double, double>>> lifetimes;
  const auto pass_time = [](int rectangle, const json& box) {
    const double x = box[0].get<double>();
    return rectangle == 0 ? (x - 40) / 80 : (480 - x) / 80;
  };
  size_t updates = 0;
  for (const auto& [id, events] : by_id) {
    ASSERT_GE(events.size(), 2u) << "id " << id;
    EXPECT_EQ(events.front()["type"], "new") << "id " << id;
    EXPECT_EQ(events.back()["type"], "end") << "id " << id;
    EXPECT_TRUE(events.front()["end_time"].is_null());
    int rectangle = -1;
    for (size_t i = 0; i < events.size(); ++i) {
      const json& e = events[i];
      if (i > 0 && i + 1 < events.size()) {
        EXPECT_EQ(e["type"], "update") << "id " << id;
        ++updates;
      }
      EXPECT_EQ(e["start_time"], events.front()["start_time"]);
      const Box box{e["box"][0].get<double>(), e["box"][1].get<double>(), e["box"][2].get<double>(),
                    e["box"][3].get<double>()};
      const auto [which, iou] = BestFit(box);
      EXPECT_GE(iou, 0.7) << "id " << id << " box " << e["box"].dump()
                          << " fits no drawn rectangle";
      if (rectangle < 0) rectangle = which;
      EXPECT_EQ(which, rectangle) << "id " << id << " jumped to the other rectangle";
    }
    lifetimes[rectangle].push_back(
        {events.front()["start_time"].get<double>(), events.back()["end_time"].get<double>(),
         pass_time(rectangle, events.front()["box"]), pass_time(rectangle, events.back()["box"])});
  }
  EXPECT_GT(updates, 0u) << "moving rectangles are updated once a second";
  for (auto& [rectangle, tracks] : lifetimes) {
    std::sort(tracks.begin(), tracks.end());
    ASSERT_GE(tracks.size(), 2u) << "rectangle " << rectangle << " was seen in one pass only";
    for (size_t i = 0; i + 1 < tracks.size(); ++i) {
      const auto [start, end, first_place, last_place] = tracks[i];
      const auto [next_start, next_end, next_first_place, next_last_place] = tracks[i + 1];
      // A track ends once its object has been unseen for the end time (1 s here): it overlaps
      // the next pass's track by no more than that, and lasted the rest of its pass.
      EXPECT_LE(end, next_start + 1.5) << "rectangle " << rectangle << " had two ids at once";
      EXPECT_GE(end - start, kPassSeconds - first_place - 1.0)
          << "rectangle " << rectangle << " lost its id within a pass";
      // The next track starts only after the rectangle went back to the start of its way: its
      // first box lies before this track's last one. (How far into the pass depends on how soon
      // the detector, which yields to the video on a busy machine, sees it twice.)
      EXPECT_LT(next_first_place, last_place)
          << "rectangle " << rectangle << " got a new id within a pass";
    }
  }
}

// A zone over the lower half, which rectangle 1 (bottom edge at y 310) is always in and
// rectangle 0 (bottom edge at y 130) never, and a line down the middle: walking down it, the
// walker's left is the right half of the picture, so rectangle 0 (going right) crosses "in" and
// rectangle 1 (going left) "out", once per pass each.
TEST_F(TesmoraEventsE2E, ZonesAndLinesAreCountedRetainedAndTheirCrossingsAreEvents) {
  const std::string clip = MakeTwoRectanglesClip(dir_);
  ASSERT_TRUE(broker_.Start());
  const std::string events_file = dir_.File("events.jsonl");
  std::vector<std::string> args = SceneArgs(clip);
  args.insert(args.end(), {"--events-file", events_file, "--mqtt-url", broker_.Url(), "--zone",
                           "lower=0,180;640,180;640,360;0,360", "--line", "gate=320,0;320,360"});
  const double started = static_cast<double>(std::time(nullptr));
  ASSERT_TRUE(StartTesmora(args));

  // A subscriber that comes late finds the zone's count and both directions' totals.
  const auto retained_counts = [&] {
    const auto retained = RetainedMqttMessages(broker_.port(), "tesmora/camera/#");
    const auto in = MqttPayloads(retained, "tesmora/camera/gate/tv/in");
    const auto out = MqttPayloads(retained, "tesmora/camera/gate/tv/out");
    return std::make_tuple(MqttPayloads(retained, "tesmora/camera/lower/tv"),
                           in.size() == 1 ? std::stoi(in[0]) : -1,
                           out.size() == 1 ? std::stoi(out[0]) : -1);
  };
  EXPECT_TRUE(WaitFor(60000,
                      [&] {
                        const auto [lower, in, out] = retained_counts();
                        return lower == std::vector<std::string>{"1"} && in >= 1 && out >= 1;
                      }))
      << "no retained zone count of 1 and line totals\n"
      << ReadFile(events_file) << Out();
  StopTesmora();
  const auto [lower, in_total, out_total] = retained_counts();
  EXPECT_EQ(lower, std::vector<std::string>{"0"}) << "a stopped run has nobody in its zones";

  // Every crossing is an event of its own, of a track that had its "new" event, on the
  // rectangle that goes that way; the totals are the number of crossings.
  std::map<uint64_t, json> first_event;
  int in = 0;
  int out = 0;
  for (const json& event : ParseLines(ReadFile(events_file))) {
    ASSERT_FALSE(event.is_discarded());
    if (event["type"] == "input") continue;
    const uint64_t id = event["id"].get<uint64_t>();
    const uint64_t track = event["track"].get<uint64_t>();
    // The id is the run's start in microseconds plus the track's number.
    EXPECT_NEAR(static_cast<double>(id - track) / 1e6, started, 5.0) << event.dump();
    first_event.emplace(id, event);
    if (event["type"] != "cross") {
      const auto [which, iou] =
          BestFit({event["box"][0].get<double>(), event["box"][1].get<double>(),
                   event["box"][2].get<double>(), event["box"][3].get<double>()});
      const json zones = which == 1 ? json::array({"lower"}) : json::array();
      EXPECT_EQ(event["zones"], zones) << event.dump();
      EXPECT_EQ(event["entered_zones"], zones) << event.dump();
      continue;
    }
    EXPECT_EQ(first_event[id]["type"], "new") << "crossed before it was new: " << event.dump();
    EXPECT_EQ(event["line"], "gate");
    EXPECT_EQ(event["label"], "tv");
    const auto [which, iou] =
        BestFit({event["box"][0].get<double>(), event["box"][1].get<double>(),
                 event["box"][2].get<double>(), event["box"][3].get<double>()});
    EXPECT_EQ(event["direction"], which == 0 ? "in" : "out") << event.dump();
    ++(event["direction"] == "in" ? in : out);
  }
  EXPECT_EQ(in, in_total);
  EXPECT_EQ(out, out_total);
}

TEST_F(TesmoraEventsE2E, TheVideoPlaysOnWhileTheBrokerIsDownAndEventsResume) {
  const std::string clip = MakeTwoRectanglesClip(dir_);
  ASSERT_TRUE(broker_.Start());
  std::vector<std::string> args = SceneArgs(clip);
  args.insert(args.end(),
              {"--mqtt-url", broker_.Url(), "--events-file", dir_.File("events.jsonl")});
  ASSERT_TRUE(StartTesmora(args));
  ASSERT_TRUE(WaitPublished("camera_ai", 30000)) << Out() << Err();
  ASSERT_TRUE(WaitFor(30000, [&] {
    return MqttPayloads(RetainedMqttMessages(broker_.port(), "tesmora/camera/#"),
                        "tesmora/camera/available") == std::vector<std::string>{"online"};
  }));

  broker_.Kill();
  // Events go on into the file while the broker is away, and the stream plays.
  const size_t lines_at_kill = ParseLines(ReadFile(dir_.File("events.jsonl"))).size();
  const testing_support::StreamInfo info = testing_support::ProbeRtsp(Url("camera_ai"), 3);
  EXPECT_GE(info.frames, 20) << "the ai stream stalled without the broker";
  EXPECT_TRUE(WaitFor(20000, [&] {
    return ParseLines(ReadFile(dir_.File("events.jsonl"))).size() > lines_at_kill;
  }));

  ASSERT_TRUE(broker_.Start());
  MqttSubscriber subscriber;
  ASSERT_TRUE(subscriber.Start(broker_.port(), "tesmora/#"));
  EXPECT_TRUE(subscriber.WaitUntil(
      30000, [&](const auto& m) { return !MqttPayloads(m, "tesmora/camera/events").empty(); }))
      << "no events after the broker came back\n"
      << Out();
  EXPECT_EQ(MqttPayloads(RetainedMqttMessages(broker_.port(), "tesmora/camera/#"),
                         "tesmora/camera/available"),
            std::vector<std::string>{"online"});
  EXPECT_TRUE(process_.running());
  StopTesmora();
  EXPECT_NE(Out().find("lost the broker 127.0.0.1:" + std::to_string(broker_.port())),
            std::string::npos)
      << Out();
}

TEST_F(TesmoraEventsE2E, LogsInWithThePasswordFromItsFileAndNeverShowsIt) {
  const std::string clip = MakeTwoRectanglesClip(dir_);
  const std::string broker_passwords = dir_.File("broker.passwd");
  ASSERT_EQ(
      RunProcess({"mosquitto_passwd", "-c", "-b", broker_passwords, "cam", "Pa55-word"}, 10000)
          .exit_code,
      0);
  broker_.RequirePasswords(broker_passwords);
  ASSERT_TRUE(broker_.Start());
  const std::string password_file = dir_.File("mqtt.password");
  ASSERT_TRUE(testing_support::WriteFile(password_file, "Pa55-word\n"));
  ASSERT_EQ(chmod(password_file.c_str(), 0600), 0);
  std::vector<std::string> args = SceneArgs(clip);
  args.insert(args.end(), {"--mqtt-url", "mqtt://cam@127.0.0.1:" + std::to_string(broker_.port()),
                           "--mqtt-password-file", password_file});
  ASSERT_TRUE(StartTesmora(args));
  const auto online = [&] {
    const testing_support::ProcessResult r = RunProcess(
        {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker_.port()), "-u", "cam",
         "-P", "Pa55-word", "-t", "tesmora/camera/available", "--retained-only", "-W", "2"},
        20000);
    return r.out == "online\n";
  };
  EXPECT_TRUE(WaitFor(30000, online)) << Out();
  ASSERT_TRUE(WaitPublished("camera_ai", 30000)) << "stopped only once it runs\n" << Out() << Err();
  StopTesmora();
  EXPECT_EQ(Out().find("Pa55"), std::string::npos);
  EXPECT_EQ(Err().find("Pa55"), std::string::npos);
}

// --- Event pictures -------------------------------------------------------------------------

// Where the red outline of an event picture is, and what colour its middle shows: 0 for the
// blue rectangle, 1 for the green one, -1 for anything else.
struct PictureBox {
  Box box{1e9, 1e9, -1, -1};
  int inside = -1;
};
PictureBox FindDrawnBox(const testing_support::DecodedJpeg& picture) {
  PictureBox found;
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      const uint8_t* p = picture.At(x, y);
      if (!(p[0] > 180 && p[1] < 90 && p[2] < 90)) continue;
      found.box = {std::min(found.box.x1, double(x)), std::min(found.box.y1, double(y)),
                   std::max(found.box.x2, double(x + 1)), std::max(found.box.y2, double(y + 1))};
    }
  }
  if (found.box.x2 < 0) return found;
  const uint8_t* middle = picture.At(static_cast<int>((found.box.x1 + found.box.x2) / 2),
                                     static_cast<int>((found.box.y1 + found.box.y2) / 2));
  if (middle[2] > 180 && middle[0] < 80 && middle[1] < 80) found.inside = 0;
  if (middle[1] > 180 && middle[0] < 80 && middle[2] < 80) found.inside = 1;
  return found;
}

// The retained picture on `topic`, its bytes as the broker holds them; empty when none.
std::vector<uint8_t> RetainedPicture(int port, const std::string& topic) {
  const std::vector<std::string> payloads = MqttPayloads(RetainedMqttMessages(port, topic), topic);
  if (payloads.size() != 1) return {};
  return std::vector<uint8_t>(payloads[0].begin(), payloads[0].end());
}

TEST_F(TesmoraEventsE2E, EveryTrackGetsAPictureOnTheBrokerTheWebAndDiskWithinTheBound) {
  const std::string clip = MakeTwoRectanglesClip(dir_);
  ASSERT_TRUE(broker_.Start());
  const std::string shots = dir_.File("shots");
  ASSERT_EQ(mkdir(shots.c_str(), 0755), 0);
  ASSERT_TRUE(testing_support::WriteFile(shots + "/1.jpg.old", "not tesmora's"));
  const int http_port = testing_support::FreeTcpPort();
  std::vector<std::string> args = SceneArgs(clip);
  args.insert(args.end(), {"--mqtt-url", broker_.Url(), "--http-port", std::to_string(http_port),
                           "--snapshot-keep", "3", "--snapshot-dir", shots});
  ASSERT_TRUE(StartTesmora(args));
  const std::string api = "http://127.0.0.1:" + std::to_string(http_port) + "/api/";

  // Two passes: four tracks and more, each pictured when it was confirmed.
  // Per id, the event its picture shows: the first with the best top_score.
  std::map<uint64_t, json> pictured;
  const bool passes = WaitFor(90000, [&] {
    const testing_support::HttpReply reply = testing_support::CurlGet(api + "events", {}, 2);
    const json events = json::parse(reply.body, nullptr, false);
    if (!events.is_array()) return false;
    for (auto it = events.rbegin(); it != events.rend(); ++it) {  // oldest first
      const json& e = *it;
      const uint64_t id = e["id"].get<uint64_t>();
      if (e.value("has_snapshot", false) && e["type"] != "end" &&
          (!pictured.count(id) || e["top_score"] > pictured[id]["top_score"]))
        pictured[id] = e;
      if (e["type"] == "new") {
        EXPECT_TRUE(e.value("has_snapshot", false)) << "a new track without its picture " << e;
      }
    }
    return pictured.size() >= 5;
  });
  ASSERT_TRUE(passes) << pictured.size() << " tracks pictured\n" << Out();

  // The newest track's picture by its id: a JPEG of the scene with the box drawn round a
  // rectangle. The oldest were dropped (--snapshot-keep 3).
  const uint64_t newest = pictured.rbegin()->first;
  const testing_support::HttpReply reply =
      testing_support::CurlGet(api + "events/" + std::to_string(newest) + "/snapshot.jpg");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.content_type, "image/jpeg");
  testing_support::DecodedJpeg picture;
  std::string error;
  ASSERT_TRUE(testing_support::DecodeJpeg(
      std::vector<uint8_t>(reply.body.begin(), reply.body.end()), &picture, &error))
      << error;
  EXPECT_EQ(picture.width, 640);
  EXPECT_EQ(picture.height, 360);
  const PictureBox drawn = FindDrawnBox(picture);
  EXPECT_NE(drawn.inside, -1) << "the red box at " << drawn.box.x1 << "," << drawn.box.y1 << "-"
                              << drawn.box.x2 << "," << drawn.box.y2 << " holds no rectangle";
  EXPECT_GE(BestFit(drawn.box).second, 0.6) << "the red box is not where a rectangle goes";
  const json& box = pictured[newest]["box"];
  EXPECT_GE(Iou(drawn.box, Box{box[0].get<double>(), box[1].get<double>(), box[2].get<double>(),
                               box[3].get<double>()}),
            0.5)
      << "the box drawn is not the event's " << box;
  EXPECT_EQ(testing_support::CurlGet(api + "events/" + std::to_string(pictured.begin()->first) +
                                     "/snapshot.jpg")
                .status,
            404)
      << "the oldest picture was kept beyond --snapshot-keep 3";

  // The broker holds the latest picture of the label, a JPEG showing a rectangle in its box.
  const std::vector<uint8_t> retained =
      RetainedPicture(broker_.port(), "tesmora/camera/tv/snapshot");
  testing_support::DecodedJpeg on_broker;
  ASSERT_TRUE(testing_support::DecodeJpeg(retained, &on_broker, &error)) << error;
  EXPECT_NE(FindDrawnBox(on_broker).inside, -1) << "the broker's picture shows no boxed rectangle";

  // On disk: the newest three as <id>.jpg, each a picture kept in memory, and the file that is
  // not tesmora's left alone.
  StopTesmora();
  const std::vector<std::string> files = testing_support::ListDir(shots);
  EXPECT_EQ(files.size(), 4u) << testing::PrintToString(files);
  EXPECT_NE(std::find(files.begin(), files.end(), "1.jpg.old"), files.end());
  for (const std::string& name : files) {
    if (name == "1.jpg.old") continue;
    EXPECT_EQ(name.substr(name.size() - 4), ".jpg") << name;
    testing_support::DecodedJpeg file;
    EXPECT_TRUE(
        testing_support::DecodeJpeg(testing_support::ReadBytes(shots + "/" + name), &file, &error))
        << name << ": " << error;
    EXPECT_GT(std::stoull(name), pictured.begin()->first) << name << " was dropped from memory";
  }
}

struct RefusalCase {
  const char* name;
  std::vector<std::string> args;  // "{dir}" is the test's folder, "{port}" a free port
  const char* message;            // in the error output
};

class TesmoraEventRefusals : public TesmoraEventsE2E,
                             public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(TesmoraEventRefusals, BadEventSettingsStopTheStartWithExitOne) {
  const RefusalCase& c = GetParam();
  ASSERT_TRUE(testing_support::WriteFile(dir_.File("open.password"), "Hunter2-secret\n"));
  ASSERT_EQ(chmod(dir_.File("open.password").c_str(), 0666), 0);
  std::vector<std::string> args = {
      "--localvideo", dir_.File("none.mp4"), "--streams", "ai", "--model", kDemoModel};
  for (std::string arg : c.args) {
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{dir}", dir_.path()},
                                     {"{port}", std::to_string(port_)}}) {
      const size_t at = arg.find(key);
      if (at != std::string::npos) arg.replace(at, key.size(), value);
    }
    args.push_back(arg);
  }
  const testing_support::ProcessResult r = RunProcess(TesmoraArgv(args), 30000);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
  EXPECT_EQ((r.out + r.err).find("Hunter2"), std::string::npos) << "a password was shown";
  EXPECT_EQ(r.out.find("Prepared source adapter"), std::string::npos)
      << "refused before anything started";
}

INSTANTIATE_TEST_SUITE_P(
    Table, TesmoraEventRefusals,
    ::testing::Values(
        RefusalCase{"NotMqtt",
                    {"--mqtt-url", "http://127.0.0.1:{port}"},
                    "--mqtt-url must start with mqtt://"},
        RefusalCase{"PasswordInTheUrl",
                    {"--mqtt-url", "mqtt://cam:Hunter2@127.0.0.1:{port}"},
                    "--mqtt-password-file"},
        RefusalCase{
            "BadPort", {"--mqtt-url", "mqtt://127.0.0.1:99999"}, "port must be from 1 to 65535"},
        RefusalCase{"WithAPath", {"--mqtt-url", "mqtt://127.0.0.1/x"}, "without a path"},
        RefusalCase{
            "MissingPasswordFile",
            {"--mqtt-url", "mqtt://cam@127.0.0.1:{port}", "--mqtt-password-file", "{dir}/missing"},
            "cannot open it"},
        RefusalCase{"PasswordFileOthersMayWrite",
                    {"--mqtt-url", "mqtt://cam@127.0.0.1:{port}", "--mqtt-password-file",
                     "{dir}/open.password"},
                    "other users can change it"},
        RefusalCase{"PasswordWithoutUser",
                    {"--mqtt-url", "mqtt://127.0.0.1:{port}", "--mqtt-password-file",
                     "{dir}/open.password"},
                    "requires a user"},
        RefusalCase{"PasswordFileWithoutUrl",
                    {"--mqtt-password-file", "{dir}/open.password"},
                    "--mqtt-password-file requires --mqtt-url"},
        RefusalCase{"WildcardPrefix",
                    {"--mqtt-url", "mqtt://127.0.0.1:{port}", "--mqtt-topic-prefix", "a/#"},
                    "--mqtt-topic-prefix must be"},
        RefusalCase{"EventsFileInAMissingFolder",
                    {"--events-file", "{dir}/missing/events.jsonl"},
                    "cannot open events file"},
        RefusalCase{"TrackEndZero", {"--track-end-ms", "0"}, "--track-end-ms must be at least 1"},
        RefusalCase{"SnapshotKeepTooMany",
                    {"--snapshot-keep", "5000"},
                    "--snapshot-keep must be from 1 to 1000: 5000"},
        RefusalCase{"SnapshotDirMissing",
                    {"--snapshot-dir", "{dir}/missing"},
                    "/missing: No such file or directory"},
        RefusalCase{
            "SnapshotDirAFile", {"--snapshot-dir", "{dir}/open.password"}, "is not a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The ai stream with a slow detector ----------------------------------------------------

// One blue 160x120 rectangle sliding to the right at 28 px/s (x = 20 + 28 t) for 16 s at 30 fps,
// long enough that the pictures read lie within one pass even when a busy machine is slow to start. At a steady speed the predicted box
// stays on it however long a detection pass takes on a busy machine; the nearest cached result
// is some hundreds of ms older than any picture, beyond the three frame times a match allows.
std::string MakeSlideClip(const testing_support::TempDir& dir) {
  return MakeClip(dir, "slide.mp4",
                  "color=c=0x707070:size=640x360:rate=30:duration=16[bg];color=c=0x0000FF:size=160x120:rate=30[a];"
                  "[bg][a]overlay=x='20+28*t':y=120:shortest=1",
                  "30");
}

// The bounding box of the pixels of a picture that pass `test`; false when fewer than `min_count`.
template <typename Test>
bool Bounds(const std::string& rgb, int width, int height, int min_count, Test test, Box* out) {
  int count = 0;
  Box b{1e9, 1e9, -1, -1};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint8_t* p =
          reinterpret_cast<const uint8_t*>(rgb.data()) + (static_cast<size_t>(y) * width + x) * 3;
      if (!test(p)) continue;
      ++count;
      b = {std::min<double>(b.x1, x), std::min<double>(b.y1, y), std::max<double>(b.x2, x + 1),
           std::max<double>(b.y2, y + 1)};
    }
  }
  *out = b;
  return count >= min_count;
}

// What one picture of the ai stream shows: the blue rectangle, and a red outline on it or not.
struct BoxOnPicture {
  bool outline = false;  // a red outline anywhere
  bool fits = false;     // ... with an IoU of at least 0.5 with the rectangle
  std::string text;      // both, for the failure message
};

std::vector<BoxOnPicture> ReadBoxesOnTheRectangle(const std::string& url, int count) {
  std::vector<BoxOnPicture> found;
  for (const std::string& rgb :
       testing_support::ReadRtspPictures(url, "rgb24", 640 * 360 * 3, count)) {
    Box object{}, outline{};
    const bool blue = Bounds(
        rgb, 640, 360, 2000, [](const uint8_t* p) { return p[2] > 150 && p[0] < 90 && p[1] < 90; },
        &object);
    const bool red = Bounds(
        rgb, 640, 360, 200, [](const uint8_t* p) { return p[0] > 150 && p[1] < 90 && p[2] < 90; },
        &outline);
    BoxOnPicture picture;
    picture.outline = red;
    picture.fits = blue && red && Iou(object, outline) >= 0.5;
    picture.text =
        "rectangle " + (blue ? std::to_string(object.x1) + ".." + std::to_string(object.x2) : "-") +
        " box " + (red ? std::to_string(outline.x1) + ".." + std::to_string(outline.x2) : "-");
    found.push_back(picture);
  }
  return found;
}

TEST_F(TesmoraEventsE2E, OverlayTracksKeepTheBoxOnAMovingRectangleWithASlowDetector) {
  struct stat info {};
  ASSERT_EQ(stat(kSlowModel.c_str(), &info), 0) << kSlowModel << " is made by the build";
  const std::string clip = MakeSlideClip(dir_);
  std::map<std::string, std::pair<int, int>> figures;  // mode -> fitting, read
  std::string missed;                                  // with --overlay-tracks
  for (const bool overlay : {true, false}) {
    const std::string events_file = dir_.File(overlay ? "tracks.jsonl" : "matched.jsonl");
    std::vector<std::string> args = {"--localvideo",   clip,       "--fps",           "30",
                                     "--camera-width", "640",      "--camera-height", "360",
                                     "--streams",      "ai",       "--model",         kSlowModel,
                                     "--events-file",  events_file};
    if (overlay) args.push_back("--overlay-tracks");
    const std::string name = overlay ? "tracks" : "matched";
    testing_support::ChildProcess tesmora;
    ASSERT_TRUE(
        tesmora.Start(TesmoraArgv(args), dir_.File(name + ".out"), dir_.File(name + ".err")));
    // Read once the rectangle is a confirmed track.
    ASSERT_TRUE(WaitFor(
        60000, [&] { return ReadFile(events_file).find("\"type\":\"new\"") != std::string::npos; }))
        << ReadFile(dir_.File(name + ".out")) << ReadFile(dir_.File(name + ".err"));
    // A client that joins gets the pictures the server still holds, made before the track was
    // confirmed: with --overlay-tracks, the count starts at the first picture with a box.
    std::vector<BoxOnPicture> pictures = ReadBoxesOnTheRectangle(Url("camera_ai"), 200);
    const size_t first_box = overlay
                                 ? std::find_if(pictures.begin(), pictures.end(),
                                                [](const BoxOnPicture& p) { return p.outline; }) -
                                       pictures.begin()
                                 : 0;
    pictures.erase(pictures.begin(), pictures.begin() + static_cast<std::ptrdiff_t>(first_box));
    if (pictures.size() > 150) pictures.resize(150);
    int fitting = 0;
    for (size_t i = 0; i < pictures.size(); ++i) {
      if (pictures[i].fits) {
        ++fitting;
      } else if (overlay) {
        missed += "picture " + std::to_string(first_box + i) + ": " + pictures[i].text + "\n";
      }
    }
    figures[overlay ? "--overlay-tracks" : "nearest result"] = {fitting,
                                                                static_cast<int>(pictures.size())};
    tesmora.Kill(SIGTERM);
    EXPECT_EQ(tesmora.Wait(30000), 0) << ReadFile(dir_.File(name + ".err"));
  }
  for (const auto& [mode, figure] : figures) {
    std::cout << "[ FIGURE   ] " << mode << ": box on the rectangle in " << figure.first << " of "
              << figure.second << " ai pictures\n";
    RecordProperty(mode == "--overlay-tracks" ? "overlay_tracks" : "nearest_result",
                   std::to_string(figure.first) + "/" + std::to_string(figure.second));
  }
  const auto [tracked, tracked_read] = figures["--overlay-tracks"];
  ASSERT_GE(tracked_read, 100) << "too few pictures with the track on them\n" << missed;
  EXPECT_GE(tracked * 10, tracked_read * 8)
      << "the predicted box is on the rectangle in under 80 % of the pictures\n"
      << missed;
  EXPECT_LT(figures["nearest result"].first, tracked);
}

}  // namespace
