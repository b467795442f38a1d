// The web interface of the real tesmora with the demo detector on a clip of a blue rectangle
// crossing a grey picture: curl reads every endpoint, promtool checks the metrics, the ai
// stream's JPEG shows the detection's outline, the live view delivers pictures, a slow reader
// holds nothing up, and headless Chromium shows the page with the live pictures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "tests/e2e/tesmora_e2e_fixture.h"
#include "tests/http/http_test_util.h"
#include "tests/support/model_files.h"

namespace {

using nlohmann::json;
using testing_support::ConnectLoopback;
using testing_support::CurlGet;
using testing_support::HttpReply;
using testing_support::RunProcess;
using testing_support::SendAll;
using testing_support::WaitFor;

const std::string kDemoModel = testing_support::ModelPath("demo_detector_rk3588.rknn");

struct Rgb {
  int width = 0, height = 0;
  std::string pixels;  // rgb24
  const uint8_t* At(int x, int y) const {
    return reinterpret_cast<const uint8_t*>(pixels.data()) +
           (static_cast<size_t>(y) * width + x) * 3;
  }
};

// A picture file (JPEG, PNG) decoded by ffmpeg at its own size `width` x `height`.
Rgb DecodeRgb(const std::string& path, int width, int height) {
  const auto r = RunProcess({"ffmpeg", "-v", "error", "-i", path, "-frames:v", "1", "-f",
                             "rawvideo", "-pix_fmt", "rgb24", "-"},
                            30000);
  Rgb rgb;
  if (r.out.size() != static_cast<size_t>(width) * height * 3) return rgb;
  rgb.width = width;
  rgb.height = height;
  rgb.pixels = r.out;
  return rgb;
}

bool IsBlue(const uint8_t* p) { return p[2] > 180 && p[0] < 80 && p[1] < 80; }
bool IsRed(const uint8_t* p) { return p[0] > 180 && p[1] < 90 && p[2] < 90; }

struct Box {
  int x1 = 1 << 30, y1 = 1 << 30, x2 = -1, y2 = -1;
  int count = 0;
};

Box BoxOf(const Rgb& rgb, bool (*match)(const uint8_t*)) {
  Box box;
  for (int y = 0; y < rgb.height; ++y) {
    for (int x = 0; x < rgb.width; ++x) {
      if (!match(rgb.At(x, y))) continue;
      box.x1 = std::min(box.x1, x);
      box.y1 = std::min(box.y1, y);
      box.x2 = std::max(box.x2, x);
      box.y2 = std::max(box.y2, y);
      ++box.count;
    }
  }
  return box;
}

// The pictures counter of `stream` in a Prometheus text.
long PicturesOut(const std::string& metrics, const std::string& stream) {
  const std::string key = "tesmora_pictures_out_total{stream=\"" + stream + "\"} ";
  const size_t at = metrics.find(key);
  return at == std::string::npos ? -1 : std::atol(metrics.c_str() + at + key.size());
}

class TesmoraWebE2E : public testing_support::TesmoraTest {
 protected:
  void SetUp() override {
    struct stat info {};
    ASSERT_EQ(stat(kDemoModel.c_str(), &info), 0) << kDemoModel << " is made by the build";
    TesmoraTest::SetUp();
    http_port_ = testing_support::FreeTcpPort();
    std::string error;
    clip_ = dir_.File("rectangle.mp4");
    ASSERT_TRUE(testing_support::
                    Ffmpeg({"-f", "lavfi", "-i",
                            "color=c=0x707070:size=640x360:rate=10:duration=6[bg];color=c=0x0000FF:size=120x90:rate=10[a];"
                            "[bg][a]overlay=x='40+70*t':y=120:shortest=1",
                            "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-pix_fmt",
                            "yuv420p", clip_},
                           &error))
        << error;
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + path;
  }

