// Yolov8Engine loading and Infer on the runtime stand-in with the models the
// build makes: every failure text through fault injection, the tensor summary, the timing rules,
// and the demo detector finding rectangles in a picture that came through the MPP stand-ins.
#include "ai/yolov8_engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "codec/mpp_decoder.h"
#include "codec/mpp_encoder.h"
#include "platform/rga/rga_test_control.h"
#include "platform/rknn/rknn_test_control.h"
#include "tests/support/model_files.h"
#include "tests/support/process.h"

namespace velkor {
namespace {

using testing_support::ModelPath;

// A 1280x720 NV12 picture with tight strides, held in memory (no descriptor).
struct CpuFrame {
  // The picture is drawn with strides equal to its size, so rows have no padding.
  explicit CpuFrame(const std::vector<testing_support::Rect>& rects, int width = 1280,
                    int height = 720)
      : pixels(testing_support::SceneNv12(width, height, width, height, rects)) {
    frame.width = width;
    frame.height = height;
    frame.hor_stride = width;
    frame.ver_stride = height;
    frame.format = 0;
    // Points into this object's own pixels, so a CpuFrame must outlive each Infer on its frame,
    // and a copied frame still reads the same bytes.
    frame.virt_addr = pixels.data();
    // A recognisable value: tests look for it in the result and in the name of a dump file.
    frame.pts_ms = 4242;
  }
  std::vector<uint8_t> pixels;
  brannik::DecodedFrame frame;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat st;
    // A fatal failure in SetUp keeps the test body from running, so missing models show up as this
    // one message rather than as many load errors.
    ASSERT_EQ(stat(ModelPath("demo_detector.onnx").c_str(), &st), 0)
        << "build the models target first";
    RknnTestReset();
    RgaTestReset();
    // A baseline instead of an assumed zero: the tests compare against the number of contexts that
    // were alive when they began.
    live_contexts_ = RknnTestGetStats().live_contexts;
  }
  void TearDown() override {
    RknnTestReset();
    RgaTestReset();
  }
  // Call it only while no engine in the test has a model loaded, since a loaded engine holds a
  // context. Contexts are compared with the baseline, RGA handles with zero.
  void ExpectNothingLeftBehind() {
    EXPECT_EQ(RknnTestGetStats().live_contexts, live_contexts_);
    EXPECT_EQ(RgaTestGetStats().live_handles, 0);
  }
  int live_contexts_ = 0;
};

TEST_F(EngineTest, LoadFailuresHaveTheirOwnTextsAndLeaveTheEngineUnloaded) {
  testing_support::TempDir tmp;
  const std::string empty = tmp.File("empty.rknn");
  const std::string garbage = tmp.File("garbage.rknn");
  testing_support::WriteBytes(empty, {});
  // Present and not empty, so it gets past the file checks and is turned down by rknn_init itself,
  // with -6.
  testing_support::WriteBytes(garbage, std::vector<uint8_t>(1000, 0xAB));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Model path is empty"},
      {tmp.File("missing.rknn"), "Model file does not exist yet: " + tmp.File("missing.rknn")},
      {empty, "Model file is empty: " + empty},
      {garbage, "rknn_init failed, ret=-6"},
  };
  // One engine goes through all the cases, so each failure also has to replace the text left by
  // the one before.
  Yolov8Engine engine;
  for (const auto& [path, text] : cases) {
    EXPECT_FALSE(engine.LoadModel(path)) << path;
    EXPECT_EQ(engine.last_error(), text);
    EXPECT_FALSE(engine.loaded());
    // The path of a refused model is not kept, even though the text may name it.
    EXPECT_EQ(engine.model_path(), "");
  }
  ExpectNothingLeftBehind();
}

