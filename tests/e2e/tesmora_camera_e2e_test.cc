// The real tesmora on its default input, the V4L2 camera, served by the fake camera library
// (tools/fake_v4l2, loaded with LD_PRELOAD), its streams read back with ffprobe. Every wait is
// bounded.
#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include "tests/e2e/tesmora_e2e_fixture.h"
#include "tests/support/fake_camera.h"

namespace {

using testing_support::FakeCameraSettings;
using testing_support::ProbeVideo;
using testing_support::ReadFile;
using testing_support::StreamInfo;
using testing_support::RunProcess;
using testing_support::WaitFor;

// key=value lines of the fake camera's statistics file.
std::map<std::string, std::string> ReadStats(const std::string& path) {
  // Values stay text, so the tests compare them with strings such as "100" rather than with
  // numbers.
  return testing_support::ParseKeyValues(ReadFile(path));
}

// Each test runs tesmora against a fake camera that plays one MJPEG file. Camera() supplies the
// environment that sets up the fake, and CameraArgs() or Argv() the options that ask for the same
// picture size.
class TesmoraCameraE2E : public testing_support::TesmoraTest {
 protected:
  // An empty path is a fatal failure here, and gtest then skips the test body, so no test starts a
  // camera without pictures.
  void SetUp() override {
    TesmoraTest::SetUp();
    pictures_ = testing_support::MakeMjpegPictures(640, 360, 30);
    ASSERT_FALSE(pictures_.empty());
  }