  int http_port_ = 0;
  std::string clip_;
};

TEST_F(TesmoraWebE2E, EveryEndpointAnswersAndThePageShowsTheLivePictures) {
  ASSERT_TRUE(StartTesmora({"--localvideo", clip_, "--fps", "10", "--camera-width", "640",
                            "--camera-height", "360", "--sub-width", "320", "--sub-height", "240",
                            "--model", kDemoModel, "--http-port", std::to_string(http_port_)}));
  ASSERT_TRUE(WaitFor(30000 * testing_support::TimeScale(),
                      [&] {
                        const HttpReply stats = CurlGet(Url("/api/stats"), {}, 2);
                        if (stats.status != 200) return false;
                        const json j = json::parse(stats.body);
                        return j["detection"]["inferences"].get<int>() > 0 &&
                               j["streams"][2]["published"].get<int>() > 0;
                      }))
      << Out() << Err();

  // The stats describe the input, the three streams and detection.
  const HttpReply stats = CurlGet(Url("/api/stats"));
  EXPECT_EQ(stats.content_type, "application/json");
  const json j = json::parse(stats.body);
  EXPECT_EQ(j["input"]["source"], "localvideo");
  EXPECT_EQ(j["input"]["codec"], "H264");
  EXPECT_EQ(j["input"]["width"], 640);
  EXPECT_DOUBLE_EQ(j["input"]["fps"].get<double>(), 10.0);
  ASSERT_EQ(j["streams"].size(), 3u);
  const std::pair<const char*, const char*> names[] = {
      {"camera", "main"}, {"camera_sub", "sub"}, {"camera_ai", "ai"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(j["streams"][i]["name"], names[i].first);
    EXPECT_EQ(j["streams"][i]["role"], names[i].second);
  }
  EXPECT_EQ(j["detection"]["model"], kDemoModel);
  EXPECT_GT(j["detection"]["mean_inference_ms"].get<double>(), 0.0);

  // The metrics pass promtool, and the pictures counter grows between two scrapes.
  const HttpReply first = CurlGet(Url("/metrics"));
  ASSERT_EQ(first.status, 200);
  ASSERT_TRUE(testing_support::WriteFile(dir_.File("metrics.txt"), first.body));
  const auto promtool =
      testing_support::RunShell("promtool check metrics < " + dir_.File("metrics.txt") + " 2>&1");
  EXPECT_EQ(promtool.exit_code, 0) << promtool.out;
  const long before = PicturesOut(first.body, "camera_ai");
  ASSERT_GT(before, 0) << first.body;
  EXPECT_TRUE(WaitFor(10000 * testing_support::TimeScale(), [&] {
    return PicturesOut(CurlGet(Url("/metrics")).body, "camera_ai") > before;
  }));

  // The ai stream's picture at its size, with the detection's outline around the rectangle.
  Box blue, red;
  const bool outlined = WaitFor(20000 * testing_support::TimeScale(), [&] {
    const HttpReply jpeg = CurlGet(Url("/api/camera_ai/latest.jpg"));
    if (jpeg.status != 200 || jpeg.content_type != "image/jpeg") return false;
    testing_support::WriteFile(dir_.File("ai.jpg"), jpeg.body);
    const Rgb rgb = DecodeRgb(dir_.File("ai.jpg"), 640, 360);
    if (rgb.width == 0) return false;
    blue = BoxOf(rgb, IsBlue);
    red = BoxOf(rgb, IsRed);
    // The outline runs along the rectangle's edges, a few pixels off at most.
    return blue.count > 5000 && red.count > 200 && std::abs(red.x1 - blue.x1) <= 12 &&
           std::abs(red.x2 - blue.x2) <= 12 && std::abs(red.y2 - blue.y2) <= 12 &&
           red.y1 <= blue.y1 + 2;
  });
  EXPECT_TRUE(outlined) << "blue (" << blue.x1 << "," << blue.y1 << ")-(" << blue.x2 << ","
                        << blue.y2 << ") red (" << red.x1 << "," << red.y1 << ")-(" << red.x2 << ","
                        << red.y2 << ") " << red.count;
  EXPECT_EQ(DecodeRgb(dir_.File("ai.jpg"), 640, 360).width, 640) << "decodes at the stream's size";
  EXPECT_EQ(CurlGet(Url("/api/nosuch/latest.jpg")).status, 404);

  // The live view of the sub stream delivers several pictures at the stream's size.
  const HttpReply view = CurlGet(Url("/api/camera_sub/mjpeg?fps=5"), {}, 3);
  EXPECT_GE(testing_support::CountOccurrences(view.body, "Content-Type: image/jpeg"), 3u);
  const size_t jpeg_start = view.body.find("\xFF\xD8");
  ASSERT_NE(jpeg_start, std::string::npos);
  testing_support::WriteFile(dir_.File("view.jpg"), view.body.substr(jpeg_start));
  EXPECT_EQ(DecodeRgb(dir_.File("view.jpg"), 320, 240).width, 320);

  // The events of the rectangle, newest first.
  EXPECT_TRUE(WaitFor(20000 * testing_support::TimeScale(), [&] {
    const json events = json::parse(CurlGet(Url("/api/events")).body);
    return !events.empty() && events[0]["label"] == "tv" && events[0]["camera"] == "camera";
  }));

  // A live view read one byte a second holds nothing up: pictures keep being published.
  const int slow = ConnectLoopback(http_port_);
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(SendAll(slow, "GET /api/camera/mjpeg?fps=15 HTTP/1.1\r\nHost: x\r\n\r\n"));
  char byte;
  ASSERT_EQ(recv(slow, &byte, 1, 0), 1);
  const long with_slow = PicturesOut(CurlGet(Url("/metrics")).body, "camera");
  EXPECT_TRUE(WaitFor(20000 * testing_support::TimeScale(), [&] {
    if (recv(slow, &byte, 1, MSG_DONTWAIT) < 0)
      std::this_thread::sleep_for(std::chrono::seconds(1));
    return PicturesOut(CurlGet(Url("/metrics")).body, "camera") > with_slow + 20;
  }));
  close(slow);

  // An RTSP client of the main stream is counted.
  {
    testing_support::ChildProcess player;
    ASSERT_TRUE(player.Start({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i",
                              TesmoraTest::Url("camera"), "-t", "30", "-f", "null", "-"},
                             dir_.File("player.out"), dir_.File("player.err")));
    EXPECT_TRUE(WaitFor(20000 * testing_support::TimeScale(), [&] {
      return json::parse(CurlGet(Url("/api/stats")).body)["streams"][0]["clients"].get<int>() == 1;
    })) << "the stats count the RTSP client";
  }

  // Headless Chromium: the page shows the stream names and the live pictures of the scene.
  const std::string shot = dir_.File("page.png");
  const std::vector<std::string> browser = {"chromium",
                                            "--headless",
                                            "--no-sandbox",
                                            "--disable-gpu",
                                            "--hide-scrollbars",
                                            "--window-size=1400,900",
                                            "--virtual-time-budget=4000"};
  std::vector<std::string> argv = browser;
  argv.insert(argv.end(), {"--dump-dom", Url("/")});
  const auto dom = RunProcess(argv, 90000);
  for (const auto& [name, role] : names)
    EXPECT_NE(dom.out.find(std::string(name) + " (" + role), std::string::npos) << name;
  EXPECT_NE(dom.out.find("<img src=\"/api/events/"), std::string::npos)
      << "the event list shows no thumbnails";
  // A loaded machine may take the picture before the live views have their first pictures: up
  // to three tries.
  Rgb page;
  size_t blue_pixels = 0, grey_pixels = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    argv = browser;
    argv.insert(argv.end(), {"--screenshot=" + shot, Url("/")});
    const auto screenshot = RunProcess(argv, 90000);
    page = DecodeRgb(shot, 1400, 900);
    ASSERT_EQ(page.width, 1400) << screenshot.err;
    blue_pixels = BoxOf(page, IsBlue).count;
    grey_pixels = BoxOf(page, [](const uint8_t* p) {
                    return std::abs(p[0] - 0x70) < 8 && std::abs(p[2] - 0x70) < 8;
                  }).count;
    if (blue_pixels > 3 * 1000 && grey_pixels > 3 * 30000) break;
  }
  // The blue rectangle and the grey scene, in each of the three views.
  EXPECT_GT(blue_pixels, 3u * 1000) << "the rectangle in the live pictures";
  EXPECT_GT(grey_pixels, 3u * 30000) << "the grey scene in the live pictures";
  // Kept for a look (docs/web_page_1400.png and docs/web_page_400.png are taken the same way, at
  // 1400x1000 and 400x1000).
  testing_support::WriteFile(std::string(TESMORA_BINARY_DIR) + "/web_page.png",
                             testing_support::ReadFile(shot));

  process_.Kill(SIGTERM);
  EXPECT_EQ(process_.Wait(30000), 0) << Out() << Err();
}

// The stream addresses of /api/stats are ones a client opens as they stand: the bound address
// (or one of the host's for every interface) with the real port, and only the enabled streams.
// A band the rectangle's bottom edge (y 210) stays in, and a line down the middle that it
// crosses "in" (walking down the line, the right half is on the walker's left): /api/stats and
// /metrics agree on both, and the ai stream shows the line.
TEST_F(TesmoraWebE2E, ZonesAndLinesAreInTheStatsTheMetricsAndTheAiStream) {
  ASSERT_TRUE(StartTesmora({"--localvideo", clip_, "--fps", "10", "--camera-width", "640",
                            "--camera-height", "360", "--streams", "ai", "--model", kDemoModel,
                            "--http-port", std::to_string(http_port_), "--zone",
                            "band=0,180;640,180;640,240;0,240", "--line", "gate=320,0;320,360"}));
  json j;
  ASSERT_TRUE(WaitFor(60000 * testing_support::TimeScale(),
                      [&] {
                        const HttpReply stats = CurlGet(Url("/api/stats"), {}, 2);
                        if (stats.status != 200) return false;
                        j = json::parse(stats.body);
                        return j["zones"]["band"]["tv"] == 1 &&
                               j["lines"]["gate"]["tv"]["in"].is_number() &&
                               j["lines"]["gate"]["tv"]["in"].get<int>() >= 1;
                      }))
      << j.dump() << Out() << Err();
  EXPECT_EQ(j["lines"]["gate"]["tv"]["out"], 0) << "nothing goes left";

  const HttpReply metrics = CurlGet(Url("/metrics"));
  ASSERT_EQ(metrics.status, 200);
  ASSERT_TRUE(testing_support::WriteFile(dir_.File("metrics.txt"), metrics.body));
  const auto promtool =
      testing_support::RunShell("promtool check metrics < " + dir_.File("metrics.txt") + " 2>&1");
  EXPECT_EQ(promtool.exit_code, 0) << promtool.out;
  const auto value = [&](const std::string& series) {
    const size_t at = metrics.body.find("\n" + series + " ");
    return at == std::string::npos ? -1L : std::atol(metrics.body.c_str() + at + series.size() + 2);
  };
  EXPECT_GE(value("tesmora_line_crossings_total{line=\"gate\",label=\"tv\",direction=\"in\"}"), 1)
      << metrics.body;
  EXPECT_EQ(value("tesmora_line_crossings_total{line=\"gate\",label=\"tv\",direction=\"out\"}"), 0)
      << metrics.body;
  EXPECT_GE(value("tesmora_zone_objects{zone=\"band\",label=\"tv\"}"), 0) << metrics.body;

  // The page lists them with their counts.
  const auto dom = RunProcess({"chromium", "--headless", "--no-sandbox", "--disable-gpu",
                               "--virtual-time-budget=4000", "--dump-dom", Url("/")},
                              90000);
  EXPECT_NE(dom.out.find("<td>band tv</td><td>"), std::string::npos) << dom.out;
  EXPECT_NE(dom.out.find("<td>gate tv</td><td>in "), std::string::npos) << dom.out;
  EXPECT_EQ(dom.out.find("id=\"zones-section\" hidden"), std::string::npos) << dom.out;

  // The line: a yellowish column at x 320 above the rectangle's way (rows 20 to 100), where the
  // clip is plain grey (112).
  int yellow_rows = 0;
  ASSERT_TRUE(WaitFor(20000 * testing_support::TimeScale(),
                      [&] {
                        const HttpReply jpeg = CurlGet(Url("/api/camera_ai/latest.jpg"));
                        if (jpeg.status != 200) return false;
                        testing_support::WriteFile(dir_.File("ai.jpg"), jpeg.body);
                        const Rgb rgb = DecodeRgb(dir_.File("ai.jpg"), 640, 360);
                        if (rgb.width == 0) return false;
                        yellow_rows = 0;
                        for (int y = 20; y <= 100; ++y) {
                          for (int x = 317; x <= 323; ++x) {
                            const uint8_t* p = rgb.At(x, y);
                            if ((p[0] + p[1]) / 2 > 135 && p[2] + 30 < (p[0] + p[1]) / 2) {
                              ++yellow_rows;
                              break;
                            }
                          }
                        }
                        return yellow_rows > 70;
                      }))
      << "the line is not drawn: " << yellow_rows << " of 81 rows";
}

TEST_F(TesmoraWebE2E, StatsListTheEnabledStreamsAtAddressesAClientOpens) {
  for (const bool loopback_only : {true, false}) {
    std::vector<std::string> args = {
        "--localvideo",   clip_,     "--fps",           "10",
        "--camera-width", "640",     "--camera-height", "360",
        "--streams",      "main,ai", "--http-port",     std::to_string(http_port_)};
    if (loopback_only) args.insert(args.end(), {"--rtsp-bind", "127.0.0.1"});
    testing_support::ChildProcess tesmora;
    ASSERT_TRUE(tesmora.Start(TesmoraArgv(args), dir_.File("out.log"), dir_.File("err.log")));
    ASSERT_TRUE(WaitPublished("camera_ai")) << Out() << Err();
    const HttpReply stats = CurlGet(Url("/api/stats"));
    ASSERT_EQ(stats.status, 200) << Out();
    const json streams = json::parse(stats.body)["streams"];
    ASSERT_EQ(streams.size(), 2u) << stats.body;
    const char* names[] = {"camera", "camera_ai"};
    for (size_t i = 0; i < 2; ++i) {
      const std::string url = streams[i]["rtsp_url"];
      const std::string tail = ":" + std::to_string(port_) + "/live/" + names[i];
      EXPECT_EQ(url.substr(url.size() - std::min(url.size(), tail.size())), tail) << url;
      if (loopback_only) {
        EXPECT_EQ(url, "rtsp://127.0.0.1" + tail);
      }
      EXPECT_EQ(url.find('<'), std::string::npos) << url;
      EXPECT_EQ(testing_support::ProbeRtsp(url, 1).codec, "h264") << url << " does not open";
    }
    tesmora.Kill(SIGINT);
    EXPECT_EQ(tesmora.Wait(30000), 0) << Out() << Err();
  }
}

// The input-up gauge follows the pictures: 1 while they arrive, 0 while the camera (here an
// upstream tesmora, stopped with SIGSTOP) sends nothing, 1 again when it goes on.
TEST_F(TesmoraWebE2E, InputUpGaugeGoesToZeroWhileTheInputIsAway) {
  const int upstream_port = testing_support::FreeTcpPort();
  testing_support::ChildProcess upstream;
  ASSERT_TRUE(
      upstream.Start({testing_support::kTesmora, "--rtsp-port", std::to_string(upstream_port),
                      "--localvideo", clip_, "--camera-width", "640", "--camera-height", "360",
                      "--streams", "main", "--http-port", "0"},
                     dir_.File("up.out"), dir_.File("up.err")));
  const std::string upstream_url =
      "rtsp://127.0.0.1:" + std::to_string(upstream_port) + "/live/camera";
  ASSERT_TRUE(
      WaitFor(20000, [&] { return testing_support::ProbeRtsp(upstream_url, 1).width > 0; }));
  // A read timeout far beyond the pause: the input is away, not lost.
  ASSERT_TRUE(
      StartTesmora({"--source", "rtsp", "--rtsp-input-url", upstream_url, "--rtsp-timeout-ms",
                    "60000", "--camera-width", "1280", "--camera-height", "720", "--streams",
                    "main", "--http-port", std::to_string(http_port_)}));
  auto input_up = [&] {
    const std::string metrics = CurlGet(Url("/metrics"), {}, 2).body;
    const size_t at = metrics.find("\ntesmora_input_up ");
    return at == std::string::npos ? -1 : std::atoi(metrics.c_str() + at + 18);
  };
  ASSERT_TRUE(WaitFor(30000, [&] { return input_up() == 1; })) << Out() << Err();
  upstream.Kill(SIGSTOP);
  EXPECT_TRUE(WaitFor(15000, [&] { return input_up() == 0; }))
      << "no pictures, yet the input counts as up";
  upstream.Kill(SIGCONT);
  EXPECT_TRUE(WaitFor(30000, [&] { return input_up() == 1; })) << Out() << Err();
}

TEST_F(TesmoraWebE2E, APortThatIsTakenLeavesTheVideoRunningWithAWarning) {
  int port = 0;
  const int holder = testing_support::ListenOnFreePort(&port);
  ASSERT_GE(holder, 0);
  ASSERT_TRUE(StartTesmora({"--localvideo", clip_, "--fps", "10", "--camera-width", "640",
                            "--camera-height", "360", "--streams", "main", "--http-port",
                            std::to_string(port)}));
  EXPECT_TRUE(WaitPublished("camera")) << Out() << Err();
  EXPECT_NE(Out().find("cannot listen on 0.0.0.0:" + std::to_string(port)), std::string::npos)
      << Out();
  close(holder);
}

}  // namespace