// A model the decoder cannot read is refused when it is loaded, not at its first inference.
TEST_F(EngineTest, ModelsThatAreNotAnEightyClassYolov8DetectorAreRefusedAtLoad) {
  const std::string prefix =
      "Model is not a YOLOv8 detector of the 80 COCO classes (per stride a box distribution, 80 "
      "class scores and optionally their sum): ";
  // The first model fails on the number of outputs. The second gets further and fails on a class
  // tensor with 20 channels where 80 are required.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"classifier.onnx", "Unsupported YOLOv8 output count: 1"},
      {"other_classes.onnx", "Unsupported YOLOv8 class tensor: output 1 dims [1,20,80,80]"},
  };
  Yolov8Engine engine;
  // Starts from a working model, so the first refusal also shows that the old model is dropped
  // along with its description and context.
  ASSERT_TRUE(engine.LoadModel(ModelPath("demo_detector.onnx"))) << engine.last_error();
  for (const auto& [file, reason] : cases) {
    EXPECT_FALSE(engine.LoadModel(testing_support::RandomModelPath(file))) << file;
    EXPECT_EQ(engine.last_error(), prefix + reason);
    EXPECT_FALSE(engine.loaded());
    EXPECT_EQ(engine.model_info(), "");
    // The refusal comes after the runtime has opened the model, so this checks that the context
    // made for it is destroyed again.
    ExpectNothingLeftBehind();
  }
}

TEST_F(EngineTest, RuntimeFailuresWhileLoadingAreReportedWithTheirResults) {
  struct Case {
    RknnCall call;
    // Selects which rknn_query fails, so the queries before it succeed and loading gets as far as
    // the step under test. It is -1 for rknn_init, which has no query command.
    int query_cmd;
    int result;
    std::string text;
  };
  // The last case returns a positive 1: any result other than success has to count as a failure,
  // not just negative ones.
  const std::vector<Case> cases = {
      {RknnCall::kInit, -1, -3, "rknn_init failed, ret=-3"},
      {RknnCall::kQuery, RKNN_QUERY_IN_OUT_NUM, -7, "rknn_query io num failed, ret=-7"},
      {RknnCall::kQuery, RKNN_QUERY_INPUT_ATTR, -5,
       "rknn_query input attr failed, ret=-5, index=0"},
      {RknnCall::kQuery, RKNN_QUERY_OUTPUT_ATTR, 1,
       "rknn_query output attr failed, ret=1, index=0"},
  };
  Yolov8Engine engine;
  for (const Case& c : cases) {
    // The model itself is good and loads in other tests, so the injected result is the sole cause
    // of the failure.
    RknnTestFailNext(c.call, c.result, 1, c.query_cmd);
    EXPECT_FALSE(engine.LoadModel(ModelPath("demo_detector.onnx")));
    EXPECT_EQ(engine.last_error(), c.text);
    EXPECT_FALSE(engine.loaded());
    EXPECT_EQ(engine.model_info(), "");
    // In the query cases rknn_init has already succeeded, so the engine must destroy that context
    // on its way out.
    ExpectNothingLeftBehind();
  }
}

