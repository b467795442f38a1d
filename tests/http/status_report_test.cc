// The stats JSON and the Prometheus text: promtool (Debian's prometheus) accepts the metrics,
// the histogram is cumulative, label values are escaped, the recent events come newest first.
#include "http/status_report.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "http/recent_events.h"
#include "tests/support/process.h"

namespace velkor {
namespace {

// Fixture behind most of the StatusReport tests. Their expected figures follow from the calls made
// here: 2 pictures in and 1 out, 3 boxes over 2 inferences, 1 match hit out of 2. Changing a
// number or adding a call means updating the expectations in the tests that read it.
std::shared_ptr<WebStatus> SampleStatus() {
  auto status = std::make_shared<WebStatus>();
  // The quote inside the stream name is deliberate: JSON and the Prometheus label syntax both have
  // to escape it.
  auto tap =
      std::make_shared<StreamTap>("cam\"era", "main", "rtsp://<board-ip>:8554/live/cam", 64, 48);
  // Two in and one out must be reported as one published and one dropped picture.
  tap->CountIn();
  tap->CountIn();
  tap->CountOut(1000);
  status->AddStream(tap);
  status->SetModel("model/demo.rknn");
  DetectionBox box;
  box.label = "tv";
  // The duration is in microseconds. The same box is passed twice, so a single inference has to
  // raise the "tv" count by 2: boxes are counted, not inferences.
  status->AddInference(30000, {box, box});  // 30 ms
  // The list above already holds copies of the box, so it can be relabelled and reused. The label
  // itself contains a single backslash, the other character the metrics must escape.
  box.label = "traffic \\ light";
  status->AddInference(3000, {box});  // 3 ms
  status->AddMatch(true);
  status->AddMatch(false);
  InputStatus input;
  input.source = "localvideo";
  input.codec = "H264";
  input.reconnects = 2;
  status->SetInput(input);
  return status;
}

TEST(StatusReport, MetricsPassPromtoolAndCarryTheCounts) {
  const std::string text = MetricsText(*SampleStatus());
  testing_support::TempDir dir;
  ASSERT_TRUE(testing_support::WriteFile(dir.File("metrics.txt"), text));
  // promtool's complaints go to standard error; the redirection brings them into r.out so that a
  // failure prints them. Where promtool is not installed the shell exits with 127, so the test
  // fails rather than being skipped.
  const auto r = testing_support::RunShell(
      "promtool check metrics < " + dir.File("metrics.txt") + " 2>&1", 30000);
  EXPECT_EQ(r.exit_code, 0) << r.out << "\n" << text;
  // Two layers of escaping: the C++ literal stands for cam\"era, which is how the metrics text
  // writes the name cam"era. The closing newline pins the whole value, so 2 cannot match the start
  // of 20.
  EXPECT_NE(text.find("tesmora_pictures_in_total{stream=\"cam\\\"era\"} 2\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("tesmora_pictures_dropped_total{stream=\"cam\\\"era\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("tesmora_detections_total{label=\"tv\"} 2\n"), std::string::npos) << text;
  // Four backslashes in the literal are two in the metrics text, which stand for the one in the
  // label.
  EXPECT_NE(text.find("tesmora_detections_total{label=\"traffic \\\\ light\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("tesmora_input_reconnects_total 2\n"), std::string::npos) << text;
  // 3 ms falls in every bucket from 5 ms, 30 ms from 50 ms on.
  EXPECT_NE(text.find("tesmora_inference_seconds_bucket{le=\"0.005\"} 1\n"), std::string::npos)
      << text;
  // Nothing lies between 5 ms and 20 ms, yet the bucket still reads 1 because it includes the 3 ms
  // inference from below; per-bucket counts would not show it here.
  EXPECT_NE(text.find("tesmora_inference_seconds_bucket{le=\"0.02\"} 1\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("tesmora_inference_seconds_bucket{le=\"0.05\"} 2\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("tesmora_inference_seconds_bucket{le=\"+Inf\"} 2\n"), std::string::npos)
      << text;
  // The format requires the count to equal the +Inf bucket.
  EXPECT_NE(text.find("tesmora_inference_seconds_count 2\n"), std::string::npos) << text;
}

// What Prometheus users expect of any exporter, and the run's health: the process's start, CPU
// time and descriptors, the build, whether pictures arrive, the MQTT session, the events lost,
// the live tracks per label.
TEST(StatusReport, MetricsCarryTheProcessTheBuildAndTheRunsHealth) {
  // Kept in a variable because the same status is rendered twice, before and after its health is
  // filled in.
  auto status = SampleStatus();
  std::string text = MetricsText(*status);
  EXPECT_NE(text.find("tesmora_input_up 0\n"), std::string::npos) << "no picture yet: " << text;
  // Without a broker the metric has to be absent, not 0, which would read as a lost connection.
  EXPECT_EQ(text.find("tesmora_mqtt_connected"), std::string::npos) << "no broker configured";
  EXPECT_EQ(text.find("tesmora_events_dropped_total{"), std::string::npos) << "no sinks";

  status->NotePicture();
  // A label whose live count is 0 must still be exported, as a sample of 0.
  status->SetLiveTracks({{"person", 2}, {"traffic \"light\"", 0}});
  // The health is supplied as a callback, not as a value. The file sink is switched on without a
  // drop count, so its series is expected at 0.
  status->SetEventSinkHealth([] {
    EventSinkHealth health;
    health.mqtt = true;
    health.mqtt_connected = true;
    health.mqtt_dropped = 7;
    health.file = true;
    return health;
  });
  text = MetricsText(*status);
  testing_support::TempDir dir;
  ASSERT_TRUE(testing_support::WriteFile(dir.File("metrics.txt"), text));
  const auto r = testing_support::RunShell(
      "promtool check metrics < " + dir.File("metrics.txt") + " 2>&1", 30000);
  EXPECT_EQ(r.exit_code, 0) << r.out << "\n" << text;
  for (const char* line :
       {"tesmora_input_up 1\n", "tesmora_live_tracks{label=\"person\"} 2\n",
        "tesmora_live_tracks{label=\"traffic \\\"light\\\"\"} 0\n", "tesmora_mqtt_connected 1\n",
        "tesmora_events_dropped_total{sink=\"mqtt\"} 7\n",
        "tesmora_events_dropped_total{sink=\"file\"} 0\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " missing from\n" << text;
  }
  EXPECT_NE(text.find("tesmora_build_info{version=\""), std::string::npos) << text;

  // The process figures are this process's: started before now, at most a day ago, some CPU
  // time, and the descriptors it has open (at least standard input, output and error).
  auto value = [&](const std::string& name) {
    // The leading newline and trailing space select the sample line itself: HELP and TYPE lines
    // begin with "#", and a longer metric name has no space at that point.
    const size_t at = text.find("\n" + name + " ");
    // The 2 skips that newline and space: for process_open_fds (16 characters) found at 100, the
    // number starts at 118. A missing metric gives -1, which the lower bounds below reject.
    return at == std::string::npos ? -1.0
                                   : std::strtod(text.c_str() + at + name.size() + 2, nullptr);
  };
  const double now = static_cast<double>(std::time(nullptr));
  // time() drops the fraction, so a process started at 100.5 could be compared with a now of 100;
  // the extra second absorbs that.
  EXPECT_LE(value("process_start_time_seconds"), now + 1) << text;
  EXPECT_GT(value("process_start_time_seconds"), now - 86400) << text;
  EXPECT_GT(value("process_cpu_seconds_total"), 0.0) << text;
  EXPECT_GE(value("process_open_fds"), 3.0) << text;
}

// The zones' occupancy as a gauge and the lines' crossings as counters, one series per
// direction; without zones and lines neither family is there.
TEST(StatusReport, ZonesAndLinesAreInTheMetricsAndTheStats) {
  auto status = SampleStatus();
  EXPECT_EQ(MetricsText(*status).find("tesmora_zone_objects"), std::string::npos);
  EXPECT_EQ(MetricsText(*status).find("tesmora_line_crossings_total"), std::string::npos);
  ZoneCounts counts;
  // As with live tracks, a label with no object in the zone keeps its series, at 0.
  counts.zones["door"] = {{"person", 2}, {"traffic light", 0}};
  // A zone without any label has to survive in the JSON as an empty object.
  counts.zones["lot"] = {};
  // Each pair is in, then out: person {3, 1} means 3 crossings in and 1 out.
  counts.lines["gate"] = {{"person", {3, 1}}, {"car", {0, 4}}};
  status->SetZoneCounts(counts);
  const std::string text = MetricsText(*status);
  testing_support::TempDir dir;
  ASSERT_TRUE(testing_support::WriteFile(dir.File("metrics.txt"), text));
  const auto r = testing_support::RunShell(
      "promtool check metrics < " + dir.File("metrics.txt") + " 2>&1", 30000);
  EXPECT_EQ(r.exit_code, 0) << r.out << "\n" << text;
  for (const char* line :
       {"tesmora_zone_objects{zone=\"door\",label=\"person\"} 2\n",
        "tesmora_zone_objects{zone=\"door\",label=\"traffic light\"} 0\n",
        "tesmora_line_crossings_total{line=\"gate\",label=\"person\",direction=\"in\"} 3\n",
        "tesmora_line_crossings_total{line=\"gate\",label=\"person\",direction=\"out\"} 1\n",
        "tesmora_line_crossings_total{line=\"gate\",label=\"car\",direction=\"in\"} 0\n",
        "tesmora_line_crossings_total{line=\"gate\",label=\"car\",direction=\"out\"} 4\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " missing from\n" << text;
  }
  const auto stats = nlohmann::json::parse(StatsJson(*status));
  EXPECT_EQ(stats["zones"]["door"]["person"], 2);
  // is_object() is needed beside empty(), which is also true for a JSON null.
  EXPECT_TRUE(stats["zones"]["lot"].is_object() && stats["zones"]["lot"].empty());
  EXPECT_EQ(stats["lines"]["gate"]["person"]["in"], 3);
  EXPECT_EQ(stats["lines"]["gate"]["car"]["out"], 4);
}

TEST(StatusReport, StatsJsonDescribesInputStreamsAndDetection) {
  const auto json = nlohmann::json::parse(StatsJson(*SampleStatus()));
  EXPECT_EQ(json["input"]["source"], "localvideo");
  EXPECT_EQ(json["input"]["reconnects"], 2);
  // Fatal on failure, since the lines below index the first stream.
  ASSERT_EQ(json["streams"].size(), 1u);
  EXPECT_EQ(json["streams"][0]["name"], "cam\"era");
  EXPECT_EQ(json["streams"][0]["published"], 1);
  EXPECT_EQ(json["streams"][0]["drops"], 1);
  EXPECT_EQ(json["streams"][0]["clients"], 0) << "not published yet: nobody watches";
  EXPECT_EQ(json["detection"]["model"], "model/demo.rknn");
  // (30 ms + 3 ms) / 2 inferences = 16.5 ms.
  EXPECT_DOUBLE_EQ(json["detection"]["mean_inference_ms"].get<double>(), 16.5);
  EXPECT_DOUBLE_EQ(json["detection"]["match_hit_rate"].get<double>(), 0.5);
  EXPECT_EQ(json["detection"]["detections"], 3);
  EXPECT_GE(json["uptime_s"].get<double>(), 0.0);
}

// Texts from outside (a path named in Latin-1, a device, a stream name) may hold bytes that are
// not UTF-8: the report replaces them and stays valid JSON and valid metrics, whichever field
// holds them, instead of throwing in the HTTP thread.
struct BadTextCase {
  // Becomes the suffix of the test's name, so it must be unique and made of letters and digits.
  const char* name;
  // A plain function pointer, so the lambdas below cannot capture anything. The tap is passed by
  // pointer to its shared_ptr so that a case can put another tap in its place.
  void (*place)(WebStatus* status, std::shared_ptr<StreamTap>* tap, const std::string& text);
};

class StatusReportBadText : public ::testing::TestWithParam<BadTextCase> {};

TEST_P(StatusReportBadText, IsReplacedAndTheReportStaysValid) {
  // In UTF-8 the byte E9 opens a three-byte sequence, which the space after it breaks off, and FF
  // is never valid. This covers a bad byte in mid-text and one at the very end.
  const std::string latin1 = "cam\xe9 ra.mp4\xff";
  auto status = std::make_shared<WebStatus>();
  std::shared_ptr<StreamTap> tap =
      std::make_shared<StreamTap>("camera", "main", "rtsp://host/live/camera", 64, 48);
  // Must run before AddStream, because the stream case replaces the tap and the status has to
  // receive the replacement.
  GetParam().place(status.get(), &tap, latin1);
  status->AddStream(tap);
  std::string json_text;
  // By default nlohmann's dump() throws on invalid UTF-8, which is the failure this guards
  // against.
  ASSERT_NO_THROW(json_text = StatsJson(*status));
  nlohmann::json json;
  ASSERT_NO_THROW(json = nlohmann::json::parse(json_text)) << json_text;
  EXPECT_NE(json_text.find("cam\xef\xbf\xbd ra.mp4\xef\xbf\xbd"), std::string::npos)
      << "the bad bytes become U+FFFD: " << json_text;
  const std::string metrics = MetricsText(*status);
  testing_support::TempDir dir;
  ASSERT_TRUE(testing_support::WriteFile(dir.File("metrics.txt"), metrics));
  const auto r = testing_support::RunShell(
      "promtool check metrics < " + dir.File("metrics.txt") + " 2>&1", 30000);
  EXPECT_EQ(r.exit_code, 0) << r.out << "\n" << metrics;
}

INSTANTIATE_TEST_SUITE_P(
    Fields, StatusReportBadText,
    ::testing::Values(
        BadTextCase{"InputLocation",
                    [](WebStatus* s, std::shared_ptr<StreamTap>*, const std::string& t) {
                      InputStatus input;
                      input.location = t;
                      s->SetInput(input);
                    }},
        BadTextCase{"InputSourceAndCodec",
                    [](WebStatus* s, std::shared_ptr<StreamTap>*, const std::string& t) {
                      InputStatus input;
                      input.source = t;
                      input.codec = t;
                      s->SetInput(input);
                    }},
        BadTextCase{"Model", [](WebStatus* s, std::shared_ptr<StreamTap>*,
                                const std::string& t) { s->SetModel(t); }},
        BadTextCase{"DetectionLabel",
                    [](WebStatus* s, std::shared_ptr<StreamTap>*, const std::string& t) {
                      DetectionBox box;
                      box.label = t;
                      s->AddInference(1000, {box});
                    }},
        BadTextCase{"StreamNameRoleAndUrl",
                    [](WebStatus*, std::shared_ptr<StreamTap>* tap, const std::string& t) {
                      *tap = std::make_shared<StreamTap>(t, t, "rtsp://host/live/" + t, 64, 48);
                    }}),
    [](const ::testing::TestParamInfo<BadTextCase>& info) { return info.param.name; });

TEST(RecentEvents, KeepsTheNewestFirstWithinItsBound) {
  RecentEvents events("camera", 3);
  // Five events into a bound of 3: ids 1 and 2 fall out, leaving 5, 4, 3 in that order.
  for (uint64_t id = 1; id <= 5; ++id) {
    TrackEvent event;
    event.id = id;
    event.label = "tv";
    events.OnEvent(event);
  }
  // Asking for more than is held returns what there is.
  const std::vector<std::string> newest = events.Newest(10);
  ASSERT_EQ(newest.size(), 3u);
  // Each entry is the JSON text of one event, so it is parsed before its id is compared.
  EXPECT_EQ(nlohmann::json::parse(newest[0])["id"], 5);
  EXPECT_EQ(nlohmann::json::parse(newest[2])["id"], 3);
  EXPECT_EQ(events.Newest(1).size(), 1u);
}

}  // namespace
}  // namespace velkor
