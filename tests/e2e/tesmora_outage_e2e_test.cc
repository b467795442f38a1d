// Input outages with --rtsp-reconnect-attempts 0: the camera (a second tesmora playing a clip)
// goes away and comes back, and everything the run serves stays up. Readers of the published
// stream (ffmpeg and GStreamer, each one process for the whole test) keep receiving pictures at
// the stream's rate and see the NO SIGNAL pictures meanwhile; the MQTT input state, the input-up
// gauge and the events file follow the outage. A camera that is down at start is waited for.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "tests/e2e/tesmora_e2e_fixture.h"
#include "tests/http/http_test_util.h"
#include "tests/support/mqtt_broker.h"

namespace {

using testing_support::ChildProcess;
using testing_support::CurlGet;
using testing_support::kTesmora;
using testing_support::WaitFor;

constexpr int kPictureWidth = 160;
constexpr int kPictureHeight = 90;
constexpr size_t kPictureBytes = kPictureWidth * kPictureHeight;

int64_t NowMs() { return velkor::MonotonicMs(); }

void SleepMs(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// One decoded picture as a reader got it: when, how bright on average, and how many bright
// pixels its middle band holds (the NO SIGNAL text on a darkened picture).
struct Arrival {
  int64_t at_ms = 0;
  double mean = 0.0;
  int bright_in_middle = 0;
};

// A player kept running for the whole test: a program that writes 160x90 grey pictures to its
// standard output, read on a thread of the test's own with the time each one arrived.
class PictureReader {
 public:
  explicit PictureReader(std::vector<std::string> argv) : argv_(std::move(argv)) {}
  ~PictureReader() { Stop(); }

  bool Start() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, 2);
      std::vector<char*> args;
      for (std::string& a : argv_) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    if (pid_ < 0) {
      close(fds[0]);
      return false;
    }
    fd_ = fds[0];
    thread_ = std::thread([this] { Read(); });
    return true;
  }

  // Whether the player still runs (it ends when its connection is closed).
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    return waitpid(pid_, &status, WNOHANG) == 0;
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  std::vector<Arrival> Arrivals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
  }

 private:
  void Read() {
    std::string picture;
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(fd_, buffer, sizeof(buffer));
      if (n <= 0) return;
      picture.append(buffer, static_cast<size_t>(n));
      while (picture.size() >= kPictureBytes) {
        Arrival arrival;
        arrival.at_ms = NowMs();
        long sum = 0;
        for (size_t i = 0; i < kPictureBytes; ++i) sum += static_cast<uint8_t>(picture[i]);
        arrival.mean = static_cast<double>(sum) / kPictureBytes;
        for (int y = kPictureHeight * 2 / 5; y < kPictureHeight * 3 / 5; ++y) {
          for (int x = 0; x < kPictureWidth; ++x) {
            if (static_cast<uint8_t>(picture[y * kPictureWidth + x]) > 150) {
              ++arrival.bright_in_middle;
            }
          }
        }
        picture.erase(0, kPictureBytes);
        std::lock_guard<std::mutex> lock(mutex_);
        arrivals_.push_back(arrival);
      }
    }
  }

  std::vector<std::string> argv_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Arrival> arrivals_;
};

std::vector<std::string> FfmpegPlayer(const std::string& url) {
  return {"ffmpeg",
          "-nostdin",
          "-v",
          "error",
          "-rtsp_transport",
          "tcp",
          "-i",
          url,
          "-vf",
          "scale=" + std::to_string(kPictureWidth) + ":" + std::to_string(kPictureHeight),
          "-pix_fmt",
          "gray",
          "-f",
          "rawvideo",
          "-"};
}

std::vector<std::string> GstreamerPlayer(const std::string& url) {
  return {"gst-launch-1.0",
          "-q",
          "rtspsrc",
          "location=" + url,
          "protocols=tcp",
          "latency=200",
          "!",
          "rtph264depay",
          "!",
          "avdec_h264",
          "!",
          "videoscale",
          "!",
          "videoconvert",
          "!",
          "video/x-raw,format=GRAY8,width=" + std::to_string(kPictureWidth) +
              ",height=" + std::to_string(kPictureHeight),
          "!",
          "fdsink",
          "fd=1",
          "sync=false"};
}

// What a reader saw between two moments: pictures, the longest pause between two of them, and
// how many were NO SIGNAL pictures (dark, with the bright text in the middle).
struct Seen {
  int pictures = 0;
  int64_t longest_gap_ms = 0;
  int no_signal = 0;
  double bright_mean = 0.0;  // the brightest picture's mean
};

