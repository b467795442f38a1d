// Detection in the real tesmora: the demo detector (made at build time into model/) finds a blue
// rectangle in a grey clip, and the ai stream, read back by ffmpeg, shows the red outline of the
// first palette colour around it where the letterbox mapping puts it. The AI-input dump and a
// run without the ai stream are checked on the real program too.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "tests/e2e/tesmora_e2e_fixture.h"

namespace {

using testing_support::kTesmora;
using testing_support::ReadFile;
using testing_support::RunProcess;
using testing_support::TempDir;

const std::string kModelDir = TESMORA_MODEL_DIR;
const std::string kDemoModel = kModelDir + "/demo_detector_rk3588.rknn";

// The scene: a 640x360 grey picture with a blue 160x120 rectangle at (240, 120), at 10 fps. A
// result matches pictures within three frame times; at 10 fps that is 300 ms, which the NPU
// stand-in (running at a lower priority than the video, beside other tests) keeps within.
constexpr int kClipWidth = 640;
constexpr int kClipHeight = 360;
struct Rect {
  int left, top, right, bottom;  // inclusive pixel edges
};
constexpr Rect kObject{240, 120, 399, 239};

std::string MakeSceneClip(const TempDir& dir) {
  const std::string path = dir.File("scene.mp4");
  std::string error;
  EXPECT_TRUE(testing_support::Ffmpeg(
      {"-f", "lavfi", "-i", "color=c=0x707070:size=640x360:rate=10:duration=6", "-vf",
       "drawbox=x=240:y=120:w=160:h=120:color=0x0000FF:t=fill", "-c:v", "libx264", "-preset",
       "ultrafast", "-g", "10", "-pix_fmt", "yuv420p", path},
      &error))
      << error;
  return path;
}

// `count` pictures of an RTSP stream as packed RGB.
std::vector<std::vector<uint8_t>> ReadPictures(const std::string& url, int width, int height,
                                               int count) {
  std::vector<std::vector<uint8_t>> pictures;
  for (const std::string& picture : testing_support::ReadRtspPictures(
           url, "rgb24", static_cast<size_t>(width) * height * 3, count)) {
    pictures.emplace_back(picture.begin(), picture.end());
  }
  return pictures;
}

bool IsRed(const std::vector<uint8_t>& rgb, int width, int x, int y) {
  const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
  return p[0] > 150 && p[1] < 90 && p[2] < 90;
}

// The bounding box of the red pixels of a picture; false when it has fewer than `min_count`.
bool RedBounds(const std::vector<uint8_t>& rgb, int width, int height, int min_count,
               Rect* bounds) {
  int count = 0;
  Rect b{width, height, -1, -1};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (!IsRed(rgb, width, x, y)) continue;
      ++count;
      b = {std::min(b.left, x), std::min(b.top, y), std::max(b.right, x), std::max(b.bottom, y)};
    }
  }
  *bounds = b;
  return count >= min_count;
}

class TesmoraAiE2E : public testing_support::TesmoraTest {
 protected:
  void SetUp() override {
    struct stat info {};
    ASSERT_EQ(stat(kDemoModel.c_str(), &info), 0) << kDemoModel << " is made by the build";
    TesmoraTest::SetUp();
  }
};

struct AiSizeCase {
  const char* name;
  int width, height;
  std::string model = kDemoModel;
};

class TesmoraAiOverlay : public TesmoraAiE2E, public ::testing::WithParamInterface<AiSizeCase> {};