TEST_F(EngineTest, DescribesTheTensorsAndTellsQuantisedOutputs) {
  Yolov8Engine engine;
  ASSERT_TRUE(engine.LoadModel(ModelPath("demo_detector.onnx"))) << engine.last_error();
  EXPECT_EQ(engine.model_info(),
            "inputs=1 outputs=9 input_fmt=NHWC input_type=UINT8 input_dims=640x640x3");
  EXPECT_FALSE(engine.outputs_quantized());
  EXPECT_EQ(engine.model_path(), ModelPath("demo_detector.onnx"));
  EXPECT_EQ(engine.input_width(), 640);
  EXPECT_EQ(engine.input_height(), 640);

  // Loaded over the first model without an unload. The context count below must be one above the
  // baseline, not two.
  ASSERT_TRUE(engine.LoadModel(ModelPath("demo_detector_rk3588.rknn"))) << engine.last_error();
  EXPECT_TRUE(engine.outputs_quantized());
  EXPECT_EQ(engine.output_attributes()[0].type, RKNN_TENSOR_INT8);
  EXPECT_EQ(RknnTestGetStats().live_contexts, live_contexts_ + 1)
      << "the first context was destroyed";

  // An NCHW input of dims [1, 3, 640, 640] gives the same geometry; only the layout name differs.
  testing_support::TempDir tmp;
  testing_support::Presentation nchw;
  nchw.input_fmt = RKNN_TENSOR_NCHW;
  // One zero point and scale for each of the nine outputs. Zero point 0 with scale 1 leaves values
  // unchanged.
  nchw.quant.assign(9, {0, 1.0f});
  const std::string path = tmp.File("nchw.rknn");
  testing_support::WriteBytes(
      path, testing_support::Container(testing_support::ReadBytes(ModelPath("demo_detector.onnx")),
                                       nchw));
  ASSERT_TRUE(engine.LoadModel(path)) << engine.last_error();
  // The dims are still reported as height, width, channels although the tensor is declared
  // channels first.
  EXPECT_EQ(engine.model_info(),
            "inputs=1 outputs=9 input_fmt=NCHW input_type=UINT8 input_dims=640x640x3");

  // Even a path that does not exist costs the engine its current model, so callers cannot count on
  // the old one after a failed reload.
  EXPECT_FALSE(engine.LoadModel(tmp.File("nothing.rknn"))) << "a failed reload";
  EXPECT_FALSE(engine.loaded()) << "is not left on the old model";
  ExpectNothingLeftBehind();
}

TEST_F(EngineTest, InferBeforeLoadingOrWithoutPixelsFails) {
  Yolov8Engine engine;
  CpuFrame cpu({});
  DetectionFrame result;
  // A marker: all the failing calls below get this same result, and the last line checks that none
  // of them wrote to it.
  result.pts_ms = 77;
  // Frame and result pointer are both usable here, so the missing model is the only reason to
  // fail.
  EXPECT_FALSE(engine.Infer(cpu.frame, &result));
  EXPECT_EQ(engine.last_error(), "RKNN model is not loaded");
  ASSERT_TRUE(engine.LoadModel(ModelPath("demo_detector.onnx")));
  EXPECT_FALSE(engine.Infer(cpu.frame, nullptr));
  EXPECT_EQ(engine.last_error(), "Detection output pointer is null");
  // The copy keeps the geometry and loses only its pixel address. As the original has no
  // descriptor either, nothing is left to read from.
  brannik::DecodedFrame nothing = cpu.frame;
  nothing.virt_addr = nullptr;
  EXPECT_FALSE(engine.Infer(nothing, &result));
  EXPECT_EQ(engine.last_error(), "Decoded frame has neither CPU address nor dmabuf fd");
  // Unloading must bring back the same refusal as before the first load.
  engine.UnloadModel();
  EXPECT_FALSE(engine.Infer(cpu.frame, &result));
  EXPECT_EQ(engine.last_error(), "RKNN model is not loaded");
  EXPECT_EQ(result.pts_ms, 77u) << "the result stays as it was";
}

TEST_F(EngineTest, AModelThatIsNotThreeChannelsLoadsButCannotBeFed) {
  // Set before loading, because the engine takes the input shape from the runtime while it loads.
  RknnTestPresentInputChannels(1);
  Yolov8Engine engine;
  ASSERT_TRUE(engine.LoadModel(ModelPath("demo_detector.onnx"))) << engine.last_error();
  EXPECT_EQ(engine.model_info(),
            "inputs=1 outputs=9 input_fmt=NHWC input_type=UINT8 input_dims=640x640x1");
  CpuFrame cpu({});
  DetectionFrame result;
  // The channel count does not stop LoadModel; it is preprocessing that refuses a shape it cannot
  // fill.
  EXPECT_FALSE(engine.Infer(cpu.frame, &result));
  EXPECT_EQ(engine.last_error(), "Invalid RKNN input shape for preprocess");
}

