// RtspSource on a stand-in RTSP camera on loopback: the in-process backend, reconnects, the
// retry budget, UDP-only and password-protected cameras, and an unreachable camera.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/logger.h"
#include "common/stop_request.h"
#include "source/libav_api.h"
#include "source/rtsp_source.h"
#include "tests/source/source_test_util.h"
#include "tests/support/media.h"

namespace velkor {
namespace {

using brannik::InputCodec;

bool StartsWithStartCode(const CompressedPacket& p) {
  if (p.size >= 4 && p.data[0] == 0 && p.data[1] == 0 && p.data[2] == 0 && p.data[3] == 1) {
    return true;
  }
  return p.size >= 3 && p.data[0] == 0 && p.data[1] == 0 && p.data[2] == 1;
}

class RtspCamera : public ::testing::Test {
 protected:
  void SetUp() override { Logger::Instance().SetVerbose(true); }
  void TearDown() override {
    Logger::Instance().SetVerbose(false);
    server_.Stop();
  }

  AppConfigV2 CameraConfig(const std::string& url) const {
    AppConfigV2 config;
    config.source = kRtsp;
    config.rtsp_input_url = url;
    config.rtsp_reconnect_ms = 50;
    return config;
  }

  testing_support::RtspTestServer server_;
};

TEST_F(RtspCamera, InProcessBackendDeliversOnlyVideoPacketsWithoutCopying) {
  ASSERT_TRUE(server_.Start());
  RtspSource source(CameraConfig(server_.Url()));
  testing_support::LogCapture capture;
  ASSERT_TRUE(source.Open()) << source.LastError();
  const std::string log = capture.Stop();
  EXPECT_EQ(source.backend(), RtspSource::kBackendLibav);
  EXPECT_EQ(source.OutputCodec(), InputCodec::kH264);
  EXPECT_EQ(source.OutputWidth(), 320);
  EXPECT_EQ(source.OutputHeight(), 240);
  EXPECT_NE(log.find("RTSP source opened: url=" + server_.Url() +
                     " codec=h264 size=320x240 backend=libavformat"),
            std::string::npos)
      << log;

  // The camera also sends A-law audio: none of it may come out.
  std::vector<CompressedPacket> packets;
  for (int i = 0; i < 40; ++i) {
    CompressedPacket packet;
    ASSERT_TRUE(source.ReadPacket(&packet)) << source.LastError();
    EXPECT_EQ(packet.codec, InputCodec::kH264);
    EXPECT_TRUE(packet.bytes.empty()) << "payload must be shared, not copied";
    EXPECT_NE(packet.holder, nullptr);
    ASSERT_FALSE(packet.Empty());
    EXPECT_TRUE(StartsWithStartCode(packet)) << "packet " << i << " is not H.264";
    packets.push_back(std::move(packet));
  }
  // Each packet keeps its own reference: the payloads stay valid after the source is gone.
  source.Close();
  EXPECT_TRUE(testing_support::ChildProcesses(server_.pid()).empty());
  EXPECT_TRUE(testing_support::CaptureFilesOf(getpid()).empty());

  std::vector<unsigned char> stream;
  for (const CompressedPacket& p : packets) stream.insert(stream.end(), p.data, p.data + p.size);
  testing_support::TempDir dir;
  ASSERT_TRUE(testing_support::WriteBytes(dir.path() + "/camera.h264", stream));
  const int frames =
      testing_support::ProbeVideo(dir.path() + "/camera.h264", {"-f", "h264"}).frames;
  EXPECT_GE(frames, 10) << "the packets must decode as H.264 pictures";
}

TEST_F(RtspCamera, CameraThatGoesAwayExhaustsTheRetryBudget) {
  ASSERT_TRUE(server_.Start());
  RtspSource source(CameraConfig(server_.Url()));
  CompressedPacket packet;
  ASSERT_TRUE(source.ReadPacket(&packet)) << source.LastError();
  ASSERT_EQ(source.backend(), RtspSource::kBackendLibav);

  server_.Stop();
  testing_support::LogCapture capture;
  bool failed = false;
  for (int i = 0; i < 1000 && !failed; ++i) failed = !source.ReadPacket(&packet);
  const std::string log = capture.Stop();
  ASSERT_TRUE(failed) << "reads kept succeeding with the camera gone";
  EXPECT_EQ(source.LastError(), "RTSP reconnect exceeded retry budget");
  EXPECT_EQ(testing_support::CountOccurrences(
                log, "RTSP source reconnecting after read failure, wait_ms=50"),
            3u)
      << log;
  EXPECT_NE(log.find("RTSP probe failed, fallback to configured geometry and default H264."),
            std::string::npos)
      << log;

  // The source stays open on the last restarted backend; the next request has a fresh budget.
  EXPECT_TRUE(source.opened());
  testing_support::LogCapture again;
  EXPECT_FALSE(source.ReadPacket(&packet));
  EXPECT_EQ(testing_support::CountOccurrences(
                again.Stop(), "RTSP source reconnecting after read failure, wait_ms=50"),
            3u);
  EXPECT_EQ(source.LastError(), "RTSP reconnect exceeded retry budget");

  source.Close();
  EXPECT_TRUE(testing_support::ChildProcesses().empty());
  EXPECT_TRUE(testing_support::CaptureFilesOf(getpid()).empty());
}

// A camera that stops sending but keeps its connection open (frozen here with SIGSTOP) must
// not hold the read forever: --rtsp-timeout-ms bounds every read, probe and reopen, and the
// retry budget then ends the request.
TEST_F(RtspCamera, CameraThatStallsWithConnectionOpenIsGivenUpAfterTheReadTimeout) {
  ASSERT_TRUE(server_.Start());
  AppConfigV2 config = CameraConfig(server_.Url());
  config.rtsp_timeout_ms = 300;
  RtspSource source(config);
  CompressedPacket packet;
  ASSERT_TRUE(source.ReadPacket(&packet)) << source.LastError();
  ASSERT_EQ(source.backend(), RtspSource::kBackendLibav);

  ASSERT_EQ(kill(server_.pid(), SIGSTOP), 0);
  testing_support::LogCapture capture;
  auto reads = std::async(std::launch::async, [&] {
    for (int i = 0; i < 1000; ++i) {
      if (!source.ReadPacket(&packet)) return true;
    }
    return false;
  });
  // Each reconnect attempt as a whole is bounded by the timeout: the read ends within about
  // the timeout plus three times (pause + timeout), 1.35 s here (the bound below leaves room
  // for a loaded machine; before, every step of an attempt had the full timeout of its own).
  const auto started = std::chrono::steady_clock::now();
  const bool finished = reads.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const auto waited = std::chrono::steady_clock::now() - started;
  kill(server_.pid(), SIGCONT);  // lets a hung read finish so the test can end either way
  ASSERT_TRUE(finished) << "a read on a stalled camera never returned";
  ASSERT_TRUE(reads.get()) << "reads kept succeeding with the camera frozen";
  const std::string log = capture.Stop();
  EXPECT_LT(waited, std::chrono::milliseconds(4000)) << log;
  EXPECT_EQ(source.LastError(), "RTSP reconnect exceeded retry budget");
  source.Close();
  EXPECT_TRUE(testing_support::ChildProcesses(server_.pid()).empty());
}

// Retrying for ever: a camera away for longer than any budget is waited for, the pause
// doubling from --rtsp-reconnect-ms, and read again when it returns.
TEST_F(RtspCamera, RetryingForEverWaitsForTheCameraWithAGrowingPause) {
  ASSERT_TRUE(server_.Start());
  const int port = server_.port();
  AppConfigV2 config = CameraConfig(server_.Url());
  config.rtsp_reconnect_attempts = 0;
  RtspSource source(config);
  CompressedPacket packet;
  ASSERT_TRUE(source.ReadPacket(&packet)) << source.LastError();

  server_.Stop();
  testing_support::LogCapture capture;
  // Reads until the first packet after a reconnect (within one read: retrying for ever, a
  // read does not fail while the camera is away).
  auto reads = std::async(std::launch::async, [&] {
    for (;;) {
      if (!source.ReadPacket(&packet)) return false;
      if (source.Reconnects() > 0) return true;
    }
  });
  // Away for about 3 s: with 50, 100, 200, 400, 800 ms of pause and more, well beyond three
  // attempts.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  ASSERT_TRUE(server_.Start(port)) << "the camera could not come back on port " << port;
  ASSERT_EQ(reads.wait_for(std::chrono::seconds(90)), std::future_status::ready);
  EXPECT_TRUE(reads.get()) << source.LastError();
  const std::string log = capture.Stop();
  for (const char* pause : {"wait_ms=50\n", "wait_ms=100\n", "wait_ms=200\n", "wait_ms=400\n"}) {
    EXPECT_NE(log.find(std::string("RTSP source reconnecting after read failure, ") + pause),
              std::string::npos)
        << pause << log;
  }
  EXPECT_GE(source.Reconnects(), 4u);
  EXPECT_TRUE(StartsWithStartCode(packet));
}

// A read waiting for a camera that does not come ends soon after Interrupt, from another
// thread, and reads nothing more.
TEST_F(RtspCamera, InterruptEndsAReadWaitingForTheCamera) {
  AppConfigV2 config =
      CameraConfig("rtsp://127.0.0.1:" + std::to_string(testing_support::FreeTcpPort()) + "/cam");
  config.rtsp_reconnect_attempts = 0;
  config.rtsp_timeout_ms = 500;
  RtspSource source(config);
  auto read = std::async(std::launch::async, [&] {
    CompressedPacket packet;
    return source.ReadPacket(&packet);
  });
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout)
      << "a camera that is not there ended the read: " << source.LastError();
  source.Interrupt();
  ASSERT_EQ(read.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(read.get());
  CompressedPacket packet;
  EXPECT_FALSE(source.ReadPacket(&packet));
  source.Close();
  EXPECT_TRUE(testing_support::ChildProcesses().empty());
}

TEST_F(RtspCamera, CameraThatComesBackWithinTheBudgetIsReadAgain) {
  ASSERT_TRUE(server_.Start());
  const int port = server_.port();
  RtspSource source(CameraConfig(server_.Url()));
  CompressedPacket packet;
  ASSERT_TRUE(source.ReadPacket(&packet)) << source.LastError();

  server_.Stop();
  ASSERT_TRUE(server_.Start(port)) << "the camera could not come back on port " << port;
  testing_support::LogCapture capture;
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(source.ReadPacket(&packet)) << "read " << i << ": " << source.LastError();
    ASSERT_FALSE(packet.Empty());
  }
  const std::string log = capture.Stop();
  const size_t reconnects = testing_support::CountOccurrences(
      log, "RTSP source reconnecting after read failure, wait_ms=50");
  EXPECT_GE(reconnects, 1u) << "the lost connection must be noticed: " << log;
  EXPECT_LE(reconnects, 3u) << log;
  EXPECT_EQ(source.Reconnects(), reconnects) << "each reconnect is counted";
  EXPECT_EQ(source.backend(), RtspSource::kBackendLibav);
  EXPECT_TRUE(StartsWithStartCode(packet));
}

TEST_F(RtspCamera, UdpOnlyCameraOpensOnTheSecondAttempt) {
  ASSERT_TRUE(server_.Start(0, {"--udp-only"}));
  RtspSource source(CameraConfig(server_.Url()));
  ASSERT_TRUE(source.StartLibavInput()) << source.LastError();
  EXPECT_EQ(source.backend(), RtspSource::kBackendLibav);
  CompressedPacket packet;
  ASSERT_TRUE(source.ReadLibavPacket(&packet)) << source.LastError();
  EXPECT_TRUE(StartsWithStartCode(packet));
  source.Close();
}

TEST_F(RtspCamera, ConfiguredCredentialsOpenAProtectedCameraAndStayMasked) {
  ASSERT_TRUE(server_.Start(0, {"--user", "admin", "--password", "908172"}));
  AppConfigV2 config = CameraConfig(server_.Url());
  config.rtsp_username = "admin";
  config.rtsp_password = "908172";
  RtspSource source(config);
  testing_support::ToolRecorder tools;
  testing_support::LogCapture capture;
  ASSERT_TRUE(source.Open()) << source.LastError();
  const std::string log = capture.Stop();
  EXPECT_EQ(source.backend(), RtspSource::kBackendLibav);
  EXPECT_EQ(source.OutputCodec(), InputCodec::kH264);
  EXPECT_EQ(source.OutputWidth(), 320);
  EXPECT_EQ(source.OutputHeight(), 240);
  // Probe and demuxer both ran in process: the secret never was on a command line, where any
  // local user could read it in the process list.
  EXPECT_EQ(tools.CommandLines().find("908172"), std::string::npos) << tools.CommandLines();
  ASSERT_EQ(testing_support::RunShell("ffprobe -version > /dev/null").exit_code, 0);
  EXPECT_NE(tools.CommandLines().find("ffprobe -version"), std::string::npos)
      << "the recorder must see the tools it wraps";
  const std::string masked =
      "rtsp://admin:***@127.0.0.1:" + std::to_string(server_.port()) + "/cam";
  EXPECT_EQ(source.Describe().location, masked);
  EXPECT_NE(log.find("url=" + masked), std::string::npos) << log;
  EXPECT_EQ(log.find("908172"), std::string::npos) << "the password reached the log: " << log;
  CompressedPacket packet;
  ASSERT_TRUE(source.ReadPacket(&packet)) << source.LastError();
}

TEST_F(RtspCamera, UnreachableCameraOpensOnThePipeThenFailsAfterThreeRestarts) {
  const int port = testing_support::FreeTcpPort();  // nothing listens there
  ASSERT_GT(port, 0);
  testing_support::TempDir dir;
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof(old_cwd)), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // Hostile credentials end up inside every command line: nothing but the tools may run.
  AppConfigV2 config = CameraConfig("rtsp://127.0.0.1:" + std::to_string(port) + "/cam");
  config.rtsp_username = "u$(touch m1)`touch m2`";
  config.rtsp_password = "p';touch m3;'";
  RtspSource source(config);

