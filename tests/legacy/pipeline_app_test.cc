// PipelineApp against the fake V4L2 camera linked into this executable and the platform
// stand-ins: full mode read back over RTSP and from its dump files, the software fallback,
// decode-only mode, bounded frame traces and the failures of Run.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "legacy/pipeline_app.h"
#include "platform/mediakit/mk_test_control.h"
#include "platform/mpp/mpp_test_control.h"
#include "platform/rga/rga_test_control.h"
#include "tests/support/fake_camera.h"
#include "tests/support/process.h"

namespace {

using brannik::AppConfig;
using brannik::DecodedFrame;
using brannik::PipelineApp;
using testing_support::CountOccurrences;
using testing_support::FakeCameraSettings;
using testing_support::RunProcess;
using testing_support::ProbeRtsp;
using testing_support::ProbeVideo;
using testing_support::ScopedFakeCamera;
using testing_support::StreamInfo;
using testing_support::TempDir;

// Shared by config_.device and Settings(): both must name the same path, or the pipeline would not
// open the fake camera. The expected "Capture started from" line spells it out once more, so a
// change here needs one there.
constexpr char kDevice[] = "/dev/fake-video-pipeline";

class PipelineAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 320x240 is also the camera size in config_ below. If no pictures can be made, the fatal
    // check in SetUp makes gtest skip the test body, while TearDown still runs.
    pictures_ = testing_support::MakeMjpegPictures(320, 240, 8);
    ASSERT_FALSE(pictures_.empty());
    config_.device = kDevice;
    config_.width = 320;
    config_.height = 240;
    // Differs from the camera's 320x240, so that the size of the H.264 stream tells which path
    // made it: 256x144 after scaling, 320x240 after the software fallback.
    config_.output_width = 256;
    config_.output_height = 144;
    config_.fps = 30;
    config_.bitrate = 1000000;
    // Chosen at run time, so Url() and the expected log lines have to build the number from
    // config_ instead of spelling it out.
    config_.rtsp_port = testing_support::FreeTcpPort();
    config_.rtsp_app = "live";
    config_.rtsp_stream = "legacy";
    // Zero keeps periodic performance lines out of the log; the tests that need the monitor set an
    // interval of their own.
    config_.perf_interval_ms = 0;
    mk_test_reset();
    mpp_test_reset();
    RgaTestReset();
    // The tests look for informational lines in the captured log. The logger is a process-wide
    // instance, so TearDown has to switch this off again.
    velkor::Logger::Instance().SetVerbose(true);
  }
  // Failures that were armed but not used up would otherwise reach the next test, such as the 1000
  // armed for encode_put_frame in a run of only 100 frames.
  void TearDown() override {
    velkor::Logger::Instance().SetVerbose(false);
    mpp_test_reset();
    RgaTestReset();
    mk_test_reset();
  }

  // Returns a new object for each call, so what a test changes with Set applies to its own camera
  // only.
  FakeCameraSettings Settings() const { return FakeCameraSettings(kDevice, pictures_); }
  // The path repeats rtsp_app and rtsp_stream from SetUp as fixed text, so the three have to
  // change together.
  std::string Url() const {
    return "rtsp://127.0.0.1:" + std::to_string(config_.rtsp_port) + "/live/legacy";
  }

  // Runs the pipeline to its end with the log captured.
  bool RunCaptured(PipelineApp* app, std::string* log) {
    // Capturing starts after the caller has built the app, so the log holds what Run writes and
    // nothing from the constructor. Run blocks until the frame limit or a failure ends it, which
    // means a test using this helper can check the log only afterwards.
    testing_support::LogCapture capture;
    const bool result = app->Run();
    *log = capture.Stop();
    return result;
  }

  TempDir dir_;
  std::string pictures_;
  AppConfig config_;
};