TEST_F(EngineTest, RuntimeFailuresDuringInferenceKeepTheModelAndTheResult) {
  Yolov8Engine engine;
  ASSERT_TRUE(engine.LoadModel(ModelPath("demo_detector.onnx")));
  // One red rectangle (x, y, width, height, then red, green, blue), so the successful run at the
  // end has exactly one box to find.
  CpuFrame cpu({{200, 200, 200, 120, 230, 30, 30}});
  const std::vector<std::pair<RknnCall, std::string>> cases = {
      {RknnCall::kInputsSet, "rknn_inputs_set failed, ret=-8"},
      {RknnCall::kRun, "rknn_run failed, ret=-8"},
      {RknnCall::kOutputsGet, "rknn_outputs_get failed, ret=-8"},
  };
  for (const auto& [call, text] : cases) {
    // Each fault is used up by the inference that follows it, so the next round and the final run
    // are not affected by it.
    RknnTestFailNext(call, -8);
    DetectionFrame result;
    result.pts_ms = 5;
    EXPECT_FALSE(engine.Infer(cpu.frame, &result));
    EXPECT_EQ(engine.last_error(), text);
    EXPECT_EQ(result.pts_ms, 5u);
    // Unlike a failed load, a failed inference keeps the model, and the caller may simply try the
    // next frame.
    EXPECT_TRUE(engine.loaded());
  }
  EXPECT_EQ(RknnTestGetStats().outputs_releases, 0) << "nothing to release after a failed get";
  DetectionFrame result;
  // The same engine works again without a reload, and success clears the error text of the last
  // failure.
  ASSERT_TRUE(engine.Infer(cpu.frame, &result)) << engine.last_error();
  EXPECT_EQ(engine.last_error(), "");
  // Only this run obtained outputs, so there is one release in total; a higher number would mean a
  // release without a matching get.
  EXPECT_EQ(RknnTestGetStats().outputs_releases, 1);
  EXPECT_EQ(result.boxes.size(), 1u);
}

TEST_F(EngineTest, SlowDemoDetectorFindsExactlyWhatTheDemoDetectorFinds) {
  CpuFrame cpu({{200, 200, 200, 120, 230, 30, 30}, {700, 300, 300, 200, 30, 30, 230}});
  std::vector<DetectionFrame> results;
  // Each model gets an engine of its own, so nothing from the first run can carry over into the
  // second.
  for (const char* model : {"demo_detector_rk3588.rknn", "demo_detector_slow_rk3588.rknn"}) {
    Yolov8Engine engine;
    ASSERT_TRUE(engine.LoadModel(ModelPath(model))) << model << ": " << engine.last_error();
    DetectionFrame result;
    ASSERT_TRUE(engine.Infer(cpu.frame, &result)) << engine.last_error();
    results.push_back(result);
  }
  ASSERT_EQ(results[0].boxes.size(), 2u);
  ASSERT_EQ(results[1].boxes.size(), results[0].boxes.size());
  // Compared index by index, so the order of the boxes has to agree as well as their contents.
  for (size_t i = 0; i < results[0].boxes.size(); ++i) {
    const DetectionBox& a = results[0].boxes[i];
    const DetectionBox& b = results[1].boxes[i];
    EXPECT_EQ(std::make_tuple(a.x, a.y, a.width, a.height, a.label),
              std::make_tuple(b.x, b.y, b.width, b.height, b.label));
    EXPECT_FLOAT_EQ(a.score, b.score);
  }
}