  testing_support::LogCapture capture;
  ASSERT_TRUE(source.Open()) << source.LastError();
  EXPECT_EQ(source.backend(), RtspSource::kBackendPipe);
  EXPECT_EQ(source.OutputCodec(), InputCodec::kH264);
  EXPECT_EQ(source.OutputWidth(), 1920);
  CompressedPacket packet;
  EXPECT_FALSE(source.ReadPacket(&packet));
  const std::string log = capture.Stop();
  const std::string listing = testing_support::RunShell("ls -A").out;
  ASSERT_EQ(chdir(old_cwd), 0);

  EXPECT_EQ(source.LastError(), "RTSP reconnect exceeded retry budget");
  EXPECT_NE(log.find("libavformat backend unavailable, fallback to ffmpeg pipe. "
                     "detail=avformat_open_input failed: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" | fallback_open: avformat_open_input failed: "), std::string::npos) << log;
  EXPECT_NE(log.find("backend=ffmpeg-pipe"), std::string::npos) << log;
  EXPECT_EQ(testing_support::CountOccurrences(
                log, "RTSP source reconnecting after read failure, wait_ms=50"),
            3u)
      << log;
  EXPECT_EQ(listing, "") << "a command hidden in the credentials ran";
  EXPECT_EQ(log.find(config.rtsp_password), std::string::npos)
      << "the password reached the log through a tool's message: " << log;
  source.Close();
  EXPECT_TRUE(testing_support::ChildProcesses().empty());
  EXPECT_TRUE(testing_support::CaptureFilesOf(getpid()).empty());
}

// A stop (SIGINT/SIGTERM) during the pause before a reconnect ends the read at once rather than
// after the pause, and leaves no tool or capture file behind.
TEST_F(RtspCamera, StopRequestCutsTheReconnectPauseShort) {
  const int port = testing_support::FreeTcpPort();  // nothing listens there
  ASSERT_GT(port, 0);
  AppConfigV2 config = CameraConfig("rtsp://127.0.0.1:" + std::to_string(port) + "/cam");
  config.rtsp_reconnect_ms = 120000;  // a read that waits it out fails the wait below
  RtspSource source(config);
  ASSERT_TRUE(source.Open()) << source.LastError();
  ASSERT_EQ(source.backend(), RtspSource::kBackendPipe);

  testing_support::LogCapture capture;
  auto read = std::async(std::launch::async, [&source] {
    CompressedPacket packet;
    return source.ReadPacket(&packet);
  });
  // The read ends when ffmpeg, refused by the camera, has ended and been reaped; the pause
  // follows at once. Wait for the reaping, give the read a moment to enter the pause, stop.
  for (int i = 0; i < 3000 && !testing_support::ChildProcesses().empty(); ++i) SleepMs(10);
  SleepMs(200 * testing_support::TimeScale());
  RequestStop();
  const bool finished = read.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  ASSERT_TRUE(finished) << "the read waited out the reconnect pause";
  EXPECT_FALSE(read.get());
  ClearStopRequest();
  const std::string log = capture.Stop();

  EXPECT_EQ(source.LastError(), "stop requested");
  EXPECT_EQ(testing_support::CountOccurrences(
                log, "RTSP source reconnecting after read failure, wait_ms=120000"),
            1u)
      << log;
  source.Close();
  EXPECT_TRUE(testing_support::ChildProcesses().empty());
  EXPECT_TRUE(testing_support::CaptureFilesOf(getpid()).empty());
}

TEST(LibavErrorText, DescribesKnownCodesAndNumbersUnknownOnes) {
  std::string error;
  ASSERT_TRUE(EnsureLibavLoaded(&error)) << error;
  EXPECT_EQ(LibavErrorText(-541478725), "End of file");
  EXPECT_EQ(LibavErrorText(-123456789), "ffmpeg error -123456789");
}

TEST(RtspSourceLibav, ReadWithoutStartFails) {
  AppConfigV2 config;
  config.source = kRtsp;
  config.rtsp_input_url = "rtsp://127.0.0.1:1/none";
  RtspSource source(config);
  CompressedPacket packet;
  EXPECT_FALSE(source.ReadLibavPacket(&packet));
  EXPECT_EQ(source.LastError(), "libavformat backend is not initialized");
}

TEST(RtspSourceOpen, EmptyUrlFailsToOpen) {
  AppConfigV2 config;
  config.source = kRtsp;
  RtspSource source(config);
  EXPECT_FALSE(source.Open());
  EXPECT_EQ(source.LastError(), "RTSP input URL is empty");
}

}  // namespace
}  // namespace velkor
