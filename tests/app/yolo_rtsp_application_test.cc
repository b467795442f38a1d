#include "app/yolo_rtsp_application.h"

#include <gtest/gtest.h>

#include <string>

#include "common/logger.h"
#include "tests/support/process.h"

namespace velkor {
namespace {

AppConfigV2 ConfigWithFps(int fps) {
  AppConfigV2 config;
  config.fps = fps;
  return config;
}

DetectionFrame Result(uint64_t pts) {
  DetectionFrame result;
  result.pts_ms = pts;
  result.frame_width = 1920;
  return result;
}

struct TimingCase {
  int fps;
  uint64_t tolerance;
  uint64_t max_age;
};

class DetectionTiming : public ::testing::TestWithParam<TimingCase> {};

TEST_P(DetectionTiming, FollowsFrameRate) {
  YoloRtspApplication app(ConfigWithFps(GetParam().fps));
  EXPECT_EQ(app.DetectionMatchToleranceMs(), GetParam().tolerance);
  EXPECT_EQ(app.DetectionCacheMaxAgeMs(), GetParam().max_age);
}

INSTANTIATE_TEST_SUITE_P(Fps, DetectionTiming,
                         ::testing::Values(TimingCase{30, 99, 500}, TimingCase{25, 120, 500},
                                           TimingCase{10, 300, 1200}, TimingCase{0, 99, 500},
                                           TimingCase{-5, 99, 500}, TimingCase{1000, 3, 500},
                                           TimingCase{5000, 3, 500}));

// The default model is looked for folder by folder (./model, then the service's), and within a
// folder the smallest model first.
TEST(DefaultModel, FirstFolderThenSmallestModelWins) {
  testing_support::TempDir first;
  testing_support::TempDir second;
  EXPECT_EQ(FindDefaultModel({first.path(), second.path()}), "") << "no model anywhere";
  ASSERT_TRUE(testing_support::WriteFile(second.File("yolov8n_rk3588.rknn"), "n"));
  EXPECT_EQ(FindDefaultModel({first.path(), second.path()}), second.File("yolov8n_rk3588.rknn"))
      << "a model only in the later folder is found there";
  ASSERT_TRUE(testing_support::WriteFile(first.File("yolov8m_rk3588.rknn"), "m"));
  ASSERT_TRUE(testing_support::WriteFile(first.File("yolov8s_rk3588.rknn"), "s"));
  EXPECT_EQ(FindDefaultModel({first.path(), second.path()}), first.File("yolov8s_rk3588.rknn"))
      << "the first folder wins, and in it the smallest model";
}

TEST(DetectionCache, MatchesNearestWithinTolerance) {
  YoloRtspApplication app(ConfigWithFps(30));
  DetectionFrame out;
  EXPECT_FALSE(app.TryGetMatchedDetection(1000, &out)) << "empty cache";
  EXPECT_FALSE(app.TryGetMatchedDetection(1000, nullptr));

  app.CacheDetectionResult(Result(1000));
  ASSERT_TRUE(app.TryGetMatchedDetection(1040, &out));
  EXPECT_EQ(out.pts_ms, 1000u);
  EXPECT_FALSE(app.TryGetMatchedDetection(1100, &out)) << "100 ms is beyond the 99 ms tolerance";

  app.CacheDetectionResult(Result(1080));
  ASSERT_TRUE(app.TryGetMatchedDetection(1050, &out));
  EXPECT_EQ(out.pts_ms, 1080u) << "30 ms away beats 50 ms away";
  ASSERT_TRUE(app.TryGetMatchedDetection(1000, &out));
  EXPECT_EQ(out.pts_ms, 1000u) << "exact key";
  EXPECT_EQ(out.frame_width, 1920) << "a full copy of the result";
}

TEST(DetectionCache, EvictsRelativeToNewestResult) {
  YoloRtspApplication app(ConfigWithFps(30));
  app.CacheDetectionResult(Result(1400));
  app.CacheDetectionResult(Result(1600));
  app.CacheDetectionResult(Result(2000));
  DetectionFrame out;
  EXPECT_EQ(app.detection().CacheSize(), 2u);
  EXPECT_FALSE(app.TryGetMatchedDetection(1400, &out)) << "600 ms older than the newest: evicted";
  EXPECT_TRUE(app.TryGetMatchedDetection(1600, &out));

  // The input's time base restarted: everything far ahead of the new result goes.
  app.CacheDetectionResult(Result(50000));
  app.CacheDetectionResult(Result(50033));
  app.CacheDetectionResult(Result(100));
  EXPECT_EQ(app.detection().CacheSize(), 1u);
  EXPECT_TRUE(app.TryGetMatchedDetection(100, &out));
}

TEST(StreamProfiles, FollowConfiguration) {
  AppConfigV2 config;
  config.bitrate = 3000001;
  config.camera_width = 1920;
  config.camera_height = 1080;
  YoloRtspApplication app(config);
  const auto profiles = app.BuildStreamProfiles();
  ASSERT_EQ(profiles.size(), 3u);
  EXPECT_EQ(profiles[0].role, kMain);
  EXPECT_EQ(profiles[0].stream_name, "camera");
  EXPECT_EQ(profiles[0].width, 1280);
  EXPECT_EQ(profiles[0].height, 720);
  EXPECT_EQ(profiles[0].bitrate, 3000001);
  EXPECT_TRUE(profiles[0].show_osd);
  EXPECT_FALSE(profiles[0].draw_detections);
  EXPECT_EQ(profiles[0].resize_mode, ResizeMode::kLetterbox);

  EXPECT_EQ(profiles[1].role, kSub);
  EXPECT_EQ(profiles[1].stream_name, "camera_sub");
  EXPECT_EQ(profiles[1].width, 640);
  EXPECT_EQ(profiles[1].height, 480);
  EXPECT_EQ(profiles[1].bitrate, 1500000) << "half, integer division";
  EXPECT_FALSE(profiles[1].show_osd);
  EXPECT_EQ(profiles[1].resize_mode, ResizeMode::kCenterCrop);

  EXPECT_EQ(profiles[2].role, kAi);
  EXPECT_EQ(profiles[2].stream_name, "camera_ai");
  EXPECT_EQ(profiles[2].width, 1920) << "ai_width 0 follows the camera width";
  EXPECT_EQ(profiles[2].height, 1080);
  EXPECT_TRUE(profiles[2].show_osd);
  EXPECT_TRUE(profiles[2].draw_detections);
}

TEST(StreamProfiles, OnlyEnabledRolesInRoleOrder) {
  AppConfigV2 config;
  config.enable_main = false;
  config.enable_sub = true;
  config.enable_ai = true;
  config.ai_width = 800;
  config.ai_height = -1;
  YoloRtspApplication app(config);
  const auto profiles = app.BuildStreamProfiles();
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0].role, kSub);
  EXPECT_EQ(profiles[1].role, kAi);
  EXPECT_EQ(profiles[1].width, 800);
  EXPECT_EQ(profiles[1].height, 1080);
}