TEST_F(EngineTest, NpuTimeIsTheRuntimesRunTimeOrElseTheWallTime) {
  Yolov8Engine engine;
  ASSERT_TRUE(engine.LoadModel(ModelPath("demo_detector.onnx")));
  CpuFrame cpu({});
  DetectionFrame result;
  // Makes the runtime report a run time of 12345 us, a value the wall clock is very unlikely to
  // give by chance.
  RknnTestOverrideRunDuration(12345);
  ASSERT_TRUE(engine.Infer(cpu.frame, &result));
  EXPECT_EQ(result.npu_us, 12345);
  // A reported duration of 0 counts as no measurement, and the engine falls back to its own clock.
  RknnTestOverrideRunDuration(0);
  ASSERT_TRUE(engine.Infer(cpu.frame, &result));
  EXPECT_GT(result.npu_us, 1000) << "the wall time of run, fetch, decoding and release";
  EXPECT_NE(result.npu_us, 12345);
  // Removes the zero override, so the second fallback is caused by the failing query alone. That
  // query only serves timing, and its failure must not fail the inference.
  RknnTestReset();
  RknnTestFailNext(RknnCall::kQuery, -1, 1, RKNN_QUERY_PERF_RUN);
  ASSERT_TRUE(engine.Infer(cpu.frame, &result));
  EXPECT_GT(result.npu_us, 1000);
}

TEST_F(EngineTest, AFrameWithNothingToFindSucceedsWithAllFieldsSet) {
  Yolov8Engine engine;
  ASSERT_TRUE(engine.LoadModel(testing_support::RandomModelPath("yolov8n_rk3588.rknn")))
      << engine.last_error();
  EXPECT_TRUE(engine.outputs_quantized());
  // The picture does hold a rectangle, so the empty result comes from the model's weights and not
  // from a blank input.
  CpuFrame cpu({{100, 100, 300, 200, 230, 30, 30}});
  DetectionFrame result;
  // Two leftover boxes from a supposed earlier use: a successful run that finds nothing must
  // remove them rather than append to them.
  result.boxes.resize(2);
  ASSERT_TRUE(engine.Infer(cpu.frame, &result)) << engine.last_error();
  EXPECT_TRUE(result.boxes.empty()) << "random weights find nothing";
  EXPECT_EQ(result.pts_ms, 4242u);
  // The frame size is that of the picture passed in, the input size that of the model; a consumer
  // needs to keep the two apart.
  EXPECT_EQ(result.frame_width, 1280);
  EXPECT_EQ(result.frame_height, 720);
  EXPECT_EQ(result.input_width, 640);
  EXPECT_EQ(result.input_height, 640);
  EXPECT_GT(result.preprocess_us, 0);
  EXPECT_GT(result.npu_us, 0);
}

TEST_F(EngineTest, AFailedDumpFailsTheInference) {
  testing_support::TempDir tmp;
  // A regular file where a parent directory is needed. Creating a directory below it fails for
  // every user, root included, which a permission bit would not ensure.
  std::ofstream(tmp.File("file")) << "x";
  AppConfigV2 config;
  config.dump_ai_input_dir = tmp.File("file/dumps");
  // With an interval of 1 the very first inference is due for a dump, so the failure shows at
  // once.
  config.dump_ai_input_every = 1;
  Yolov8Engine engine;
  engine.Configure(config);
  ASSERT_TRUE(engine.LoadModel(ModelPath("demo_detector.onnx")));
  CpuFrame cpu({});
  DetectionFrame result;
  EXPECT_FALSE(engine.Infer(cpu.frame, &result));
  EXPECT_EQ(engine.last_error(), "Failed to create ai input dump dir: " + tmp.File("file/dumps"));

  config.dump_ai_input_dir = tmp.File("dumps");
  // The new settings take effect on the loaded model; no reload is needed.
  engine.Configure(config);
  ASSERT_TRUE(engine.Infer(cpu.frame, &result)) << engine.last_error();
  struct stat st;
  // The name carries the number 2, the frame's pts and the model's input size. This is the second
  // Infer on the engine, the first having failed at its dump.
  ASSERT_EQ(stat(tmp.File("dumps/nandu_ai_input_2_pts_4242_640x640.ppm").c_str(), &st), 0);
  // 640 x 640 pixels of 3 bytes make 1228800, plus a 15-byte header: "P6", "640 640" and "255",
  // each followed by a line feed.
  EXPECT_EQ(st.st_size, 1228815);
}