TEST_F(PipelineAppTest, FullModePublishesOneStreamWithOneHeaderAndDecodableDumps) {
  ScopedFakeCamera fake(Settings());
  // At the configured 30 fps, 150 frames last about 5 s. The probes have to find the stream live
  // within that time, so a much smaller limit could end the run before they connect.
  config_.frame_limit = 150;
  config_.dump_h264 = true;
  config_.dump_h264_path = dir_.File("out.h264");
  config_.dump_mjpg = true;
  config_.dump_mjpg_path = dir_.File("in.mjpg");
  PipelineApp app(config_);

  // The pipeline runs on a thread of its own here, so that this one can play the stream; every
  // pipeline call still comes from that one thread.
  testing::internal::CaptureStdout();
  // Written by the runner thread and read only after join(), which orders the two accesses, so a
  // plain bool is enough.
  bool result = false;
  std::thread runner([&] { result = app.Run(); });
  // The server comes up inside Run on the other thread, so there is no fixed moment to connect.
  // Probing repeats until an attempt reports a width, for at most 20 s.
  const bool published =
      testing_support::WaitFor(20000, [&] { return ProbeRtsp(Url(), 1).width > 0; });
  const StreamInfo played = published ? ProbeRtsp(Url(), 2) : StreamInfo{};
  // The join comes before the first ASSERT: leaving the test with a joinable std::thread would
  // call std::terminate. The captured log is complete only now, too.
  runner.join();
  const std::string log = testing::internal::GetCapturedStdout();

  ASSERT_TRUE(published) << log;
  EXPECT_TRUE(result);
  EXPECT_EQ(played.codec, "h264");
  EXPECT_EQ(played.width, 256);
  EXPECT_EQ(played.height, 144);
  // A player joins somewhere in the middle and leaves again, so only a lower bound holds here. The
  // exact count of 150 is checked on the dump files.
  EXPECT_GT(played.frames, 10);

  EXPECT_EQ(app.perf().captured(), 150u);
  EXPECT_EQ(app.perf().decoded(), 150u);
  EXPECT_EQ(app.perf().encoded(), 150u);
  EXPECT_TRUE(app.header_sent());
  EXPECT_FALSE(app.software_fallback());
  EXPECT_EQ(app.frame_trace_count(), 0u) << "every pushed frame took its trace along";
  EXPECT_EQ(CountOccurrences(log, " header_size="), 1u) << "the header is pushed once";
  EXPECT_EQ(CountOccurrences(log, "rtsp_header_push_us="), 1u);
  EXPECT_NE(log.find("RTSP service ready at rtsp://<board-ip>:" +
                     std::to_string(config_.rtsp_port) + "/live/legacy"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Capture started from /dev/fake-video-pipeline\n"), std::string::npos);
  EXPECT_NE(log.find("Pipeline encoded H.264 frame #5 "), std::string::npos);
  EXPECT_NE(log.find(" e2e_submit_us="), std::string::npos);
  EXPECT_NE(log.find(" fallback=off\n"), std::string::npos);

  // The dumps are bare streams without a container, so the probe is told the format. This one has
  // the output size 256x144, while the MJPG dump keeps the camera's own width of 320.
  const StreamInfo h264 = ProbeVideo(config_.dump_h264_path, {"-f", "h264"});
  EXPECT_EQ(h264.codec, "h264");
  EXPECT_EQ(h264.width, 256);
  EXPECT_EQ(h264.height, 144);
  EXPECT_EQ(h264.frames, 150);
  const StreamInfo mjpg = ProbeVideo(config_.dump_mjpg_path, {"-f", "mjpeg"});
  EXPECT_EQ(mjpg.codec, "mjpeg");
  EXPECT_EQ(mjpg.width, 320);
  EXPECT_EQ(mjpg.frames, 150);
}

// One failed import is enough to switch for good: later imports would succeed again, yet all 30
// frames of the dump have the camera size. The failing frame is not lost either, because it goes
// through the software copy before anything was encoded at 256x144.
TEST_F(PipelineAppTest, RgaFailureSwitchesToSoftwareCopyAtTheCameraSize) {
  // Nobody plays this stream, so the camera can run faster than real time: 30 frames at 200 fps
  // take 0.15 s.
  ScopedFakeCamera fake(Settings().Set("FPS", 200));
  config_.frame_limit = 30;
  config_.dump_h264 = true;
  config_.dump_h264_path = dir_.File("out.h264");
  RgaTestFailNextImports(1);
  PipelineApp app(config_);
  std::string log;
  ASSERT_TRUE(RunCaptured(&app, &log));
  EXPECT_TRUE(app.software_fallback());
  EXPECT_EQ(
      CountOccurrences(
          log,
          "RGA unavailable, fallback to software copy/conversion. Resize and watermark are disabled; "
          "RTSP output switches to 320x240.\n"),
      1u)
      << log;
  EXPECT_EQ(app.perf().encoded(), 30u) << "the first frame too, through the software path";
  EXPECT_NE(log.find(" fallback=on\n"), std::string::npos);
  const StreamInfo h264 = ProbeVideo(config_.dump_h264_path, {"-f", "h264"});
  EXPECT_EQ(h264.width, 320);
  EXPECT_EQ(h264.height, 240);
  EXPECT_EQ(h264.frames, 30);
}

// A frame that cannot be prepared or published is dropped with its line; capture goes on to its
// frame limit.
TEST_F(PipelineAppTest, FullModeFrameFailuresDropTheFrameAndCaptureGoesOn) {
  struct Case {
    const char* name;
    std::function<void()> inject;
    const char* line;
    size_t lines;      // the rows logged
    uint64_t encoded;  // frames encoded by the end
  };
  // The rows lose a frame at different stages. In the first nothing reaches the encoder, which
  // gives 10 lines and 0 encoded frames. In the second all 10 frames are encoded, and three
  // refused inputs give two lines, because the refused header gets no line of its own.
  const std::vector<Case> cases = {
      // The engine fails and the encoder cannot be reopened for the software copy: nothing can
      // be prepared from then on.
      {"preparation",
       [] {
         RgaTestFailNextImports(1);
         mpp_test_fail_call_after("mpp_create", MPP_NOK, 2, 1);  // decoder, encoder, then this
       },
       "Frame processing failed\n", 10, 0},
      // The media refuses the header (the first unit) and the first two pictures.
      {"publishing", [] { mk_test_fail_input_h264(3); }, "Push H.264 frame to RTSP failed\n", 2,
       10},
  };
  for (const Case& c : cases) {
    // SetUp ran once for the whole test, so each row has to clear what the previous one left
    // armed.
    mpp_test_reset();
    mk_test_reset();
    RgaTestReset();
    ScopedFakeCamera fake(Settings().Set("FPS", 200));
    config_.frame_limit = 10;
    PipelineApp app(config_);
    // Must follow the resets above, which would clear it, and come before Run, whose calls it is
    // meant to hit.
    c.inject();
    std::string log;
    // Reaching the frame limit counts as success, even in the first row, where not a single frame
    // was encoded.
    EXPECT_TRUE(RunCaptured(&app, &log)) << c.name;
    EXPECT_EQ(CountOccurrences(log, c.line), c.lines) << c.name << ": " << log;
    EXPECT_EQ(app.perf().captured(), 10u) << c.name;
    EXPECT_EQ(app.perf().encoded(), c.encoded) << c.name;
  }
}

TEST_F(PipelineAppTest, DecodeOnlyHandsEveryPictureToTheCallbackAndOpensNothingElse) {
  ScopedFakeCamera fake(Settings().Set("FPS", 200));
  config_.decode_only = true;
  config_.frame_limit = 20;
  PipelineApp app(config_);
  std::vector<DecodedFrame> frames;
  app.SetDecodedFrameCallback([&](const DecodedFrame& f) {
    // Copies the struct for the checks after the run. Those read only the size and the timestamp;
    // the copied virt_addr must not be followed later, as the picture behind it is promised only
    // for the duration of the callback.
    frames.push_back(f);
    // The picture is readable during the callback.
    EXPECT_NE(f.virt_addr, nullptr);
  });
  std::string log;
  ASSERT_TRUE(RunCaptured(&app, &log));
  ASSERT_EQ(frames.size(), 20u);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].width, 320);
    EXPECT_EQ(frames[i].height, 240);
    // Strictly greater is a fair demand at this rate: at 200 fps the pictures lie 5 ms apart. A
    // camera close to 1000 fps could put two of them into the same millisecond.
    if (i > 0) {
      EXPECT_GT(frames[i].pts_ms, frames[i - 1].pts_ms);
    }
  }
  EXPECT_EQ(app.perf().captured(), 20u);
  EXPECT_EQ(app.perf().encoded(), 0u);
  EXPECT_FALSE(app.encoder_ready());
  EXPECT_FALSE(app.header_sent());
  EXPECT_EQ(app.RtspUrl(), "") << "no media";
  EXPECT_EQ(mk_test_media_count(), 0);
  EXPECT_EQ(app.frame_trace_count(), 0u);
  EXPECT_EQ(testing_support::ListDir(dir_.path()).size(), 0u)
      << "no dump file without the dump flags";
  EXPECT_NE(
      log.find(
          "PipelineApp decode-only mode enabled. Encoding and RTSP publishing are handled by V2 "
          "branches.\n"),
      std::string::npos);
  EXPECT_EQ(CountOccurrences(log, "Pipeline received decoded frame #"), 20u)
      << "one line per frame";
  EXPECT_NE(log.find("Captured MJPG packet #5 size="), std::string::npos);
  EXPECT_EQ(log.find("Captured MJPG packet #6 "), std::string::npos) << "thinned after five";
}