TEST_P(TesmoraAiOverlay, BoxOutlineSurroundsTheObjectOnTheAiStreamOnly) {
  const AiSizeCase& c = GetParam();
  const std::string clip = MakeSceneClip(dir_);
  ASSERT_TRUE(StartTesmora({"--localvideo", clip, "--fps", "10", "--camera-width", "640",
                            "--camera-height", "360", "--ai-width", std::to_string(c.width),
                            "--ai-height", std::to_string(c.height), "--model", c.model}));
  ASSERT_TRUE(WaitPublished("camera_ai", 30000)) << Out() << Err();

  // Where the letterbox mapping puts the object in the ai picture.
  const float scale = std::min(static_cast<float>(c.width) / kClipWidth,
                               static_cast<float>(c.height) / kClipHeight);
  const int dest_x = (c.width - static_cast<int>(kClipWidth * scale)) / 2;
  const int dest_y = (c.height - static_cast<int>(kClipHeight * scale)) / 2;
  const Rect expected{dest_x + static_cast<int>(kObject.left * scale),
                      dest_y + static_cast<int>(kObject.top * scale),
                      dest_x + static_cast<int>((kObject.right + 1) * scale),
                      dest_y + static_cast<int>((kObject.bottom + 1) * scale)};

  const auto pictures = ReadPictures(Url("camera_ai"), c.width, c.height, 50);
  ASSERT_FALSE(pictures.empty()) << "no picture from the ai stream";
  int with_box = 0;
  for (const auto& rgb : pictures) {
    Rect found{};
    // An outline 2 px thick around a 120x90 box or larger has several hundred red pixels.
    if (!RedBounds(rgb, c.width, c.height, 200, &found)) continue;
    ++with_box;
    // The detector's edges lie within about a grid cell of the object's; 6 px covers that at
    // these scales.
    EXPECT_NEAR(found.left, expected.left, 6) << c.name;
    EXPECT_NEAR(found.top, expected.top, 6) << c.name;
    EXPECT_NEAR(found.right, expected.right, 6) << c.name;
    EXPECT_NEAR(found.bottom, expected.bottom, 6) << c.name;
    // Inside the outline the object stays blue: the box is an outline, not a fill.
    const int cx = (expected.left + expected.right) / 2;
    const int cy = (expected.top + expected.bottom) / 2;
    EXPECT_FALSE(IsRed(rgb, c.width, cx, cy)) << c.name;
  }
  EXPECT_GT(with_box, 0) << "no picture of the ai stream shows the box\n" << Out();

  // The other streams never draw detections.
  for (const auto& [stream, width, height] :
       {std::make_tuple("camera", 1280, 720), std::make_tuple("camera_sub", 640, 480)}) {
    for (const auto& rgb : ReadPictures(Url(stream), width, height, 20)) {
      Rect found{};
      EXPECT_FALSE(RedBounds(rgb, width, height, 1, &found)) << stream << " shows a box";
    }
  }

  process_.Kill(SIGTERM);
  EXPECT_EQ(process_.Wait(30000), 0) << "a stop request ends the run cleanly";
  const std::string out = Out();
  EXPECT_NE(out.find("Prepared YOLOv8 model: " + c.model + " input=640x640 | inputs=1 outputs=9"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("boxes=1 first=tv@("), std::string::npos)
      << "the [AI] frame lines name the box:\n"
      << out;
}

INSTANTIATE_TEST_SUITE_P(
    AiSizes, TesmoraAiOverlay,
    ::testing::Values(AiSizeCase{"InputSize", 640, 360}, AiSizeCase{"LetterboxBands", 640, 480},
                      AiSizeCase{"Downscaled", 480, 360},
                      // The single-output file of `export format=onnx`.
                      AiSizeCase{"StandardExport", 640, 360, kModelDir + "/demo_detector.onnx"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TesmoraAiE2E, WithoutTheAiStreamNoModelIsLoadedAndNoWorkerRuns) {
  const std::string clip = MakeSceneClip(dir_);
  ASSERT_EQ(mkdir(dir_.File("model").c_str(), 0755), 0);
  ASSERT_EQ(RunProcess({"cp", kDemoModel, dir_.File("model/yolov8n_rk3588.rknn")}, 10000).exit_code,
            0);
  const auto r = RunTesmoraInScratchFolder(
      {"--detail-info", "--localvideo", clip, "--camera-width", "640", "--camera-height", "360",
       "--frame-limit", "20", "--streams", "main,sub"},
      90000);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(
      r.out.find(
          "AI stream disabled by --streams; skip loading RKNN model and async inference worker."),
      std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Prepared YOLOv8 model"), std::string::npos);
  EXPECT_EQ(r.out.find("[AI] frame #"), std::string::npos);
  EXPECT_EQ(r.out.find("[AI-MATCH"), std::string::npos);
}

// A model the engine cannot decode ends the run at start, with the reason; it never gets as far
// as a stream that shows nothing.
TEST_F(TesmoraAiE2E, AModelOfAnotherShapeIsRefusedAtStartWithTheReason) {
  const std::string clip = MakeSceneClip(dir_);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"classifier.onnx", "Unsupported YOLOv8 output count: 1"},
      {"other_classes.onnx", "Unsupported YOLOv8 class tensor: output 1 dims [1,20,80,80]"},
  };
  for (const auto& [file, reason] : cases) {
    const auto r =
        RunProcess(TesmoraArgv({"--localvideo", clip, "--camera-width", "640", "--camera-height",
                                "360", "--frame-limit", "20", "--model",
                                std::string(TESMORA_RANDOM_MODEL_DIR) + "/" + file}),
                   90000);
    EXPECT_EQ(r.exit_code, 1) << file << "\n" << r.out << r.err;
    EXPECT_NE(
        r.err.find("Failed to load model: Model is not a YOLOv8 detector of the 80 COCO classes"),
        std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
  }
}

// Without a model the run goes on, the ai stream without boxes, and the user is told so even
// without --detail-info.
TEST_F(TesmoraAiE2E, WithoutAnyModelAWarningSaysSoAndTheAiStreamRunsWithoutBoxes) {
  const std::string clip = MakeSceneClip(dir_);
  const auto r =
      RunTesmoraInScratchFolder({"--localvideo", clip, "--camera-width", "640", "--camera-height",
                                 "360", "--frame-limit", "20", "--streams", "ai"},
                                90000);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::
      string
          warning =
              "No detection model: none given with --model and none of yolov8n_rk3588.rknn, yolov8s_rk3588.rknn, "
              "yolov8m_rk3588.rknn found in ./model or /var/lib/tesmora/model; the ai stream runs without detections. "
              "scripts/get-model fetches one.";
  EXPECT_EQ(testing_support::CountOccurrences(r.out, warning), 1u) << r.out;
  EXPECT_NE(r.out.find("[WARN]"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[AI] frame #"), std::string::npos) << r.out;
}

TEST_F(TesmoraAiE2E, AiInputDumpWritesEveryThirdModelInput) {
  const std::string clip = MakeSceneClip(dir_);
  const std::string dump_dir = dir_.File("dump");
  const auto r = RunProcess(
      TesmoraArgv({"--localvideo", clip, "--fps", "10", "--camera-width", "640", "--camera-height",
                   "360", "--frame-limit", "60", "--streams", "ai", "--model", kDemoModel,
                   "--dump-ai-input-dir", dump_dir, "--dump-ai-input-every", "3"}),
      90000);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::vector<std::string> files = testing_support::ListDir(dump_dir);
  ASSERT_FALSE(files.empty()) << "no dump written\n" << r.out;
  // Inferences are counted 1, 2, 3, ...: the dump takes the 3rd, 6th, 9th, ...
  EXPECT_LE(files.size(), 20u);
  for (const std::string& file : files) {
    unsigned long long counter = 0, pts = 0;
    int width = 0, height = 0;
    ASSERT_EQ(std::sscanf(file.c_str(), "nandu_ai_input_%llu_pts_%llu_%dx%d.ppm", &counter, &pts,
                          &width, &height),
              4)
        << file;
    EXPECT_EQ(counter % 3, 0u) << file;
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 640);
    EXPECT_NE(r.out.find("[AI-DUMP] saved input rgb to " + dump_dir + "/" + file + " pts_ms=" +
                         std::to_string(pts) + " frame_index=" + std::to_string(counter)),
              std::string::npos)
        << file;

    const std::string bytes = ReadFile(dump_dir + "/" + file);
    ASSERT_EQ(bytes.size(), 1228815u) << file;
    EXPECT_EQ(bytes.rfind("P6\n640 640\n255\n", 0), 0u) << file;
    // The 640x360 picture sits between two bands of 140 rows; the blue object is at its centre.
    const auto pixel = [&](int x, int y) {
      return reinterpret_cast<const uint8_t*>(bytes.data()) + 15 + (y * 640 + x) * 3;
    };
    const uint8_t* object = pixel(320, 140 + 180);
    EXPECT_LT(object[0], 60) << file;
    EXPECT_GT(object[2], 180) << file;
    const uint8_t* background = pixel(100, 140 + 20);
    EXPECT_NEAR(background[0], 0x70, 12) << file;
  }
}

}  // namespace