namespace {

TEST_F(TesmoraWebE2E, WithAViewersFileThePageNeedsTheSameDigestCredentials) {
  const std::string viewers = dir_.File("viewers");
  ASSERT_TRUE(testing_support::WriteFile(viewers, "nvr:pass word:1\n"));
  ASSERT_EQ(chmod(viewers.c_str(), 0600), 0);
  ASSERT_TRUE(StartTesmora({"--localvideo", clip_, "--fps", "10", "--camera-width", "640",
                            "--camera-height", "360", "--streams", "main", "--rtsp-auth-file",
                            viewers, "--http-port", std::to_string(http_port_)}));
  ASSERT_TRUE(WaitFor(30000 * testing_support::TimeScale(),
                      [&] { return CurlGet(Url("/"), {}, 2).status == 401; }))
      << Out() << Err();
  const HttpReply refused = CurlGet(Url("/api/stats"));
  EXPECT_EQ(refused.status, 401);
  EXPECT_NE(refused.headers.find("WWW-Authenticate: Digest"), std::string::npos) << refused.headers;
  EXPECT_EQ(CurlGet(Url("/api/stats"), {"--digest", "-u", "nvr:pass word:1"}).status, 200);
  EXPECT_EQ(CurlGet(Url("/api/stats"), {"--digest", "-u", "nvr:wrong"}).status, 401);
  EXPECT_TRUE(WaitFor(5000, [&] {
    return Out().find("refused (401 Unauthorized): wrong password") != std::string::npos;
  })) << Out();
  EXPECT_NE(Out().find("from 127.0.0.1:"), std::string::npos)
      << "the refusal names the client's address";
  EXPECT_EQ(Out().find("pass word"), std::string::npos) << "the password is never logged";

  // The clients a viewer uses besides curl: ffmpeg (ffplay's library) on the live view, and
  // Python's urllib on the API. Both take the challenge only with the algorithm spelled "MD5".
  EXPECT_NE(refused.headers.find("algorithm=MD5"), std::string::npos) << refused.headers;
  const testing_support::ProcessResult ffmpeg = testing_support::RunProcess(
      {"ffmpeg", "-nostdin", "-v", "error", "-i",
       "http://nvr:pass%20word%3A1@127.0.0.1:" + std::to_string(http_port_) +
           "/api/camera/mjpeg?fps=10",
       "-frames:v", "2", "-f", "null", "-"},
      30000 * testing_support::TimeScale());
  EXPECT_EQ(ffmpeg.exit_code, 0) << ffmpeg.err;
  const testing_support::ProcessResult
      python =
          testing_support::RunProcess({"python3", "-c",
                                       "import sys, urllib.request as u\n"
                                       "m = u.HTTPPasswordMgrWithDefaultRealm()\n"
                                       "m.add_password(None, sys.argv[1], 'nvr', 'pass word:1')\n"
                                       "print(u.build_opener(u.HTTPDigestAuthHandler(m)).open(sys.argv[1] + 'api/stats', timeout=10).status)\n",
                                       "http://127.0.0.1:" + std::to_string(http_port_) + "/"},
                                      30000);
  EXPECT_EQ(python.exit_code, 0) << python.err;
  EXPECT_EQ(python.out, "200\n") << python.err;
}

}  // namespace
