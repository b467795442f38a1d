// BranchOutput end to end: real pictures in memfd buffers go through the 2D-engine stand-in,
// the OSD, the overlay, the MPP encoder stand-in and the RTSP stand-in, and an ffmpeg client
// reads the published stream back. Plus the failure table, the software fallback, Stop and the
// performance line.

#include "output/branch_output.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/logger.h"
#include "platform/mediakit/mk_test_control.h"
#include "platform/mpp/mpp_test_control.h"
#include "platform/rga/rga_test_control.h"
#include "tests/support/detections.h"
#include "tests/support/pictures.h"
#include "tests/support/process.h"
#include "tests/support/rtsp_test_util.h"

namespace velkor {
namespace {

using brannik::DecodedFrame;
using testing_support::Layout;
using testing_support::PlanarPicture;
// A decoded picture as the decoder hands it over: a memfd buffer with 16-aligned strides.
using SourceFrame = testing_support::DecodedPicture;

constexpr int kSrcW = 640;
constexpr int kSrcH = 360;
constexpr uint64_t kFrameMs = 33;
// Colour 0x303030 is luma 57 in the picture; the client converts to full-range grey, where it
// reads back as (57 - 16) * 255 / 219 = 48 (and black as 0, white text as 255).
constexpr int kDarkLuma = 57;
constexpr int kDarkGrey = 48;

// A flat dark picture (luma kDarkLuma): text, bars and boxes stand out clearly after encoding.
const PlanarPicture& DarkPicture(bool is422 = false) {
  // Both pictures are made once and shared by all tests. If making one fails, its luma plane stays
  // empty and the next call tries again; SetUp stops the test in that case.
  static PlanarPicture p420, p422;
  PlanarPicture& p = is422 ? p422 : p420;
  if (p.y.empty()) {
    std::string error;
    EXPECT_TRUE(testing_support::MakePicture("color=c=0x303030", kSrcW, kSrcH, is422, &p, &error))
        << error;
    // The grey levels the tests expect rest on this luma, so it is checked where the picture is
    // made. The -1 keeps an empty picture from being indexed.
    EXPECT_EQ(p.y.empty() ? -1 : p.y[0], kDarkLuma);
  }
  return p;
}

AppConfigV2 TestConfig() {
  AppConfigV2 config;
  // A client must ask the branch for its address, because the port is not known from the config.
  config.rtsp_port = 0;  // any free port
  config.fps = 30;
  config.bitrate = 1000000;
  config.perf_interval_ms = 0;
  return config;
}

StreamProfile Profile(int32_t role, const std::string& stream, int w, int h, bool osd, bool det,
                      ResizeMode mode) {
  StreamProfile p;
  p.role = role;
  p.app = "live";
  p.stream_name = stream;
  p.width = w;
  p.height = h;
  p.show_osd = osd;
  p.draw_detections = det;
  p.resize_mode = mode;
  return p;
}

// Pixels lie row by row, one byte each, and at() does not check its arguments. Regions are half
// open: x1 and y1 are the first column and row outside. Mean needs a region that is not empty,
// since it divides by its area.
struct Gray {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
  int at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  int CountAbove(int x0, int x1, int y0, int y1, int level) const {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) n += at(x, y) > level;
    return n;
  }
  double Mean(int x0, int x1, int y0, int y1) const {
    double sum = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) sum += at(x, y);
    return sum / ((x1 - x0) * (y1 - y0));
  }
};

// True when `text` contains `pattern`, where each '#' in the pattern stands for one or more
// decimal digits and every other character for itself.
bool ContainsWithNumbers(const std::string& text, const std::string& pattern) {
  // Each position in the text is tried as the start of a match, so the pattern may sit anywhere in
  // a longer log.
  for (size_t start = 0; start < text.size(); ++start) {
    size_t t = start;
    size_t p = 0;
    for (; p < pattern.size(); ++p) {
      if (pattern[p] == '#') {
        // A '#' takes all the digits it finds, so a digit directly after it in a pattern could not
        // match. "fps=#.#" matches "fps=29.9", since the dot ends the first run of digits. No
        // digit at all ends this attempt.
        const size_t digits_start = t;
        while (t < text.size() && std::isdigit(static_cast<unsigned char>(text[t]))) ++t;
        if (t == digits_start) break;
      } else if (t < text.size() && text[t] == pattern[p]) {
        ++t;
      } else {
        break;
      }
    }
    if (p == pattern.size()) return true;
  }
  return false;
}