// The test scene of the demo detector: rectangles of strong colours, of different sizes and
// shapes, two of them side by side and one cut by the picture's edge.
const std::vector<testing_support::Rect>& SceneRects() {
  // Fields are x, y, width, height, red, green, blue for a 1280x720 picture. The rectangles do not
  // overlap, which ExpectSceneFound relies on. Being static, the list is built once and the
  // returned reference stays valid.
  static const std::vector<testing_support::Rect> rects = {
      {100, 120, 240, 160, 230, 30, 30},   // red, wide
      {700, 80, 120, 300, 40, 200, 60},    // green, tall
      {880, 500, 300, 160, 30, 60, 220},   // blue, large
      {600, 520, 200, 100, 200, 40, 200},  // magenta, 80 pixels left of the blue one
      {380, 440, 80, 80, 230, 220, 40},    // yellow, small
      {0, 560, 120, 120, 40, 200, 200},    // cyan, at the left edge
  };
  return rects;
}

// Each drawn rectangle is found once, as "tv", with IoU >= `min_iou`; nothing else is found.
void ExpectSceneFound(const DetectionFrame& result, double min_iou) {
  // Equal counts plus a good match for each rectangle give a one-to-one pairing: a single box
  // cannot reach an IoU above 0.5 with two rectangles that do not overlap. Keep `min_iou` above
  // 0.5 for this to hold. On a mismatch ASSERT leaves only this helper, and the calling test goes
  // on.
  ASSERT_EQ(result.boxes.size(), SceneRects().size());
  for (const testing_support::Rect& r : SceneRects()) {
    // Takes the best overlap over all boxes, so the order of the detections does not matter.
    double best = 0;
    for (const DetectionBox& b : result.boxes) {
      EXPECT_EQ(b.label, "tv");
      EXPECT_EQ(b.class_id, 62);
      best = std::max(
          best, testing_support::BoxIoU(r.x, r.y, r.width, r.height, b.x, b.y, b.width, b.height));
    }
    EXPECT_GE(best, min_iou) << "rectangle at " << r.x << "," << r.y << " " << r.width << "x"
                             << r.height;
  }
}

// Encodes the scene with the MPP encoder stand-in (H.264) and hands each decoded picture (with
// its descriptor) to `on_frame` inside the decoder's callback.
void DecodeScene(const std::function<void(const brannik::DecodedFrame&)>& on_frame) {
  brannik::MppEncoder encoder;
  ASSERT_TRUE(encoder.Open(1280, 720, 30, 20000000, brannik::InputCodec::kH264));
  // Drawn with the encoder's own strides, which may exceed 1280 and 720. With tight rows, padded
  // input would be read skewed.
  const std::vector<uint8_t> scene = testing_support::SceneNv12(1280, 720, encoder.hor_stride(),
                                                                encoder.ver_stride(), SceneRects());
  std::memcpy(encoder.input_addr(), scene.data(), scene.size());
  std::vector<uint8_t> header, packet;
  uint64_t encode_us = 0;
  // The stream header is fetched separately and fed to the decoder before the picture, which
  // cannot be decoded without the parameter sets.
  ASSERT_TRUE(encoder.GetHeader(&header));
  ASSERT_TRUE(encoder.EncodeCurrentFrame(0, &packet, &encode_us));
  brannik::MppDecoder decoder;
  int frames = 0;
  ASSERT_TRUE(
      decoder.Open(brannik::InputCodec::kH264, 30, 1280, 720, [&](const brannik::DecodedFrame& f) {
        ++frames;
        on_frame(f);
      }));
  ASSERT_TRUE(decoder.Decode(header.data(), header.size(), false, 0));
  ASSERT_TRUE(decoder.Decode(packet.data(), packet.size(), true, 40));
  // Guards against a callback that never ran, or ran twice: the checks inside `on_frame` would
  // otherwise pass unnoticed without a picture.
  ASSERT_EQ(frames, 1);
}