// Cameras send a broken picture now and then: it is dropped and capture goes on. A decoder that
// cannot go on ends the run as a failure, not as a normal stop.
TEST_F(PipelineAppTest, BrokenPicturesAreSkippedButADecoderFailureFailsTheRun) {
  ScopedFakeCamera fake(Settings().Set("FPS", 200));
  config_.decode_only = true;
  config_.frame_limit = 20;
  {
    PipelineApp app(config_);
    size_t frames = 0;
    app.SetDecodedFrameCallback([&](const DecodedFrame&) { ++frames; });
    // Flags three frames with errinfo 1 and discard 0. The packets still count as captured, so
    // captured() reaches 20 while the callback sees only 20 - 3 = 17 pictures.
    mpp_test_next_frames_flagged(3, 1, 0);
    std::string log;
    EXPECT_TRUE(RunCaptured(&app, &log)) << log;
    EXPECT_EQ(app.perf().captured(), 20u);
    EXPECT_EQ(frames, 17u);
    EXPECT_NE(log
                  .find(
                      "MJPEG decoder returned an invalid frame errinfo=1 discard=0, picture dropped (3 so far)"),
              std::string::npos)
        << log;
  }
  {
    // The first app is gone by now. Both blocks use the same fake camera, so each app lives in its
    // own scope and they open the device one after the other.
    mpp_test_reset();
    PipelineApp app(config_);
    // Ten calls pass and the following 1000 fail, which outlasts the 20-frame run, so the decoder
    // cannot recover. The test leaves open which packet is hit and only requires that the run ends
    // before its limit.
    mpp_test_fail_call_after("enqueue", -4, 10, 1000);
    std::string log;
    EXPECT_FALSE(RunCaptured(&app, &log));
    EXPECT_NE(log.find("MPP decode failed for camera packet #"), std::string::npos) << log;
    EXPECT_LT(app.perf().captured(), 20u);
  }
}

