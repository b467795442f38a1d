// V4L2Camera and V4L2SourceAdapter against the fake V4L2 camera linked into this executable
// (tools/fake_v4l2): opening and its failures, the capture loop, driver quirks, clean-up.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/logger.h"
#include "source/v4l2_camera.h"
#include "source/v4l2_source_adapter.h"
#include "tests/support/fake_camera.h"
#include "tests/support/process.h"
#include "tools/fake_v4l2/fake_v4l2.h"

namespace {

using brannik::AppConfig;
using brannik::V4L2Camera;
using testing_support::CountOccurrences;
using testing_support::FakeCameraSettings;
using testing_support::LogCapture;
using testing_support::ScopedFakeCamera;
using velkor::Logger;

// Goes into both the fake's DEVICE setting and config_.device, which must stay equal for the
// camera under test to reach the fake.
constexpr char kDevice[] = "/dev/fake-video-test";

// Mappings of the fake's buffers still present in this process.
size_t LiveBufferMappings() {
  // Asks the kernel rather than the fake's own counters, so it also catches a mapping that the
  // statistics missed. Each line of the maps file describes one mapping, and a matching line adds
  // 1.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  size_t n = 0;
  while (std::getline(maps, line)) n += line.find("fake-v4l2-buffer") != std::string::npos;
  return n;
}

// Returns a copy of the counters as they stand now, so a test must call it again after each step
// it wants to check.
FakeV4l2Stats Stats() {
  FakeV4l2Stats stats;
  fake_v4l2_get_stats(&stats);
  return stats;
}

class V4L2CameraTest : public ::testing::Test {
 protected:
  // A failed assertion here makes gtest skip the test body, so tests can rely on pictures_ being
  // set. The counters belong to the whole process; resetting them lets each test expect absolute
  // numbers such as one close. The verbose switch sits on the shared logger, so TearDown has to
  // turn it off again.
  void SetUp() override {
    pictures_ = testing_support::MakeMjpegPictures(320, 240, 8);
    ASSERT_FALSE(pictures_.empty()) << "ffmpeg could not make the camera's pictures";
    config_.device = kDevice;
    config_.width = 320;
    config_.height = 240;
    config_.fps = 30;
    Logger::Instance().SetVerbose(true);
    fake_v4l2_reset_stats();
  }
  void TearDown() override { Logger::Instance().SetVerbose(false); }

  // Builds a new object on each call, so a test can chain Set() on it without changing what the
  // next call returns.
  FakeCameraSettings Settings() const { return FakeCameraSettings(kDevice, pictures_); }