TEST_F(EngineTest, DemoDetectorFindsEachRectangleOfADecodedPicture) {
  for (const char* model : {"demo_detector.onnx", "demo_detector_rk3588.rknn"}) {
    SCOPED_TRACE(model);
    Yolov8Engine engine;
    ASSERT_TRUE(engine.LoadModel(ModelPath(model))) << engine.last_error();
    DetectionFrame via_rga, via_cpu;
    // Starts false, so the check after decoding also fails when no picture arrived.
    bool had_descriptor = false;
    uint64_t pts_ms = 0;
    DecodeScene([&](const brannik::DecodedFrame& f) {
      had_descriptor = f.fd >= 0;
      pts_ms = f.pts_ms;
      // Both inferences run inside the decoder's callback, on the picture as the decoder hands it
      // out. The first sees the descriptor and can use RGA.
      EXPECT_TRUE(engine.Infer(f, &via_rga)) << engine.last_error();
      // The same picture without its descriptor: only the CPU address is left, which forces the
      // other preprocessing path on identical pixels.
      brannik::DecodedFrame cpu_only = f;
      cpu_only.fd = -1;
      EXPECT_TRUE(engine.Infer(cpu_only, &via_cpu)) << engine.last_error();
    });
    EXPECT_TRUE(had_descriptor);
    // Checked after the inferences, so the engine must still regard RGA as usable once it has
    // worked with the decoder's descriptor.
    EXPECT_TRUE(engine.rga_preprocess_available());
    EXPECT_EQ(via_rga.pts_ms, pts_ms);
    EXPECT_EQ(via_rga.frame_width, 1280);
    // Both paths are held to the scene itself and not to each other, because their scaling may
    // differ slightly.
    ExpectSceneFound(via_rga, 0.8);
    ExpectSceneFound(via_cpu, 0.8);
  }
}

// The INT8 and FP32 forms of one model agree: same detections, each edge within 2 frame pixels
// and each score within 0.01 (the class scores' quantisation step is 1/255).
TEST_F(EngineTest, Int8AndFp32FormsOfOneModelGiveTheSameDetections) {
  Yolov8Engine fp32, int8;
  ASSERT_TRUE(fp32.LoadModel(ModelPath("demo_detector.onnx")));
  ASSERT_TRUE(int8.LoadModel(ModelPath("demo_detector_rk3588.rknn")));
  // One picture in memory feeds both engines, so differences can only come from the two forms of
  // the model.
  CpuFrame cpu(SceneRects());
  DetectionFrame a, b;
  ASSERT_TRUE(fp32.Infer(cpu.frame, &a));
  ASSERT_TRUE(int8.Infer(cpu.frame, &b));
  ASSERT_EQ(a.boxes.size(), SceneRects().size());
  ASSERT_EQ(b.boxes.size(), a.boxes.size());
  // Searches for a partner instead of comparing by index, as small score differences could change
  // the order.
  for (const DetectionBox& x : a.boxes) {
    bool matched = false;
    for (const DetectionBox& y : b.boxes) {
      // Left, top, right and bottom are compared, not width and height. For instance x 100 with
      // width 240 and x 101 with width 238 end at 340 and 339, and so agree.
      if (std::abs(x.x - y.x) <= 2 && std::abs(x.y - y.y) <= 2 &&
          std::abs(x.x + x.width - y.x - y.width) <= 2 &&
          std::abs(x.y + x.height - y.y - y.height) <= 2 && x.class_id == y.class_id &&
          std::abs(x.score - y.score) <= 0.01f) {
        matched = true;
      }
    }
    EXPECT_TRUE(matched) << "FP32 box " << x.x << "," << x.y << " " << x.width << "x" << x.height
                         << " score " << x.score;
  }
}