bool ReadPgm(const std::string& path, Gray* out) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int max_value = 0;
  // "P5" marks a binary grey picture; its header is the mark, width, height and largest value,
  // separated by white space.
  if (!(in >> magic >> out->width >> out->height >> max_value) || magic != "P5") return false;
  // Exactly one white-space byte stands between header and pixels. Skipping more with >> could
  // swallow pixels whose value happens to be that of a blank.
  in.get();
  out->pixels.resize(static_cast<size_t>(out->width) * out->height);
  in.read(reinterpret_cast<char*>(out->pixels.data()), out->pixels.size());
  // A file shorter than its header promises puts the stream into a failed state, so a half-written
  // picture is reported as false.
  return static_cast<bool>(in);
}

// Feeds `source` into `branch` at 30 pictures per second while an ffmpeg client reads
// `count` pictures of the branch's stream as grey PGM files; returns them in order.
std::vector<Gray> FeedAndRead(BranchOutput* branch, const SourceFrame& source,
                              const DetectionFrame* detections, int count, uint64_t* pts) {
  std::vector<Gray> frames;
  EXPECT_TRUE(branch->ProcessFrame(source.At(*pts), detections));
  *pts += kFrameMs;
  const std::string url = branch->RtspUrl();
  const std::string prefix = "rtsp://<board-ip>:";
  EXPECT_EQ(url.compare(0, prefix.size(), prefix), 0) << url;
  const std::string client_url = "rtsp://127.0.0.1:" + url.substr(prefix.size());
  testing_support::TempDir dir;
  testing_support::ChildProcess client;
  testing_support::ChildOptions options;
  options.capture_stderr = true;
  EXPECT_TRUE(client.Start(
      {"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", client_url, "-frames:v",
       std::to_string(count), "-vf", "format=gray", dir.File("f%02d.pgm")},
      options));
  const int64_t deadline = MonotonicMs() + 20000;
  while (client.running() && MonotonicMs() < deadline) {
    EXPECT_TRUE(branch->ProcessFrame(source.At(*pts), detections));
    *pts += kFrameMs;
    client.Wait(30);
  }
  EXPECT_FALSE(client.running()) << "the client read no pictures in time: " << client.output();
  EXPECT_EQ(client.exit_code(), 0) << client.output();
  for (int i = 1; i <= count; ++i) {
    char name[32];
    std::snprintf(name, sizeof(name), "/f%02d.pgm", i);
    Gray g;
    if (!ReadPgm(dir.path() + name, &g)) break;
    frames.push_back(std::move(g));
  }
  EXPECT_EQ(static_cast<int>(frames.size()), count);
  return frames;
}

class BranchOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(DarkPicture().y.empty());
    mk_test_reset();
    mpp_test_reset();
    RgaTestReset();
  }
  // Verbose mode is switched off here and not in the tests that switch it on, since an ASSERT may
  // leave those early.
  void TearDown() override {
    RgaTestReset();
    Logger::Instance().SetVerbose(false);
  }
};

// ---------------------------------------------------------------------------------------------
// Each role's profile, read back by a real client

struct RoleCase {
  const char* name;
  int32_t role;
  int width, height;
  bool osd, detections;
  bool give_detections;  // a detection result comes with each frame
  ResizeMode mode;
  int content_top, content_bottom;  // rows holding the picture (the rest is black)
  int osd_right;                    // right edge of the OSD text box, 0 for none
};

class BranchOutputRoles : public BranchOutputTest,
                          public ::testing::WithParamInterface<RoleCase> {};