TEST_F(PipelineAppTest, DecodeOnlySummaryComesFromCaptureAndMonitorThreads) {
  ScopedFakeCamera fake(Settings().Set("FPS", 200));
  config_.decode_only = true;
  config_.frame_limit = 120;
  config_.perf_interval_ms = 20;  // the monitor samples (and may print) every 20 ms too
  PipelineApp app(config_);
  std::string log;
  ASSERT_TRUE(RunCaptured(&app, &log));
  // 120 frames at 200 fps last about 0.6 s, room for some 30 intervals of 20 ms. Only two lines
  // are required, since scheduling decides how many really appear.
  EXPECT_GE(CountOccurrences(log, "[PERF] frames cap/dec/enc="), 2u) << log;
  // Matches the end of a triple such as 40/40/0. The first two numbers depend on when the line was
  // printed and are left out.
  EXPECT_NE(log.find("/0 | decode=avg="), std::string::npos)
      << "nothing encoded in decode-only mode";
  EXPECT_NE(log.find(" process=avg=N/A max=N/A encode=avg=N/A max=N/A header=avg=N/A max=N/A "
                     "rtsp_push=avg=N/A max=N/A e2e_submit=avg=N/A max=N/A | CPU="),
            std::string::npos)
      << "the load part follows once the monitor delivered a sample: " << log;
  EXPECT_EQ(app.perf().decoded(), 120u);
}

TEST_F(PipelineAppTest, PicturesComeAtTheSizeTheDriverGranted) {
  // Asked for 1280x720, the camera insists on 320x240 and delivers that.
  ScopedFakeCamera fake(Settings().Set("FPS", 200).Set("SIZE", "320x240"));
  config_.decode_only = true;
  config_.frame_limit = 5;
  // Replaces the fixture's 320x240: asking for what the driver grants anyway would not show whose
  // size is used.
  config_.width = 1280;
  config_.height = 720;
  PipelineApp app(config_);
  std::vector<std::pair<int, int>> sizes;
  app.SetDecodedFrameCallback(
      [&](const DecodedFrame& f) { sizes.emplace_back(f.width, f.height); });
  std::string log;
  ASSERT_TRUE(RunCaptured(&app, &log));
  EXPECT_NE(log.find("Camera configured: 320x240 format=MJPG fps=30\n"), std::string::npos) << log;
  // The expected value is five equal pairs, so this checks the number of callbacks as well as
  // every size.
  EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>(5, {320, 240})));
}