  // The camera answers for /dev/video0 (whether or not the machine has one), so tesmora runs
  // with no source and no device option at all.
  FakeCameraSettings Camera() const {
    // A fresh object is returned on each call, so a test can chain further settings such as
    // STALL_AFTER without changing what other calls get. The statistics go into the test's own
    // folder, where ReadStats() looks for them after the run.
    FakeCameraSettings settings("/dev/video0", pictures_);
    settings.Set("STATS", dir_.File("camera.stats"));
    return settings;
  }
  // The camera's picture size, then `args`.
  static std::vector<std::string> CameraArgs(const std::vector<std::string>& args) {
    // This size has to equal the one given to MakeMjpegPictures() in SetUp().
    std::vector<std::string> all = {"--camera-width", "640", "--camera-height", "360"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  // RunProcess() takes a whole command line, so these options pass through TesmoraArgv() first.
  // Tests that use StartTesmora() hand it CameraArgs() directly.
  std::vector<std::string> Argv(const std::vector<std::string>& args) const {
    return TesmoraArgv(CameraArgs(args));
  }

  // Path of the MJPEG file made in SetUp(). The fake camera serves it, and the dump test reads it
  // again as the reference for the captured bytes.
  std::string pictures_;
};

TEST_F(TesmoraCameraE2E, DefaultRunPublishesThreeStreamsFromTheCamera) {
  // 480x320 is neither the camera's size nor the size of another stream, so the main stream can
  // only show it by following the output options.
  ASSERT_TRUE(StartTesmora(CameraArgs({"--output-width", "480", "--output-height", "320"}),
                           Camera().ChildEnv()));
  ASSERT_TRUE(WaitPublished("camera")) << Out() << Err();

  // Only the main size was requested. The sub stream keeps its default of 640x480, and the ai
  // stream follows the 640x360 input.
  ExpectStreamsPlay({{"camera", 480, 320}, {"camera_sub", 640, 480}, {"camera_ai", 640, 360}});
  // No frame limit was given, so the program must still be serving after the streams have been
  // read.
  EXPECT_TRUE(process_.running());
  const std::string out = Out();
  // The newline is part of the searched text, so the value has to end there: /dev/video0 would not
  // match a line that names /dev/video01.
  EXPECT_NE(out.find("  source      : v4l2\n"), std::string::npos);
  EXPECT_NE(out.find("  device/url  : /dev/video0\n"), std::string::npos);
  EXPECT_NE(
      out.find(
          "Prepared source adapter: V4L2SourceAdapter location=/dev/video0 compressed=yes raw=yes"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("Entering V2 pipeline mode. PipelineApp now runs capture/decode only"),
            std::string::npos);
  EXPECT_NE(out.find("Camera configured: 640x360 format=MJPG fps=30\n"), std::string::npos);
  EXPECT_NE(out.find("Capture started from /dev/video0\n"), std::string::npos);
}

TEST_F(TesmoraCameraE2E, FrameLimitEndsAfterExactlyThatManyPicturesAndDumpsThem) {
  const std::string dump = dir_.File("capture.mjpg");
  // This run ends by itself at the limit, so RunProcess() can wait for it and collect the complete
  // output and statistics. The 120 seconds only bound a hang.
  const auto r =
      RunProcess(Argv({"--frame-limit", "100", "--dump-mjpg", dump}), 120000, Camera().ChildEnv());
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;

  const auto stats = ReadStats(dir_.File("camera.stats"));
  // A missing key becomes an empty string and fails as an ordinary comparison; at() alone would
  // throw and hide the message.
  EXPECT_EQ(stats.count("dequeued") ? stats.at("dequeued") : "", "100")
      << "pictures taken from the camera";
  EXPECT_EQ(stats.count("unmapped") ? stats.at("unmapped") : "", "4")
      << "buffers released at the end";
  // The space after the number keeps #100 from matching #1000. Finding #100 but not #101 pins the
  // limit from both sides.
  EXPECT_NE(r.out.find("Pipeline received decoded frame #100 "), std::string::npos);
  EXPECT_EQ(r.out.find("Pipeline received decoded frame #101 "), std::string::npos);
  EXPECT_NE(r.out.find("Captured MJPG packet #90 size="), std::string::npos);

  const StreamInfo info = ProbeVideo(dump);
  EXPECT_EQ(info.codec, "mjpeg");
  EXPECT_EQ(info.width, 640);
  EXPECT_EQ(info.height, 360);
  EXPECT_EQ(info.frames, 100);
  const std::string bytes = ReadFile(dump);
  // The opening bytes are searched for anywhere in the source file, so the check doesn't depend on
  // which picture the dump starts with. Re-encoded pictures would not match byte for byte.
  EXPECT_NE(ReadFile(pictures_).find(bytes.substr(0, 4096)), std::string::npos)
      << "the dump holds the camera's pictures as captured";

  // The decode-only summary: captured and decoded counts, nothing encoded, no encoder stages.
  const size_t perf = r.out.find("[PERF] frames cap/dec/enc=");
  // Fatal, because substr() throws when its start is npos. Cutting out this single line keeps the
  // checks below from matching text elsewhere in the log.
  ASSERT_NE(perf, std::string::npos) << r.out;
  const std::string line = r.out.substr(perf, r.out.find('\n', perf) - perf);
  EXPECT_NE(line.find("/0 | decode=avg="), std::string::npos) << line;
  EXPECT_NE(line.find(" process=avg=N/A max=N/A encode=avg=N/A max=N/A header=avg=N/A max=N/A "
                      "rtsp_push=avg=N/A max=N/A e2e_submit=avg=N/A max=N/A"),
            std::string::npos)
      << line;
}

// USB cameras send a cut-short picture now and then: it is dropped and counted, capture goes on.
TEST_F(TesmoraCameraE2E, CutShortPictureIsDroppedAndCaptureGoesOn) {
  const std::string all = ReadFile(pictures_);
  // FF D9 is the JPEG end-of-image marker, so the first one closes the first picture. Adding 2
  // keeps the marker itself: found at offset 1000, it gives a picture of 1002 bytes.
  const size_t end = all.find("\xFF\xD9");
  ASSERT_NE(end, std::string::npos);
  const std::string picture = all.substr(0, end + 2);
  const std::string path = dir_.File("cut.mjpg");
  ASSERT_TRUE(
      testing_support::WriteFile(path, testing_support::MjpegWithCutShortPicture(picture, 5, 5)));

  // Built directly instead of through Camera(), because it has to serve the damaged file and no
  // statistics are read here.
  FakeCameraSettings camera("/dev/video0", path);
  // The limit counts pictures taken from the camera, including the dropped one: 11 captured minus
  // 1 dropped leaves 10 decoded, hence #10 below and no #11.
  const auto r =
      RunProcess(Argv({"--frame-limit", "11", "--streams", "main"}), 120000, camera.ChildEnv());
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(
      r.err.find(
          "MJPEG decoder returned an invalid frame errinfo=1 discard=0, picture dropped (1 so far)"),
      std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("Pipeline received decoded frame #10 "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Pipeline received decoded frame #11 "), std::string::npos);
}

// SIGTERM while the camera stalls: the run stops as at the end of its input, with status 0, and
// the MJPEG dump holds whole pictures only.
TEST_F(TesmoraCameraE2E, SigtermWhileTheCameraStallsStopsCleanly) {
  const std::string dump = dir_.File("capture.mjpg");
  ASSERT_TRUE(StartTesmora(CameraArgs({"--streams", "main", "--dump-mjpg", dump}),
                           Camera().Set("STALL_AFTER", 20).ChildEnv()));
  // Packet #5 comes well before the stall after 20 pictures, so this wait can't itself be held up
  // by the stall.
  ASSERT_TRUE(
      WaitFor(30000, [&] { return Out().find("Captured MJPG packet #5 ") != std::string::npos; }));
  process_.Kill(SIGTERM);
  // A capture loop that waited for the next picture without noticing the stop request would run
  // past these 10 seconds.
  EXPECT_EQ(process_.Wait(10000), 0) << Err();
  const std::string bytes = ReadFile(dump);
  // Guards the subtraction below: with fewer than two bytes, size() - 2 wraps round to a huge
  // offset and substr() throws.
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(bytes.size() - 2), "\xFF\xD9") << "the dump ends with a whole picture";
  const auto stats = ReadStats(dir_.File("camera.stats"));
  EXPECT_EQ(stats.count("unmapped") ? stats.at("unmapped") : "", "4")
      << "buffers released at the end";
}

TEST_F(TesmoraCameraE2E, CameraThatCannotBeUsedFailsFastWithStatusOne) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string message;
  };
  // The parent folder doesn't exist either, so opening the path fails with "No such file or
  // directory" whatever devices the machine has.
  const std::string missing = dir_.File("no-such-dir") + "/video0";
  // The first case needs no fake camera, as the open itself must fail. The other two keep the
  // default device and let the fake misreport one property each.
  const std::vector<Case> cases = {
      {"no camera",
       {"--device", missing},
       {},
       "Failed to open camera " + missing + ": No such file or directory\n"},
      {"not a capture device",
       {},
       Camera().Set("NOT_CAPTURE", 1).ChildEnv(),
       "Device does not support capture + streaming\n"},
      {"single buffer",
       {},
       Camera().Set("MAX_BUFFERS", 1).ChildEnv(),
       "Camera returned too few buffers: 1\n"},
  };
  for (const Case& c : cases) {
    const auto r = RunProcess(Argv(c.args), 30000, c.env);
    EXPECT_FALSE(r.timed_out) << c.name;
    EXPECT_EQ(r.exit_code, 1) << c.name << "\n" << r.out << r.err;
    // The messages must run from the specific cause to the general failure. The presence checks
    // are needed beside the order checks: npos is the largest value, so a missing later message
    // would still count as coming after the earlier one.
    const size_t cause = r.err.find(c.message);
    const size_t camera = r.err.find("Failed to initialize V4L2 camera\n");
    const size_t failure = r.err.find("tesmora exited with failure");
    EXPECT_NE(cause, std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(camera, std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(failure, std::string::npos) << c.name;
    EXPECT_LT(cause, camera) << c.name;
    EXPECT_LT(camera, failure) << c.name;
  }
}

}  // namespace