TEST_P(BranchOutputRoles, PublishesTheProfileSizeWithClockBarsAndBoxes) {
  const RoleCase& c = GetParam();
  BranchOutput branch(
      Profile(c.role, std::string("cam_") + c.name, c.width, c.height, c.osd, c.detections, c.mode),
      TestConfig());
  SourceFrame source(DarkPicture(), Layout::kNv12);
  DetectionFrame detections;
  detections.frame_width = kSrcW;
  detections.frame_height = kSrcH;
  detections.boxes.push_back(testing_support::DetectionAt(200, 100, 200, 150, "person"));
  uint64_t pts = 1000;
  const std::vector<Gray> frames =
      FeedAndRead(&branch, source, c.give_detections ? &detections : nullptr, 3, &pts);
  ASSERT_FALSE(frames.empty());
  const Gray& f = frames.front();
  EXPECT_EQ(f.width, c.width);
  EXPECT_EQ(f.height, c.height);

  // Bars black, picture dark grey.
  if (c.content_top > 0) {
    EXPECT_LT(f.Mean(0, c.width, 0, c.content_top - 2), 24) << "top bar not black";
    EXPECT_LT(f.Mean(0, c.width, c.content_bottom + 2, c.height), 24) << "bottom bar not black";
  }
  EXPECT_NEAR(
      f.Mean(c.width / 2 - 40, c.width / 2 + 40, c.content_bottom - 30, c.content_bottom - 10),
      kDarkGrey, 6)
      << "picture content missing";

  // The clock: white glyph pixels in the text rows of the box at (24, 24), none beyond it.
  const int glyphs = f.CountAbove(24, c.width / 2, 30, 37, 150);
  if (c.osd_right > 0) {
    EXPECT_GT(glyphs, 80) << "no clock text in the first picture read";
    EXPECT_GT(f.CountAbove(c.osd_right - 40, c.osd_right - 6, 30, 37, 150), 10)
        << "the text is shorter than expected";
    EXPECT_EQ(f.CountAbove(c.osd_right + 4, c.osd_right + 40, 24, 44, 150), 0)
        << "text beyond the expected box";
  } else {
    EXPECT_EQ(glyphs, 0) << "text on a branch without OSD";
  }

  if (c.give_detections) {
    // Box (200,100) 200x150 letterboxed 0.75 into 480x360 at y 44: (150,119)-(300,231), red
    // (luma 82) outline two pixels thick; label "person" 28 rows above (at y 91).
    EXPECT_GT(f.Mean(160, 290, 119, 121), f.Mean(160, 290, 140, 200) + 12) << "no top edge";
    EXPECT_GT(f.Mean(150, 152, 130, 220), f.Mean(170, 280, 130, 220) + 12) << "no left edge";
    EXPECT_GT(f.CountAbove(150, 150 + 48, 97, 104, 150), 20) << "no label";
    EXPECT_EQ(branch.label_cache_size(), 1u);
  } else if (c.detections) {
    EXPECT_NEAR(f.Mean(160, 290, 119, 121), f.Mean(160, 290, 140, 200), 4) << "box drawn";
    EXPECT_EQ(branch.label_cache_size(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BranchOutputRoles,
    ::testing::Values(
        // 640x360 letterboxed into 320x240: picture rows 30..209.
        RoleCase{"main", kMain, 320, 240, true, false, false, ResizeMode::kLetterbox, 30, 210, 150},
        RoleCase{"sub", kSub, 320, 240, false, false, false, ResizeMode::kCenterCrop, 0, 240, 0},
        // 640x360 letterboxed into 480x360: rows 44..313; clock + " FPS 30.0" is 180 wide.
        RoleCase{"ai", kAi, 480, 360, true, true, true, ResizeMode::kLetterbox, 44, 314, 204},
        // Without a detection result the ai branch shows the clock alone and no boxes.
        RoleCase{"ai_without_detections", kAi, 480, 360, true, true, false, ResizeMode::kLetterbox,
                 44, 314, 150}),
    [](const ::testing::TestParamInfo<RoleCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Software fallback

TEST_F(BranchOutputTest, EngineFailureSwitchesToSoftwareOnceAndRepublishesAtDecodedSize) {
  BranchOutput branch(Profile(kMain, "cam_fallback", 320, 240, true, false, ResizeMode::kLetterbox),
                      TestConfig());
  SourceFrame source(DarkPicture(), Layout::kNv21);
  RgaTestFailNextOperations(IM_STATUS_FAILED, 1);
  ::testing::internal::CaptureStderr();
  uint64_t pts = 0;
  EXPECT_TRUE(branch.ProcessFrame(source.At(pts), nullptr)) << "the failing picture was lost";
  pts += kFrameMs;
  EXPECT_TRUE(branch.software_fallback());
  EXPECT_EQ(branch.output_width(), kSrcW);
  EXPECT_EQ(branch.output_height(), kSrcH);
  const std::vector<Gray> frames = FeedAndRead(&branch, source, nullptr, 2, &pts);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].width, kSrcW) << "not republished at the decoded size";
  EXPECT_EQ(frames[0].height, kSrcH);
  EXPECT_NEAR(frames[0].Mean(200, 400, 150, 250), kDarkGrey, 6);
  const std::string line =
      "[V2][main] fallback to software copy/conversion. Resize/overlay dependent on RGA are "
      "disabled; output switches to 640x360.\n";
  const size_t first = log.find(line);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "fallback logged twice";
  EXPECT_NE(log.find("RGA resize/copy failed: "), std::string::npos) << log;
}

// The switch is one-way even when reopening at the decoded size fails: the next picture reopens
// there and is copied. The switch is logged only by a reopening that succeeded.
TEST_F(BranchOutputTest, SoftwareSwitchStaysSetWhenReopeningFails) {
  BranchOutput branch(Profile(kMain, "cam_switch", 320, 240, true, false, ResizeMode::kLetterbox),
                      TestConfig());
  SourceFrame source(DarkPicture(), Layout::kNv12);
  RgaTestFailNextOperations(IM_STATUS_FAILED, 1);
  mpp_test_fail_call_after("mpp_create", MPP_NOK, 1, 1);  // the reopening at the decoded size
  ::testing::internal::CaptureStderr();
  // The first mpp_create opens the encoder at 320x240. The engine then fails, and the second call,
  // for 640x360, fails too, so this picture is lost.
  EXPECT_FALSE(branch.ProcessFrame(source.At(0), nullptr));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(branch.software_fallback()) << "the switch must stay set when reopening fails";
  EXPECT_NE(log.find("[V2][main] init encoder failed\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("fallback to software copy/conversion"), std::string::npos) << log;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(branch.ProcessFrame(source.At(33), nullptr));
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(branch.output_width(), kSrcW);
  EXPECT_EQ(log, "");
  // Three calls in all: the opening at the profile size, the failed reopening and the one for this
  // picture.
  EXPECT_EQ(mpp_test_call_count("mpp_create"), 3) << "reopened more than once";

  // Stop forgets the switch: the next picture goes through the engine at the profile's size.
  branch.Stop();
  EXPECT_FALSE(branch.software_fallback());
  // The planted engine failure is used up, so a fresh opening at width 320 shows that Stop cleared
  // the software switch as well as the size.
  EXPECT_TRUE(branch.ProcessFrame(source.At(66), nullptr));
  EXPECT_EQ(branch.output_width(), 320);
}

TEST_F(BranchOutputTest, SoftwareFallbackFollowsDecodedSizeChanges) {
  BranchOutput branch(Profile(kSub, "cam_resize", 320, 240, false, false, ResizeMode::kCenterCrop),
                      TestConfig());
  SourceFrame big(DarkPicture(true), Layout::kNv16);
  std::string error;
  PlanarPicture small_picture;
  ASSERT_TRUE(testing_support::MakePicture("testsrc2", 320, 180, false, &small_picture, &error));
  SourceFrame small(small_picture, Layout::kNv12);
  RgaTestFailNextOperations(IM_STATUS_FAILED, 1);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(branch.ProcessFrame(big.At(0), nullptr));
  EXPECT_EQ(branch.output_width(), kSrcW);
  EXPECT_TRUE(branch.ProcessFrame(small.At(33), nullptr));
  EXPECT_EQ(branch.output_width(), 320);
  EXPECT_EQ(branch.output_height(), 180);
  EXPECT_TRUE(branch.header_sent());
  ::testing::internal::GetCapturedStderr();
}

// ---------------------------------------------------------------------------------------------
// Failure table and lifecycle

TEST_F(BranchOutputTest, FramesWithoutSizeAreRefusedSilently) {
  BranchOutput branch(Profile(kMain, "cam_zero", 320, 240, true, false, ResizeMode::kLetterbox),
                      TestConfig());
  SourceFrame source(DarkPicture(), Layout::kNv12);
  DecodedFrame zero = source.At(0);
  // The buffer behind the frame stays good; the width of 0 alone must cause the refusal, and
  // before anything is opened, as ready() shows.
  zero.width = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(branch.ProcessFrame(zero, nullptr));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(branch.ready());
}

TEST_F(BranchOutputTest, FailedInitialisationIsLoggedAndRetriedOnTheNextFrame) {
  BranchOutput branch(Profile(kAi, "cam_init", 320, 240, true, true, ResizeMode::kLetterbox),
                      TestConfig());
  SourceFrame source(DarkPicture(), Layout::kNv12);

  mk_test_fail_next_server_start();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(branch.ProcessFrame(source.At(0), nullptr));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[V2][ai] init RTSP server failed\n"), std::string::npos) << log;
  EXPECT_FALSE(branch.ready());
  // The flag reports to the caller and does not block the branch: the two frames below are still
  // tried, and the last one opens it.
  EXPECT_TRUE(branch.failed_for_good()) << "the first opening failed: the settings cannot work";

  mpp_test_fail_call("mpp_create", MPP_NOK, 1);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(branch.ProcessFrame(source.At(33), nullptr));
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[V2][ai] init encoder failed\n"), std::string::npos) << log;

  EXPECT_TRUE(branch.ProcessFrame(source.At(66), nullptr));
  EXPECT_TRUE(branch.ready());
  // One media after two failed openings and a good one: the failed attempts left none behind.
  EXPECT_EQ(mk_test_media_count(), 1);
}

TEST_F(BranchOutputTest, EncodeFailureDropsOnlyThatFrame) {
  BranchOutput branch(Profile(kMain, "cam_encode", 320, 240, true, false, ResizeMode::kLetterbox),
                      TestConfig());
  SourceFrame source(DarkPicture(), Layout::kNv12);
  ASSERT_TRUE(branch.ProcessFrame(source.At(0), nullptr));
  const uint64_t pushes = mk_test_call_count("mk_media_input_h264");
  mpp_test_fail_call("encode_put_frame", MPP_NOK, 1);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(branch.ProcessFrame(source.At(33), nullptr));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[V2] [main] encode failed"), std::string::npos) << log;
  EXPECT_EQ(mk_test_call_count("mk_media_input_h264"), pushes) << "a failed frame was pushed";
  EXPECT_TRUE(branch.ProcessFrame(source.At(66), nullptr));
  EXPECT_EQ(mk_test_call_count("mk_media_input_h264"), pushes + 1);
}

// A picture the media refuses is dropped and retried with the next one; the line is thinned to
// the first five, then every hundredth.
TEST_F(BranchOutputTest, RefusedPushesDropTheirFrameWithAThinnedLine) {
  BranchOutput branch(Profile(kMain, "cam_push", 320, 240, true, false, ResizeMode::kLetterbox),
                      TestConfig());
  SourceFrame source(DarkPicture(), Layout::kNv12);
  ASSERT_TRUE(branch.ProcessFrame(source.At(0), nullptr));
  mk_test_fail_input_h264(100);
  ::testing::internal::CaptureStderr();
  for (int i = 1; i <= 100; ++i) EXPECT_FALSE(branch.ProcessFrame(source.At(33u * i), nullptr));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing_support::CountOccurrences(log, "[V2][main] push rtsp failed ("), 6u) << log;
  EXPECT_NE(log.find("push rtsp failed (100 so far)"), std::string::npos);
  EXPECT_TRUE(branch.ProcessFrame(source.At(33u * 101), nullptr));
  EXPECT_FALSE(branch.failed_for_good());
}

// The detections are drawn into the encoder's picture through its CPU address; without it the
// frame fails with its own line and the next frame is drawn again.
TEST_F(BranchOutputTest, OverlayFailureDropsOnlyThatFrame) {
  BranchOutput branch(Profile(kAi, "cam_overlay", 320, 240, true, true, ResizeMode::kLetterbox),
                      TestConfig());
  SourceFrame source(DarkPicture(), Layout::kNv12);
  DetectionFrame detections;
  detections.frame_width = 320;
  detections.frame_height = 240;
  ASSERT_TRUE(branch.ProcessFrame(source.At(0), &detections));
  // The picture's address is asked once for the scale and blend, then once for the overlay.
  mpp_test_fail_call_after("mpp_buffer_get_ptr", MPP_NOK, 1, 1);
  ::testing::internal::CaptureStderr();
  const uint64_t pushes = mk_test_call_count("mk_media_input_h264");
  EXPECT_FALSE(branch.ProcessFrame(source.At(33), &detections));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[V2][ai] draw AI overlay failed\n"), std::string::npos) << log;
  EXPECT_EQ(mk_test_call_count("mk_media_input_h264"), pushes) << "the failed frame was pushed";
  EXPECT_TRUE(branch.ProcessFrame(source.At(66), &detections));
}

TEST_F(BranchOutputTest, MissingHeaderIsNotAskedForAgain) {
  BranchOutput branch(Profile(kSub, "cam_header", 320, 240, false, false, ResizeMode::kCenterCrop),
                      TestConfig());
  SourceFrame source(DarkPicture(), Layout::kNv12);
  mpp_test_fail_call("control:0x32000d", MPP_NOK, 1);  // the encoder's header request
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(branch.ProcessFrame(source.At(0), nullptr)) << "the picture needs no header";
  EXPECT_TRUE(branch.ProcessFrame(source.At(33), nullptr));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(mpp_test_call_count("control:0x32000d"), 1) << "header asked for on every frame";
  EXPECT_EQ(mk_test_call_count("mk_media_input_h264"), 2u) << "only the two pictures";
  EXPECT_TRUE(branch.header_sent());
}

TEST_F(BranchOutputTest, StopReturnsToIdleAndTheNextFrameRepublishesWithHeader) {
  // The "RTSP ready" line searched for below is written to stdout and needs verbose logging.
  Logger::Instance().SetVerbose(true);
  BranchOutput branch(Profile(kMain, "cam_stop", 320, 240, true, false, ResizeMode::kLetterbox),
                      TestConfig());
  SourceFrame source(DarkPicture(), Layout::kNv12);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(branch.ProcessFrame(source.At(0), nullptr));
  EXPECT_EQ(mk_test_call_count("mk_media_input_h264"), 2u) << "header and picture";
  ASSERT_TRUE(branch.ProcessFrame(source.At(33), nullptr));
  EXPECT_EQ(mk_test_call_count("mk_media_input_h264"), 3u) << "header sent twice";
  branch.Stop();
  EXPECT_FALSE(branch.ready());
  EXPECT_FALSE(branch.transform().valid);
  EXPECT_EQ(branch.output_width(), 0);
  EXPECT_EQ(mk_test_media_count(), 0);
  EXPECT_EQ(mk_test_server_port(), 0) << "the last media stopped but the server runs on";
  ASSERT_TRUE(branch.ProcessFrame(source.At(66), nullptr));
  // Three pushes before Stop plus two after it: the restarted branch sends its header again along
  // with the picture, so new clients can decode.
  EXPECT_EQ(mk_test_call_count("mk_media_input_h264"), 5u) << "no header after the restart";
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string ready = "[V2][main] RTSP ready at rtsp://<board-ip>:";
  const size_t first = out.find(ready);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find(ready, first + 1), std::string::npos) << "not re-initialised after Stop";
  EXPECT_NE(out.find(" output=320x240\n"), std::string::npos) << out;
}

TEST_F(BranchOutputTest, PerformanceLineFollowsTheIntervalAndFeedsTheAiRate) {
  Logger::Instance().SetVerbose(true);
  AppConfigV2 config = TestConfig();
  // With an interval of 1 ms and a pause of 2 ms between the frames, the second frame is certain
  // to find the interval over.
  config.perf_interval_ms = 1;
  BranchOutput branch(Profile(kMain, "cam_perf", 320, 240, true, false, ResizeMode::kLetterbox),
                      config);
  SourceFrame source(DarkPicture(), Layout::kNv12);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(branch.ProcessFrame(source.At(0), nullptr));  // starts the window only
  const std::string after_first = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(after_first.find("V2-PERF"), std::string::npos) << after_first;
  EXPECT_EQ(branch.measured_fps(), 0.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(branch.ProcessFrame(source.At(33), nullptr));
  const std::string out = ::testing::internal::GetCapturedStdout();
  // frames=2 counts the first picture too, although that one only opened the window and printed
  // nothing. The '#' signs stand for times and a rate that differ from run to run.
  EXPECT_TRUE(ContainsWithNumbers(
      out,
      "[V2-PERF] [main] frames=2 process=avg=#us max=#us encode=avg=#us max=#us "
      "push=avg=#us max=#us e2e=avg=#us max=#us fps=#.# queue=0 drop=0 fallback=off "
      "output=320x240"))
      << out;
  EXPECT_GT(branch.measured_fps(), 0.0);
  EXPECT_GT(branch.last_encode_us(), 0u);

  // Without an interval nothing is printed and the rate stays unmeasured.
  config.perf_interval_ms = 0;
  BranchOutput quiet(Profile(kSub, "cam_quiet", 320, 240, false, false, ResizeMode::kStretch),
                     config);
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(quiet.ProcessFrame(source.At(100 + 33 * i), nullptr));
  EXPECT_EQ(::testing::internal::GetCapturedStdout().find("V2-PERF"), std::string::npos);
  // The rate is worked out together with the performance line, so with the interval at 0 it keeps
  // its starting value of 0 however many frames pass.
  EXPECT_EQ(quiet.measured_fps(), 0.0);
}

}  // namespace
}  // namespace velkor