  std::string pictures_;
  AppConfig config_;
};

TEST_F(V4L2CameraTest, CapturesWholePicturesFromMappedBuffersAndCleansUp) {
  ScopedFakeCamera fake(Settings());
  V4L2Camera camera;
  ASSERT_TRUE(camera.Open(config_));
  EXPECT_TRUE(camera.streaming());
  ASSERT_EQ(camera.buffers().size(), 4u) << "buffer_count 4 asked and granted";
  for (const auto& buffer : camera.buffers()) EXPECT_NE(buffer.start, nullptr);
  EXPECT_EQ(LiveBufferMappings(), 4u);
  EXPECT_EQ(Stats().width, 320);
  EXPECT_EQ(Stats().fps, 30) << "the rate was set through VIDIOC_S_PARM";

  const std::string file = testing_support::ReadFile(pictures_);
  std::vector<uint64_t> stamps;
  std::vector<std::string> seen;
  ASSERT_TRUE(camera.CaptureLoop(
      [&](const uint8_t* data, size_t size, uint64_t pts_ms) {
        seen.emplace_back(reinterpret_cast<const char*>(data), size);
        stamps.push_back(pts_ms);
        return true;
      },
      10));
  ASSERT_EQ(seen.size(), 10u);
  for (size_t i = 0; i < seen.size(); ++i) {
    ASSERT_GE(seen[i].size(), 4u);
    EXPECT_EQ(seen[i].substr(0, 2), "\xFF\xD8") << "picture " << i << " starts with SOI";
    EXPECT_EQ(seen[i].substr(seen[i].size() - 2), "\xFF\xD9")
        << "picture " << i << " ends with EOI";
    EXPECT_NE(file.find(seen[i]), std::string::npos)
        << "picture " << i << " is one of the file's pictures";
    if (i > 0) {
      EXPECT_GT(stamps[i], stamps[i - 1]) << "driver timestamps advance";
    }
  }
  EXPECT_EQ(seen[8], seen[0]) << "the camera serves the file's 8 pictures in a loop";
  EXPECT_EQ(Stats().queued, 4u + 10u) << "every dequeued buffer was queued again";

  camera.Close();
  EXPECT_EQ(camera.fd(), -1);
  EXPECT_FALSE(camera.streaming());
  EXPECT_TRUE(camera.buffers().empty());
  EXPECT_EQ(LiveBufferMappings(), 0u);
  EXPECT_EQ(Stats().streamoff, 1u);
  EXPECT_EQ(Stats().open, 0) << "device closed";
  camera.Close();  // a second Close is harmless
  EXPECT_EQ(Stats().closes, 1u);
}

TEST_F(V4L2CameraTest, LoopEndsAtFrameLimitOrWhenCallbackStops) {
  ScopedFakeCamera fake(Settings().Set("FPS", 1000));
  V4L2Camera camera;
  ASSERT_TRUE(camera.Open(config_));
  int calls = 0;
  ASSERT_TRUE(
      camera.CaptureLoop([&](const uint8_t*, size_t, uint64_t) { return ++calls > 0; }, 100));
  EXPECT_EQ(calls, 100);

  calls = 0;
  ASSERT_TRUE(camera.CaptureLoop([&](const uint8_t*, size_t, uint64_t) { return ++calls < 3; }, 0));
  EXPECT_EQ(calls, 3) << "false from the callback ends the loop";
  EXPECT_EQ(Stats().dequeued, 103u);
  EXPECT_EQ(Stats().queued, 4u + 103u)
      << "the buffer of the stopping callback was queued again too";
}

TEST_F(V4L2CameraTest, InterruptedCallsAndEmptyDequeuesAreRetriedSilently) {
  ScopedFakeCamera fake(Settings().Set("FPS", 500).Set("EINTR_EVERY", 3).Set("EAGAIN_EVERY", 2));
  LogCapture log;
  V4L2Camera camera;
  ASSERT_TRUE(camera.Open(config_));
  int calls = 0;
  EXPECT_TRUE(
      camera.CaptureLoop([&](const uint8_t*, size_t, uint64_t) { return ++calls > 0; }, 20));
  camera.Close();
  const std::string text = log.Stop();
  EXPECT_EQ(calls, 20);
  EXPECT_GT(Stats().eintr_injected, 5u);
  EXPECT_GT(Stats().eagain_injected, 5u);
  EXPECT_EQ(text.find("[ERROR]"), std::string::npos) << text;
}

TEST_F(V4L2CameraTest, StalledCameraLogsOneTimeoutPerTwoSecondsAndKeepsWaiting) {
  // The camera pauses for 5 s after its second picture: two 2-second polls time out, the third
  // sees the next picture (a second of slack either way).
  ScopedFakeCamera fake(Settings().Set("STALL_AFTER", 2).Set("STALL_MS", 5000));
  LogCapture log;
  V4L2Camera camera;
  ASSERT_TRUE(camera.Open(config_));
  int calls = 0;
  // The limit of 4 lies beyond the stall after picture 2, so reaching it shows that the loop went
  // on capturing after the timeouts.
  EXPECT_TRUE(camera.CaptureLoop([&](const uint8_t*, size_t, uint64_t) { return ++calls > 0; }, 4));
  const std::string text = log.Stop();
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(CountOccurrences(text, "poll timeout while waiting for camera frame"), 2u) << text;
  // The wait is cut into short polls, so that a stop request is seen at once.
  EXPECT_GE(Stats().poll_timeouts, 2u);
}

TEST_F(V4L2CameraTest, DriverAdjustedSizeIsLogged) {
  ScopedFakeCamera fake(Settings().Set("SIZE", "1280x720"));
  config_.width = 1920;
  config_.height = 1080;
  LogCapture log;
  V4L2Camera camera;
  ASSERT_TRUE(camera.Open(config_));
  const std::string text = log.Stop();
  EXPECT_NE(text.find("Camera configured: 1280x720 format=MJPG fps=30\n"), std::string::npos)
      << text;
}

TEST_F(V4L2CameraTest, RejectedFrameRateIsLoggedAndCameraStillOpens) {
  ScopedFakeCamera fake(Settings().Set("REJECT_FPS", 1));
  config_.fps = 15;
  LogCapture log;
  V4L2Camera camera;
  ASSERT_TRUE(camera.Open(config_));
  int calls = 0;
  EXPECT_TRUE(camera.CaptureLoop([&](const uint8_t*, size_t, uint64_t) { return ++calls > 0; }, 2));
  const std::string text = log.Stop();
  EXPECT_NE(text.find("VIDIOC_S_PARM failed: Invalid argument\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Camera configured: 320x240 format=MJPG fps=15\n"), std::string::npos)
      << text;
}

// One way to make Open fail. The settings use keys without the FAKE_V4L2_ prefix, which Set()
// adds. A message ending in a newline must finish its log line there; one without it allows more
// text to follow.
struct OpenFailureCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> settings;
  std::string message;
};