TEST(LegacyConfig, CopiesCameraAndOutputSettings) {
  AppConfigV2 config;
  config.device = "/dev/video7";
  config.camera_width = 640;
  config.camera_height = 480;
  config.fps = 15;
  config.rtsp_stream = "front";
  config.frame_limit = 9;
  config.dump_mjpg = true;
  config.dump_mjpg_path = "a.mjpg";
  YoloRtspApplication app(config);
  const brannik::AppConfig legacy = app.MakeLegacyConfig();
  EXPECT_EQ(legacy.device, "/dev/video7");
  EXPECT_EQ(legacy.width, 640);
  EXPECT_EQ(legacy.height, 480);
  EXPECT_EQ(legacy.fps, 15);
  EXPECT_EQ(legacy.rtsp_stream, "front");
  EXPECT_EQ(legacy.frame_limit, 9);
  EXPECT_TRUE(legacy.dump_mjpg);
  EXPECT_EQ(legacy.dump_mjpg_path, "a.mjpg");
  EXPECT_EQ(legacy.codec, 0);
  EXPECT_EQ(legacy.buffer_count, 4);
  EXPECT_FALSE(legacy.decode_only);
}

TEST(StartupSummary, ShowsDisabledRolesAndMaskedUrl) {
  AppConfigV2 config;
  config.source = kRtsp;
  config.rtsp_input_url = "rtsp://cam/live";
  config.rtsp_username = "admin";
  config.rtsp_password = "secret";
  config.enable_main = false;
  config.enable_sub = true;
  config.enable_ai = false;
  YoloRtspApplication app(config);
  Logger::Instance().SetVerbose(true);
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(app.PrintStartupSummary());
  const std::string out = ::testing::internal::GetCapturedStdout();
  Logger::Instance().SetVerbose(false);
  EXPECT_NE(out.find("[APP] Starting tesmora\n  source      : rtsp\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  device/url  : rtsp://admin:***@cam/live\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("secret"), std::string::npos) << "password leaked: " << out;
  EXPECT_NE(out.find("  streams     : sub\n"), std::string::npos);
  EXPECT_NE(out.find("  main stream : (disabled)\n"), std::string::npos);
  EXPECT_NE(out.find("  sub stream  : live/camera_sub\n"), std::string::npos);
  EXPECT_NE(out.find("  ai stream   : (disabled)\n"), std::string::npos);
  EXPECT_NE(out.find("  docs        : docs/project_layout.md, docs/class_interfaces.md, docs/thread_model.md\n"),
            std::string::npos);
}

}  // namespace
}  // namespace velkor