Seen Between(const std::vector<Arrival>& arrivals, int64_t from_ms, int64_t to_ms) {
  Seen seen;
  int64_t last = from_ms;
  for (const Arrival& a : arrivals) {
    if (a.at_ms < from_ms || a.at_ms > to_ms) continue;
    ++seen.pictures;
    seen.longest_gap_ms = std::max(seen.longest_gap_ms, a.at_ms - last);
    last = a.at_ms;
    seen.bright_mean = std::max(seen.bright_mean, a.mean);
    if (a.mean < 100.0 && a.bright_in_middle > 10) ++seen.no_signal;
  }
  seen.longest_gap_ms = std::max(seen.longest_gap_ms, to_ms - last);
  return seen;
}

class TesmoraOutageE2E : public testing_support::TesmoraTest {
 protected:
  void SetUp() override {
    TesmoraTest::SetUp();
    http_port_ = testing_support::FreeTcpPort();
    upstream_port_ = testing_support::FreeTcpPort();
    // A bright clip, so that the darkened NO SIGNAL picture is told from it by its mean.
    clip_ = dir_.File("camera.mp4");
    std::string error;
    ASSERT_TRUE(
        testing_support::Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=15:duration=4",
                                 "-vf", "lutyuv=y=val*0.5+128", "-c:v", "libx264", "-g", "15",
                                 "-preset", "ultrafast", "-pix_fmt", "yuv420p", clip_},
                                &error))
        << error;
  }
  void TearDown() override { StopCamera(); }
  void StopCamera() {
    if (!upstream_) return;
    upstream_->Kill(SIGKILL);
    upstream_->Wait(10000);
  }

  std::string UpstreamUrl() const {
    return "rtsp://127.0.0.1:" + std::to_string(upstream_port_) + "/live/camera";
  }
  // The camera: a second tesmora publishing the clip at 15 pictures a second.
  bool StartCamera(const std::string& name) {
    upstream_ = std::make_unique<ChildProcess>();  // a ChildProcess starts once
    return upstream_->Start(
        {kTesmora, "--rtsp-port", std::to_string(upstream_port_), "--localvideo", clip_,
         "--camera-width", "640", "--camera-height", "360", "--output-width", "640",
         "--output-height", "360", "--streams", "main", "--http-port", "0"},
        dir_.File(name + ".out"), dir_.File(name + ".err"));
  }
  std::vector<std::string> Args(const std::vector<std::string>& more) const {
    std::vector<std::string> args = {"--source",
                                     "rtsp",
                                     "--rtsp-input-url",
                                     UpstreamUrl(),
                                     "--rtsp-reconnect-attempts",
                                     "0",
                                     "--rtsp-reconnect-ms",
                                     "200",
                                     "--rtsp-timeout-ms",
                                     "3000",
                                     "--camera-width",
                                     "640",
                                     "--camera-height",
                                     "360",
                                     "--output-width",
                                     "640",
                                     "--output-height",
                                     "360",
                                     "--streams",
                                     "main",
                                     "--http-port",
                                     std::to_string(http_port_)};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  int InputUp() const {
    const std::string metrics =
        CurlGet("http://127.0.0.1:" + std::to_string(http_port_) + "/metrics", {}, 2).body;
    const size_t at = metrics.find("\ntesmora_input_up ");
    return at == std::string::npos ? -1 : std::atoi(metrics.c_str() + at + 18);
  }

  int http_port_ = 0;
  int upstream_port_ = 0;
  std::string clip_;
  std::unique_ptr<ChildProcess> upstream_;
};