TEST_F(V4L2CameraTest, FailedOpenLogsTheCauseAndLeavesNothingBehind) {
  const std::vector<OpenFailureCase> cases = {
      {"output device", {{"NOT_CAPTURE", "1"}}, "Device does not support capture + streaming\n"},
      {"no streaming I/O",
       {{"NO_STREAMING", "1"}},
       "Device does not support capture + streaming\n"},
      {"single buffer", {{"MAX_BUFFERS", "1"}}, "Camera returned too few buffers: 1\n"},
      {"querycap", {{"FAIL", "querycap"}}, "VIDIOC_QUERYCAP failed: Input/output error\n"},
      {"s_fmt", {{"FAIL", "s_fmt"}}, "VIDIOC_S_FMT failed: Input/output error\n"},
      {"reqbufs", {{"FAIL", "reqbufs"}}, "VIDIOC_REQBUFS failed: Input/output error"},
      {"querybuf", {{"FAIL", "querybuf"}}, "VIDIOC_QUERYBUF failed: Input/output error"},
      {"mmap", {{"FAIL", "mmap"}}, "mmap failed: Cannot allocate memory\n"},
      {"qbuf", {{"FAIL", "qbuf"}}, "VIDIOC_QBUF failed: Input/output error"},
      {"streamon", {{"FAIL", "streamon"}}, "VIDIOC_STREAMON failed: Input/output error\n"},
  };
  for (const OpenFailureCase& c : cases) {
    FakeCameraSettings settings = Settings();
    for (const auto& [key, value] : c.settings) settings.Set(key, value);
    ScopedFakeCamera fake(settings);
    fake_v4l2_reset_stats();
    LogCapture log;
    V4L2Camera camera;
    EXPECT_FALSE(camera.Open(config_)) << c.name;
    const std::string text = log.Stop();
    EXPECT_NE(text.find(c.message), std::string::npos) << c.name << ": " << text;
    EXPECT_EQ(camera.fd(), -1) << c.name;
    EXPECT_FALSE(camera.streaming()) << c.name;
    EXPECT_TRUE(camera.buffers().empty()) << c.name;
    EXPECT_EQ(Stats().open, 0) << c.name << ": device left open";
    EXPECT_EQ(Stats().mapped, Stats().unmapped) << c.name << ": mappings left behind";
    EXPECT_EQ(LiveBufferMappings(), 0u) << c.name;
  }
}