// Asking for an H.264 dump in decode-only mode is not an error: the run succeeds and only warns,
// as no encoder output exists that could be written.
TEST_F(PipelineAppTest, DecodeOnlyWarnsThatTheH264DumpStaysEmpty) {
  ScopedFakeCamera fake(Settings().Set("FPS", 200));
  config_.decode_only = true;
  config_.frame_limit = 3;
  config_.dump_h264 = true;
  config_.dump_h264_path = dir_.File("never.h264");
  PipelineApp app(config_);
  std::string log;
  ASSERT_TRUE(RunCaptured(&app, &log));
  EXPECT_NE(log.find("[WARN]"), std::string::npos) << log;
  EXPECT_NE(
      log.find("H.264 dump stays empty in decode-only mode: " + config_.dump_h264_path + "\n"),
      std::string::npos);
  EXPECT_EQ(testing_support::ReadFile(config_.dump_h264_path), "");
}

// A frame's trace is taken out when its encoded picture is pushed. With encode_put_frame failing
// throughout, nothing is pushed and 100 frames would leave 100 traces. The exact comparison works
// only while kMaxFrameTraces is no larger than the frame limit, so raise both together.
TEST_F(PipelineAppTest, TracesOfFramesThatNeverGetPushedStayBounded) {
  ScopedFakeCamera fake(Settings().Set("FPS", 300));
  config_.frame_limit = 100;
  mpp_test_fail_call("encode_put_frame", MPP_NOK, 1000);
  PipelineApp app(config_);
  std::string log;
  ASSERT_TRUE(RunCaptured(&app, &log));
  EXPECT_EQ(CountOccurrences(log, "Frame encoding failed\n"), 100u);
  EXPECT_EQ(app.perf().encoded(), 0u);
  EXPECT_EQ(app.frame_trace_count(), PipelineApp::kMaxFrameTraces);
}

TEST_F(PipelineAppTest, RunFailuresAreLoggedAndReturnFalse) {
  struct Case {
    std::string name;
    std::function<void(AppConfig*, FakeCameraSettings*)> setup;
    std::string message;
  };
  // Nothing creates this directory, so opening a file below it fails. The lambdas capture the
  // string by reference, so it has to outlive the table.
  const std::string missing_dir = dir_.File("missing") + "/";
  const std::vector<Case> cases = {
      {"h264 dump",
       [&](AppConfig* c, FakeCameraSettings*) {
         c->dump_h264 = true;
         c->dump_h264_path = missing_dir + "a.h264";
       },
       "Failed to open H.264 dump file: " + missing_dir + "a.h264\n"},
      {"mjpg dump",
       [&](AppConfig* c, FakeCameraSettings*) {
         c->dump_mjpg = true;
         c->dump_mjpg_path = missing_dir + "a.mjpg";
       },
       "Failed to open MJPG dump file: " + missing_dir + "a.mjpg\n"},
      {"decoder",
       [](AppConfig*, FakeCameraSettings*) { mpp_test_fail_call("mpp_init", MPP_NOK, 1); },
       "Failed to initialize MPP decoder\n"},
      {"missing camera",
       [](AppConfig* c, FakeCameraSettings*) { c->device = "/nonexistent/video0"; },
       "Failed to open camera /nonexistent/video0: No such file or directory\n"},
      {"not a capture device", [](AppConfig*, FakeCameraSettings* s) { s->Set("NOT_CAPTURE", 1); },
       "Device does not support capture + streaming\n"},
      {"encoder", [](AppConfig* c, FakeCameraSettings*) { c->output_width = -2; },
       "Failed to initialize MPP encoder\n"},
      {"rtsp", [](AppConfig*, FakeCameraSettings*) { mk_test_fail_next_server_start(); },
       "Failed to initialize RTSP server\n"},
  };
  for (const Case& c : cases) {
    mpp_test_reset();
    mk_test_reset();
    // A copy for each row, so a dump path or device name set by one does not carry over to the
    // next.
    AppConfig config = config_;
    config.perf_interval_ms = 50;  // a monitor that Run must stop again
    FakeCameraSettings settings = Settings();
    c.setup(&config, &settings);
    ScopedFakeCamera fake(settings);
    PipelineApp app(config);
    std::string log;
    EXPECT_FALSE(RunCaptured(&app, &log)) << c.name;
    EXPECT_NE(log.find(c.message), std::string::npos) << c.name << ": " << log;
    // Only these two rows log a specific cause plus the general camera line; the comparison below
    // also proves that the other five do not log it. The rows are found by name, so renaming one
    // means changing it here.
    const bool camera_failure = c.name == "missing camera" || c.name == "not a capture device";
    EXPECT_EQ(log.find("Failed to initialize V4L2 camera\n") != std::string::npos, camera_failure)
        << c.name;
    // Holds for the encoder and RTSP rows as well: a failure in either stops the run before
    // capture is announced.
    EXPECT_EQ(log.find("Capture started from"), std::string::npos) << c.name;
  }
}

}  // namespace