TEST_F(TesmoraOutageE2E, ACameraAwayTwentySecondsDropsNoClientAndShowsNoSignal) {
  testing_support::MqttBroker broker(dir_);
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(StartCamera("camera1"));
  ASSERT_TRUE(
      WaitFor(20000, [&] { return testing_support::ProbeRtsp(UpstreamUrl(), 1).width > 0; }));
  const std::string events = dir_.File("events.jsonl");
  ASSERT_TRUE(StartTesmora(Args({"--mqtt-url", broker.Url(), "--events-file", events})));
  ASSERT_TRUE(WaitPublished("camera", 30000)) << Out() << Err();
  ASSERT_TRUE(WaitFor(20000, [&] { return InputUp() == 1; })) << Out() << Err();

  // The MQTT input state as one subscriber sees it from before the outage to after.
  ChildProcess subscriber;
  ASSERT_TRUE(subscriber.Start({"mosquitto_sub", "-h", "127.0.0.1", "-p",
                                std::to_string(broker.port()), "-t", "tesmora/camera/input"},
                               dir_.File("input.txt"), dir_.File("input.err")));
  PictureReader ffmpeg(FfmpegPlayer(Url("camera")));
  PictureReader gstreamer(GstreamerPlayer(Url("camera")));
  ASSERT_TRUE(ffmpeg.Start());
  ASSERT_TRUE(gstreamer.Start());
  ASSERT_TRUE(WaitFor(20000, [&] {
    return ffmpeg.Arrivals().size() > 30 && gstreamer.Arrivals().size() > 30;
  })) << "the players get no pictures";
  const int64_t before_ms = NowMs();

  StopCamera();
  const int64_t lost_ms = NowMs();
  EXPECT_TRUE(WaitFor(10000, [&] { return InputUp() == 0; })) << "the input counts as up";
  SleepMs(std::max<int64_t>(0, lost_ms + 20000 - NowMs()));
  const int64_t back_ms = NowMs();
  ASSERT_TRUE(StartCamera("camera2"));
  EXPECT_TRUE(WaitFor(30000, [&] { return InputUp() == 1; })) << Out() << Err();
  const int64_t up_ms = NowMs();
  SleepMs(5000);
  const int64_t end_ms = NowMs();

  for (PictureReader* reader : {&ffmpeg, &gstreamer}) {
    const char* name = reader == &ffmpeg ? "ffmpeg" : "GStreamer";
    EXPECT_TRUE(reader->Running()) << name << " was disconnected";
    const std::vector<Arrival> arrivals = reader->Arrivals();
    const Seen before = Between(arrivals, before_ms - 2000, lost_ms);
    const Seen outage = Between(arrivals, lost_ms + 3000, back_ms);
    // The players' own buffering delays what they show by up to a second or so.
    const Seen after = Between(arrivals, up_ms + 2000, end_ms);
    std::cout << name << ": before " << before.pictures << " pictures, outage (17 s) "
              << outage.pictures << " pictures, " << outage.no_signal << " NO SIGNAL, longest gap "
              << outage.longest_gap_ms << " ms; after " << after.pictures << " pictures\n";
    // 15 pictures a second throughout: no pause a viewer would notice, hardly a picture lost.
    EXPECT_LT(outage.longest_gap_ms, 1500) << name;
    EXPECT_GT(outage.pictures, 15 * 17 * 8 / 10) << name;
    EXPECT_GT(outage.no_signal, outage.pictures * 9 / 10) << name;
    EXPECT_EQ(before.no_signal, 0) << name;
    EXPECT_GT(before.bright_mean, 130.0) << name;
    EXPECT_GT(after.pictures, 15) << name;
    EXPECT_EQ(after.no_signal, 0) << name;
    EXPECT_GT(after.bright_mean, 130.0) << name << " sees the camera again";
  }
  EXPECT_TRUE(subscriber.running()) << "the MQTT subscriber was dropped";
  subscriber.Kill(SIGTERM);
  subscriber.Wait(5000);
  EXPECT_EQ(testing_support::ReadFile(dir_.File("input.txt")), "up\ndown\nup\n");
  const std::string lines = testing_support::ReadFile(events);
  const size_t down = lines.find("{\"type\":\"input\",\"camera\":\"camera\",\"state\":\"down\"");
  EXPECT_NE(down, std::string::npos) << lines;
  EXPECT_NE(lines.find("{\"type\":\"input\",\"camera\":\"camera\",\"state\":\"up\"", down),
            std::string::npos)
      << lines;
  EXPECT_NE(Out().find("Input lost: no picture for 2 s"), std::string::npos) << Out();
  EXPECT_TRUE(process_.running()) << Err();
}

TEST_F(TesmoraOutageE2E, ACameraDownAtStartIsWaitedForWhileTheStreamsShowNoSignal) {
  ASSERT_TRUE(StartTesmora(Args({})));
  // The stream is there before the camera, at its configured size, saying there is no signal.
  ASSERT_TRUE(WaitPublished("camera", 30000)) << Out() << Err();
  PictureReader player(FfmpegPlayer(Url("camera")));
  ASSERT_TRUE(player.Start());
  ASSERT_TRUE(WaitFor(20000, [&] { return player.Arrivals().size() > 15; }));
  const Seen waiting = Between(player.Arrivals(), 0, NowMs());
  EXPECT_GT(waiting.no_signal, 0);
  EXPECT_EQ(InputUp(), 0);

  ASSERT_TRUE(StartCamera("camera"));
  EXPECT_TRUE(WaitFor(40000, [&] { return InputUp() == 1; })) << Out() << Err();
  const int64_t up_ms = NowMs();
  SleepMs(4000);
  const Seen after = Between(player.Arrivals(), up_ms + 2000, NowMs());
  EXPECT_TRUE(player.Running());
  EXPECT_GT(after.bright_mean, 130.0) << "the camera's pictures never came through";
  EXPECT_EQ(after.no_signal, 0);
  EXPECT_NE(Out().find("Input lost: no picture for 2 s"), std::string::npos) << Out();
}

}  // namespace