TEST_F(V4L2CameraTest, MissingDeviceFailsWithTheSystemText) {
  config_.device = "/nonexistent/video0";
  LogCapture log;
  V4L2Camera camera;
  EXPECT_FALSE(camera.Open(config_));
  const std::string text = log.Stop();
  EXPECT_NE(text.find("[ERROR]"), std::string::npos);
  EXPECT_NE(text.find("Failed to open camera /nonexistent/video0: No such file or directory\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(camera.fd(), -1);
  camera.Close();
}

TEST_F(V4L2CameraTest, DeviceFailureDuringCaptureEndsTheLoopWithFalse) {
  struct Case {
    const char* step;
    const char* message;
  };
  for (const Case& c : {Case{"dqbuf", "VIDIOC_DQBUF failed: Input/output error\n"},
                        Case{"qbuf", "VIDIOC_QBUF failed after dequeue: Input/output error\n"}}) {
    ScopedFakeCamera fake(Settings().Set("FPS", 1000).Set("FAIL", c.step).Set("FAIL_AFTER", 3));
    LogCapture log;
    V4L2Camera camera;
    ASSERT_TRUE(camera.Open(config_)) << c.step;
    int calls = 0;
    EXPECT_FALSE(
        camera.CaptureLoop([&](const uint8_t*, size_t, uint64_t) { return ++calls > 0; }, 0))
        << c.step;
    const std::string text = log.Stop();
    EXPECT_EQ(calls, 3) << c.step;
    EXPECT_NE(text.find(c.message), std::string::npos) << c.step << ": " << text;
  }
}

TEST_F(V4L2CameraTest, ClosedCameraNeitherCapturesNorWaits) {
  LogCapture log;
  V4L2Camera camera;
  int calls = 0;
  EXPECT_FALSE(
      camera.CaptureLoop([&](const uint8_t*, size_t, uint64_t) { return ++calls > 0; }, 1));
  EXPECT_EQ(calls, 0);
  camera.StopStreaming();
  camera.Close();
  camera.Close();
}

TEST_F(V4L2CameraTest, ReopeningReleasesThePreviousDevice) {
  // The fake admits one open descriptor at a time, like a camera that is busy while open.
  ScopedFakeCamera fake(Settings());
  V4L2Camera camera;
  ASSERT_TRUE(camera.Open(config_));
  ASSERT_TRUE(camera.Open(config_)) << "the first descriptor was closed before opening again";
  EXPECT_EQ(Stats().opens, 2u);
  EXPECT_EQ(Stats().closes, 1u);
  // 4 and not 8: the first Open's mappings were released along with its descriptor.
  EXPECT_EQ(LiveBufferMappings(), 4u);
}

// ---- V4L2SourceAdapter ----

TEST(V4L2SourceAdapterTest, DescribesTheDeviceAndDeliversNoPackets) {
  velkor::AppConfigV2 config;
  // The space and brackets show that the path reaches the descriptor's location unchanged. The
  // adapter is never opened here, so no fake camera is needed.
  config.device = "/dev/video7 (left)";
  velkor::V4L2SourceAdapter adapter(config);
  EXPECT_STREQ(adapter.Name(), "V4L2SourceAdapter");
  const velkor::SourceDescriptor d = adapter.Describe();
  EXPECT_EQ(d.type, velkor::kV4l2);
  EXPECT_EQ(d.label, "v4l2-local-input");
  EXPECT_EQ(d.location, "/dev/video7 (left)");
  EXPECT_TRUE(d.compressed);
  EXPECT_TRUE(d.raw);
  EXPECT_FALSE(adapter.SupportsPacketRead());
  EXPECT_EQ(adapter.OutputCodec(), brannik::InputCodec::kMjpeg);
  EXPECT_EQ(adapter.OutputWidth(), 0);
  EXPECT_EQ(adapter.OutputHeight(), 0);

  velkor::CompressedPacket packet;
  // The packet starts with non-zero values, so a ReadPacket that cleared it would be noticed as
  // well as one that filled it.
  uint8_t byte = 7;
  packet.data = &byte;
  packet.size = 1;
  packet.pts_ms = 99;
  EXPECT_FALSE(adapter.ReadPacket(&packet));
  EXPECT_EQ(packet.data, &byte);
  EXPECT_EQ(packet.size, 1u);
  EXPECT_EQ(packet.pts_ms, 99u);
}

TEST(V4L2SourceAdapterTest, LegacyRecordTakesOnlyTheCameraSettings) {
  velkor::AppConfigV2 config;
  config.device = "/dev/video3";
  config.camera_width = 640;
  config.camera_height = 360;
  config.fps = 12;
  // From here on the fields are not camera settings. Each gets a value of its own, so that copying
  // it into the legacy record shows up as a difference from the defaults.
  config.output_width = 320;
  config.rtsp_port = 9999;
  config.bitrate = 123;
  config.frame_limit = 5;
  config.perf_interval_ms = 0;
  config.dump_mjpg = true;
  config.dump_mjpg_path = "x.mjpg";
  const AppConfig defaults;
  // Copied into a local value because the adapter is a temporary that is gone after this
  // statement.
  const AppConfig legacy = velkor::V4L2SourceAdapter(config).legacy_config();
  EXPECT_EQ(legacy.device, "/dev/video3");
  EXPECT_EQ(legacy.width, 640);
  EXPECT_EQ(legacy.height, 360);
  EXPECT_EQ(legacy.fps, 12);
  EXPECT_EQ(legacy.output_width, defaults.output_width);
  EXPECT_EQ(legacy.rtsp_port, defaults.rtsp_port);
  EXPECT_EQ(legacy.bitrate, defaults.bitrate);
  EXPECT_EQ(legacy.frame_limit, defaults.frame_limit);
  EXPECT_EQ(legacy.perf_interval_ms, defaults.perf_interval_ms);
  EXPECT_EQ(legacy.buffer_count, defaults.buffer_count);
  EXPECT_EQ(legacy.dump_mjpg, defaults.dump_mjpg);
  EXPECT_EQ(legacy.dump_mjpg_path, defaults.dump_mjpg_path);
}

// Uses the camera fixture because the adapter opens a real V4L2Camera underneath and needs the
// fake's pictures and fresh counters.
TEST_F(V4L2CameraTest, AdapterOpensOnceClosesOnceAndReportsFailure) {
  ScopedFakeCamera fake(Settings());
  velkor::AppConfigV2 config;
  config.device = kDevice;
  config.camera_width = 320;
  config.camera_height = 240;
  {
    velkor::V4L2SourceAdapter adapter(config);
    adapter.Close();  // before Open: nothing happens
    ASSERT_TRUE(adapter.Open());
    EXPECT_TRUE(adapter.Open()) << "already open";
    EXPECT_EQ(Stats().opens, 1u);
    EXPECT_EQ(Stats().streamon, 1u);
    adapter.Close();
    adapter.Close();
    EXPECT_EQ(Stats().closes, 1u);
    // Left open on purpose: the end of the block destroys the adapter, which brings the closes
    // from 1 to 2.
    ASSERT_TRUE(adapter.Open());
  }
  EXPECT_EQ(Stats().closes, 2u) << "the destructor closes an open adapter";
  EXPECT_EQ(LiveBufferMappings(), 0u);

  config.device = "/nonexistent/video0";
  velkor::V4L2SourceAdapter missing(config);
  LogCapture log;
  EXPECT_FALSE(missing.Open());
  EXPECT_NE(log.Stop().find("Failed to open camera /nonexistent/video0: "), std::string::npos);
  // The system's reason appears only in the log; LastError gives a fixed, general text.
  EXPECT_EQ(missing.LastError(), "Failed to open V4L2 device via legacy camera adapter");
  EXPECT_FALSE(missing.opened());
}

}  // namespace