// Half-precision outputs are fetched as floats and decoded as such.
TEST_F(EngineTest, Fp16OutputsAreFetchedAsFloatAndDecoded) {
  testing_support::TempDir tmp;
  testing_support::Presentation p;
  // Wraps the FP32 model in a container that declares its outputs as FLOAT16, with neutral
  // quantisation for each of the nine.
  p.output_type = RKNN_TENSOR_FLOAT16;
  p.quant.assign(9, {0, 1.0f});
  const std::string path = tmp.File("fp16.rknn");
  testing_support::WriteBytes(
      path,
      testing_support::Container(testing_support::ReadBytes(ModelPath("demo_detector.onnx")), p));
  Yolov8Engine engine;
  ASSERT_TRUE(engine.LoadModel(path)) << engine.last_error();
  // Half precision must not be taken for a quantised type, or the decoder would apply zero points
  // and scales to it.
  EXPECT_FALSE(engine.outputs_quantized());
  EXPECT_EQ(engine.output_attributes()[0].type, RKNN_TENSOR_FLOAT16);
  CpuFrame cpu(SceneRects());
  DetectionFrame result;
  ASSERT_TRUE(engine.Infer(cpu.frame, &result)) << engine.last_error();
  ExpectSceneFound(result, 0.8);
}

// NHWC outputs decode to exactly the detections of NCHW outputs, in FP32 and in UINT8.
TEST_F(EngineTest, NhwcOutputsGiveTheDetectionsOfNchwOutputs) {
  const std::vector<uint8_t> onnx = testing_support::ReadBytes(ModelPath("demo_detector.onnx"));
  testing_support::TempDir tmp;
  CpuFrame cpu(SceneRects());
  // Two types times two layouts make four containers around the same network. Layouts are compared
  // within one type only.
  for (uint8_t type : {uint8_t{RKNN_TENSOR_FLOAT32}, uint8_t{RKNN_TENSOR_UINT8}}) {
    std::vector<DetectionFrame> results;
    for (uint8_t fmt : {uint8_t{RKNN_TENSOR_NCHW}, uint8_t{RKNN_TENSOR_NHWC}}) {
      testing_support::Presentation p;
      p.output_fmt = fmt;
      p.output_type = type;
      p.quant = testing_support::DemoQuant();
      // For example a zero point of -128 becomes 0 and one of 127 becomes 255. The scales stay, so
      // the real values represented are the same.
      for (auto& q : p.quant) q.first += 128;  // the INT8 zero points moved into the UINT8 range
      // Type and layout are both part of the name, so each combination gets its own file.
      const std::string path = tmp.File("m" + std::to_string(type) + std::to_string(fmt) + ".rknn");
      testing_support::WriteBytes(path, testing_support::Container(onnx, p));
      Yolov8Engine engine;
      ASSERT_TRUE(engine.LoadModel(path)) << engine.last_error();
      DetectionFrame r;
      ASSERT_TRUE(engine.Infer(cpu.frame, &r)) << engine.last_error();
      results.push_back(r);
    }
    // Checked against the scene first: two empty results would agree with each other and prove
    // nothing.
    ASSERT_EQ(results[0].boxes.size(), SceneRects().size());
    ASSERT_EQ(results[1].boxes.size(), results[0].boxes.size());
    for (size_t i = 0; i < results[0].boxes.size(); ++i) {
      const DetectionBox& x = results[0].boxes[i];
      const DetectionBox& y = results[1].boxes[i];
      EXPECT_EQ(std::vector<int>({x.x, x.y, x.width, x.height, x.class_id}),
                std::vector<int>({y.x, y.y, y.width, y.height, y.class_id}));
      // Exact equality is intended: the layouts hold the same numbers in a different order, so
      // even the last bit of a score must match.
      EXPECT_EQ(x.score, y.score);
    }
  }
}

}  // namespace
}  // namespace velkor
