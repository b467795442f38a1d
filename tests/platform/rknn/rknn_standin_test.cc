// The NPU-runtime stand-in: what it accepts as a model, the tensor description it gives, real
// runs on OpenCV DNN with the outputs in each presentation, and its fault injection.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/rknn/rknn_test_control.h"
#include "tests/support/model_files.h"
#include <rknn_api.h>

namespace {

using testing_support::Container;
using testing_support::Presentation;

// The file is read on the first call and the bytes are kept for the rest of the process. Callers
// get a const reference to that one copy, so a test that wants to cut or wrap the model must copy
// it first.
const std::vector<uint8_t>& DemoOnnx() {
  static const std::vector<uint8_t> bytes =
      testing_support::ReadBytes(testing_support::ModelPath("demo_detector_head.onnx"));
  return bytes;
}

// A context that is destroyed at the end of the test.
class Context {
 public:
  // The model is taken by value and held in model_, so the bytes given to rknn_init outlive the
  // context. The result is stored instead of asserted, which lets the refusal tests build a
  // Context that is expected to fail.
  explicit Context(std::vector<uint8_t> model) : model_(std::move(model)) {
    ret_ = rknn_init(&ctx_, model_.data(), static_cast<uint32_t>(model_.size()), 0, nullptr);
  }
  // A context that never came up is not destroyed. The result is ignored here, so a test that
  // cares about rknn_destroy has to call it itself.
  ~Context() {
    if (ret_ == RKNN_SUCC) rknn_destroy(ctx_);
  }
  int ret() const { return ret_; }
  rknn_context get() const { return ctx_; }

 private:
  std::vector<uint8_t> model_;
  rknn_context ctx_ = 0;
  int ret_ = RKNN_ERR_FAIL;
};

// The index field selects the tensor and the rest of the record goes in zeroed. The check is an
// EXPECT because gtest's fatal ASSERT cannot be used in a function that returns a value. After a
// failed query the test carries on with whatever the record holds.
rknn_tensor_attr Attr(rknn_context ctx, rknn_query_cmd cmd, uint32_t index) {
  rknn_tensor_attr attr;
  std::memset(&attr, 0, sizeof(attr));
  attr.index = index;
  EXPECT_EQ(rknn_query(ctx, cmd, &attr, sizeof(attr)), RKNN_SUCC);
  return attr;
}

// A 640x640 RGB picture (NHWC) with one red rectangle on grey.
std::vector<uint8_t> RedRectPicture() {
  // The same value in all three channels gives grey. The buffer is 640 * 640 * 3 = 1228800 bytes,
  // the exact input size the tests expect.
  std::vector<uint8_t> rgb(640 * 640 * 3, 114);
  for (int y = 200; y < 300; ++y) {
    for (int x = 100; x < 300; ++x) {
      // Row by row, three bytes per pixel: the first red pixel, x 100 and y 200, starts at (200 *
      // 640 + 100) * 3 = 384300. The cast keeps the arithmetic in size_t.
      uint8_t* p = &rgb[(static_cast<size_t>(y) * 640 + x) * 3];
      p[0] = 255;
      p[1] = 0;
      p[2] = 0;
    }
  }
  return rgb;
}

// Sets the single input and runs the network without fetching outputs. The chain stops at the
// first failure, so a refused input never leads to a run. Callers see only success or failure, not
// the error code.
bool RunOnce(rknn_context ctx, std::vector<uint8_t>* rgb) {
  rknn_input in;
  std::memset(&in, 0, sizeof(in));
  in.buf = rgb->data();
  in.size = static_cast<uint32_t>(rgb->size());
  in.type = RKNN_TENSOR_UINT8;
  in.fmt = RKNN_TENSOR_NHWC;
  return rknn_inputs_set(ctx, 1, &in) == RKNN_SUCC && rknn_run(ctx, nullptr) == RKNN_SUCC;
}

// Output i of the last run as bytes, fetched with `want_float`.
std::vector<uint8_t> Fetch(rknn_context ctx, uint32_t count, uint32_t i, bool want_float) {
  // All outputs of the run are requested even though one is returned, each record naming its own
  // index. The count must therefore be the model's full output count, and i must be below it.
  std::vector<rknn_output> outs(count);
  for (uint32_t k = 0; k < count; ++k) {
    std::memset(&outs[k], 0, sizeof(rknn_output));
    outs[k].index = k;
    outs[k].want_float = want_float;
  }
  EXPECT_EQ(rknn_outputs_get(ctx, count, outs.data(), nullptr), RKNN_SUCC);
  // The buffer was not preallocated, so it belongs to the runtime until the release below. The
  // bytes are copied out first, because the pointer must not be used afterwards.
  const uint8_t* p = static_cast<const uint8_t*>(outs[i].buf);
  std::vector<uint8_t> bytes(p, p + outs[i].size);
  EXPECT_EQ(rknn_outputs_release(ctx, count, outs.data()), RKNN_SUCC);
  return bytes;
}

// Reinterprets the bytes as 32-bit floats, so it fits only outputs fetched with want_float or
// presented as FLOAT32. Copying with memcpy avoids alignment and aliasing trouble, and a remainder
// of fewer than four bytes would be dropped.
std::vector<float> AsFloats(const std::vector<uint8_t>& bytes) {
  std::vector<float> v(bytes.size() / 4);
  std::memcpy(v.data(), bytes.data(), v.size() * 4);
  return v;
}

// Injected faults and call statistics are reached through free functions that take no context, so
// they are shared by all tests in the process. Resetting before and after each test keeps a
// leftover fault or count from reaching the next one.
class RknnStandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so a missing model gives this one
    // message instead of a string of init errors.
    ASSERT_FALSE(DemoOnnx().empty())
        << "build/model/demo_detector_head.onnx is missing: build the models target";
    RknnTestReset();
  }
  void TearDown() override { RknnTestReset(); }
};

TEST_F(RknnStandinTest, PlainOnnxIsPresentedAsUint8NhwcInputAndFp32NchwOutputs) {
  Context ctx(DemoOnnx());
  ASSERT_EQ(ctx.ret(), RKNN_SUCC);
  rknn_input_output_num num{0, 0};
  ASSERT_EQ(rknn_query(ctx.get(), RKNN_QUERY_IN_OUT_NUM, &num, sizeof(num)), RKNN_SUCC);
  EXPECT_EQ(num.n_input, 1u);
  EXPECT_EQ(num.n_output, 9u);

  const rknn_tensor_attr in = Attr(ctx.get(), RKNN_QUERY_INPUT_ATTR, 0);
  EXPECT_EQ(in.fmt, RKNN_TENSOR_NHWC);
  EXPECT_EQ(in.type, RKNN_TENSOR_UINT8);
  ASSERT_EQ(in.n_dims, 4u);
  EXPECT_EQ(std::vector<uint32_t>(in.dims, in.dims + 4), (std::vector<uint32_t>{1, 640, 640, 3}));
  EXPECT_EQ(in.size, 640u * 640u * 3u);

  const uint32_t grids[] = {80, 40, 20};
  // Outputs come in threes per stride: box, class scores, score sum. For b = 1 these are outputs
  // 3, 4 and 5 on the 40x40 grid.
  for (uint32_t b = 0; b < 3; ++b) {
    const rknn_tensor_attr box = Attr(ctx.get(), RKNN_QUERY_OUTPUT_ATTR, 3 * b);
    const rknn_tensor_attr cls = Attr(ctx.get(), RKNN_QUERY_OUTPUT_ATTR, 3 * b + 1);
    const rknn_tensor_attr sum = Attr(ctx.get(), RKNN_QUERY_OUTPUT_ATTR, 3 * b + 2);
    const uint32_t g = grids[b];
    EXPECT_EQ(std::vector<uint32_t>(box.dims, box.dims + 4), (std::vector<uint32_t>{1, 64, g, g}));
    EXPECT_EQ(std::vector<uint32_t>(cls.dims, cls.dims + 4), (std::vector<uint32_t>{1, 80, g, g}));
    EXPECT_EQ(std::vector<uint32_t>(sum.dims, sum.dims + 4), (std::vector<uint32_t>{1, 1, g, g}));
    EXPECT_EQ(box.fmt, RKNN_TENSOR_NCHW);
    EXPECT_EQ(box.type, RKNN_TENSOR_FLOAT32);
    EXPECT_EQ(box.qnt_type, RKNN_TENSOR_QNT_NONE);
    // Size is in bytes, four per float: on the 80x80 grid the box tensor takes 64 * 80 * 80 * 4 =
    // 1638400.
    EXPECT_EQ(box.size, 64u * g * g * 4u);
    // The name carries the stride, which is the picture side divided by the grid side: 640 / 80
    // gives cls_s8 and 640 / 20 gives cls_s32.
    EXPECT_EQ(std::string(cls.name), "cls_s" + std::to_string(640 / g));
  }
  rknn_tensor_attr bad;
  std::memset(&bad, 0, sizeof(bad));
  // Nine outputs have indices 0 to 8, so 9 is the first one past the end.
  bad.index = 9;
  EXPECT_LT(rknn_query(ctx.get(), RKNN_QUERY_OUTPUT_ATTR, &bad, sizeof(bad)), 0);
  // Four bytes hold just one of the two 32-bit counts in the record.
  EXPECT_LT(rknn_query(ctx.get(), RKNN_QUERY_IN_OUT_NUM, &num, 4), 0) << "a record too small";
}

// The file a PC user has (`export format=onnx`, one [1, 84, 8400] output) is presented as the
// board's nine-output head: the same tensors, up to rounding, as the head the same network
// computes in that layout.
TEST_F(RknnStandinTest, StandardExportIsPresentedAsTheBoardsNineOutputHead) {
  Context head(DemoOnnx());
  Context exported(testing_support::ReadBytes(testing_support::ModelPath("demo_detector.onnx")));
  ASSERT_EQ(head.ret(), RKNN_SUCC);
  ASSERT_EQ(exported.ret(), RKNN_SUCC);
  rknn_input_output_num num{};
  ASSERT_EQ(rknn_query(exported.get(), RKNN_QUERY_IN_OUT_NUM, &num, sizeof(num)), RKNN_SUCC);
  ASSERT_EQ(num.n_output, 9u);
  std::vector<uint8_t> rgb = RedRectPicture();
  ASSERT_TRUE(RunOnce(head.get(), &rgb));
  ASSERT_TRUE(RunOnce(exported.get(), &rgb));
  const char* const names[] = {"box_s8",  "cls_s8",  "score_sum_s8",
                               "box_s16", "cls_s16", "score_sum_s16",
                               "box_s32", "cls_s32", "score_sum_s32"};
  for (uint32_t i = 0; i < 9; ++i) {
    // The expected shape is read from the head model's own context, so the two files are compared
    // with each other and not with a table. Both contexts are live at once and have run the same
    // picture.
    const rknn_tensor_attr want = Attr(head.get(), RKNN_QUERY_OUTPUT_ATTR, i);
    const rknn_tensor_attr got = Attr(exported.get(), RKNN_QUERY_OUTPUT_ATTR, i);
    EXPECT_STREQ(got.name, names[i]);
    ASSERT_EQ(got.n_dims, 4u);
    for (uint32_t d = 0; d < 4; ++d) EXPECT_EQ(got.dims[d], want.dims[d]) << names[i];
    EXPECT_EQ(got.fmt, RKNN_TENSOR_NCHW);
    EXPECT_EQ(got.type, RKNN_TENSOR_FLOAT32);
    const std::vector<float> a = AsFloats(Fetch(head.get(), 9, i, true));
    const std::vector<float> b = AsFloats(Fetch(exported.get(), 9, i, true));
    ASSERT_EQ(a.size(), b.size()) << names[i];
    // Tracks the largest absolute difference over the whole tensor, so a mismatch gives one
    // failure per output instead of one per element.
    float worst = 0.0f;
    for (size_t k = 0; k < a.size(); ++k) worst = std::max(worst, std::fabs(a[k] - b[k]));
    EXPECT_LT(worst, 1e-4f) << names[i];
  }
  // The picture's rectangle is found: some class score of the finest stride is high.
  const std::vector<float> scores = AsFloats(Fetch(exported.get(), 9, 1, true));
  EXPECT_GT(*std::max_element(scores.begin(), scores.end()), 0.5f);
}

// The real YOLOv8 architecture (random weights) in its standard export form, and graphs of the
// wrong shape: a detector of other classes is presented with its own class count (the engine
// refuses it), a graph without a detection head as it is.
TEST_F(RknnStandinTest, ExportsArePresentedByTheirHeadAndOtherGraphsAsTheyAre) {
  // The dims list holds the expected shape of each output in order. Its length doubles as the
  // expected output count, and later decides whether the score checks apply.
  struct Case {
    const char* file;
    std::vector<std::vector<uint32_t>> dims;
  };
  const std::vector<Case> cases = {
      {"yolov8n.onnx",
       {{1, 64, 80, 80},
        {1, 80, 80, 80},
        {1, 1, 80, 80},
        {1, 64, 40, 40},
        {1, 80, 40, 40},
        {1, 1, 40, 40},
        {1, 64, 20, 20},
        {1, 80, 20, 20},
        {1, 1, 20, 20}}},
      {"other_classes.onnx",
       {{1, 64, 80, 80},
        {1, 20, 80, 80},
        {1, 1, 80, 80},
        {1, 64, 40, 40},
        {1, 20, 40, 40},
        {1, 1, 40, 40},
        {1, 64, 20, 20},
        {1, 20, 20, 20},
        {1, 1, 20, 20}}},
      {"classifier.onnx", {{1, 10, 1, 1}}},
  };
  for (const Case& c : cases) {
    Context ctx(testing_support::ReadBytes(testing_support::RandomModelPath(c.file)));
    ASSERT_EQ(ctx.ret(), RKNN_SUCC) << c.file;
    rknn_input_output_num num{};
    ASSERT_EQ(rknn_query(ctx.get(), RKNN_QUERY_IN_OUT_NUM, &num, sizeof(num)), RKNN_SUCC);
    // This must be fatal, since the loop below uses the reported count to index c.dims.
    ASSERT_EQ(num.n_output, c.dims.size()) << c.file;
    for (uint32_t i = 0; i < num.n_output; ++i) {
      const rknn_tensor_attr attr = Attr(ctx.get(), RKNN_QUERY_OUTPUT_ATTR, i);
      EXPECT_EQ(std::vector<uint32_t>(attr.dims, attr.dims + attr.n_dims), c.dims[i])
          << c.file << " " << i;
    }
    std::vector<uint8_t> rgb = RedRectPicture();
    ASSERT_TRUE(RunOnce(ctx.get(), &rgb)) << c.file;
    // Only the nine-output presentations have a class tensor at 1 and a sum at 2. The classifier
    // has a single output and stops after its run.
    if (c.dims.size() == 9) {
      // Class scores after the sigmoid, and their sum limited to 0..1.
      const std::vector<float> cls = AsFloats(Fetch(ctx.get(), 9, 1, true));
      const std::vector<float> sum = AsFloats(Fetch(ctx.get(), 9, 2, true));
      const size_t classes = c.dims[1][1], cells = 80 * 80;
      // A step of 97 samples 66 of the 6400 cells, which keeps the test short. As 97 is no
      // multiple of the row length 80, the samples shift by 17 columns from one to the next.
      for (size_t p = 0; p < cells; p += 97) {
        float total = 0.0f;
        for (size_t q = 0; q < classes; ++q) {
          // In NCHW each class is a full plane of cells, so class 2 at cell 97 lies at 2 * 6400 +
          // 97 = 12897.
          const float v = cls[q * cells + p];
          ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << c.file;
          total += v;
        }
        // The sum is capped at 1: three scores of 0.2 must show as 0.6, while eighty scores of 0.5
        // add up to 40 and must show as 1.
        EXPECT_NEAR(sum[p], std::min(total, 1.0f), 1e-4f) << c.file << " cell " << p;
      }
    }
  }
}

// An export whose head the engine could not decode (17 bins per box side) is refused with what
// is wrong.
TEST_F(RknnStandinTest, AnExportWhoseHeadCannotBePresentedIsRefusedWithTheShapes) {
  // Capturing covers only the init call, and is ended before any check so that gtest's own
  // messages reach the real stderr. The refused shape has 68 = 4 x 17 channels, above the limit of
  // 4 x 16 = 64.
  testing::internal::CaptureStderr();
  Context ctx(testing_support::ReadBytes(testing_support::RandomModelPath("too_many_bins.onnx")));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ctx.ret(), RKNN_ERR_MODEL_INVALID);
  EXPECT_NE(
      err.find(
          "E RKNN: rknn_init: the export's detection head has a box tensor [1, 68, 80, 80] and a "
          "class tensor [1, 80, 80, 80] at one stride; expected [1, 4 x bins (at most 16), g, g]"),
      std::string::npos)
      << err;
}

TEST_F(RknnStandinTest, ContainerPresentsItsLayoutsTypesAndQuantisation) {
  Presentation p;
  p.input_fmt = RKNN_TENSOR_NCHW;
  p.input_type = RKNN_TENSOR_INT8;
  p.output_fmt = RKNN_TENSOR_NHWC;
  p.output_type = RKNN_TENSOR_UINT8;
  // Each pair is a zero point and a scale. They differ for every output, so values taken from the
  // wrong output would show: output 4 must report zero point 4 and scale 4.5.
  for (int i = 0; i < 9; ++i) p.quant.push_back({i, 0.5f + i});
  Context ctx(Container(DemoOnnx(), p));
  ASSERT_EQ(ctx.ret(), RKNN_SUCC);
  const rknn_tensor_attr in = Attr(ctx.get(), RKNN_QUERY_INPUT_ATTR, 0);
  EXPECT_EQ(in.fmt, RKNN_TENSOR_NCHW);
  EXPECT_EQ(in.type, RKNN_TENSOR_INT8);
  EXPECT_EQ(std::vector<uint32_t>(in.dims, in.dims + 4), (std::vector<uint32_t>{1, 3, 640, 640}));
  // Output 4 is the class tensor of stride 16, whose 80 channels move to the last place in NHWC.
  const rknn_tensor_attr cls = Attr(ctx.get(), RKNN_QUERY_OUTPUT_ATTR, 4);
  EXPECT_EQ(cls.fmt, RKNN_TENSOR_NHWC);
  EXPECT_EQ(cls.type, RKNN_TENSOR_UINT8);
  EXPECT_EQ(cls.qnt_type, RKNN_TENSOR_QNT_AFFINE_ASYMMETRIC);
  EXPECT_EQ(cls.zp, 4);
  EXPECT_FLOAT_EQ(cls.scale, 4.5f);
  EXPECT_EQ(std::vector<uint32_t>(cls.dims, cls.dims + 4), (std::vector<uint32_t>{1, 40, 40, 80}));
  // One byte per element in this type, so size equals the element count, 128000.
  EXPECT_EQ(cls.size, 40u * 40u * 80u);
}

TEST_F(RknnStandinTest, AnythingButOnnxOrAWellFormedContainerIsRefused) {
  std::vector<uint8_t> garbage(4096);
  // A fixed formula gives bytes that look random but are the same in every run, so a failure can
  // be repeated.
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 7919 + 13);
  Presentation wrong_count;
  // Two entries for a model with nine outputs. A container needs one pair per output.
  wrong_count.quant = {{0, 1.0f}, {0, 1.0f}};
  Presentation bad_scale;
  bad_scale.output_type = RKNN_TENSOR_INT8;
  bad_scale.quant = testing_support::DemoQuant();
  // Only one scale is spoiled. The type and the other pairs are ones that
  // EightBitOutputsAreTheQuantisedFloatOutputs loads successfully, so the refusal can be put down
  // to the zero, by which no value could be divided.
  bad_scale.quant[3].second = 0.0f;
  Presentation bad_layout;
  bad_layout.output_fmt = RKNN_TENSOR_NC1HWC2;
  bad_layout.quant = testing_support::DemoQuant();
  std::vector<uint8_t> truncated = Container(DemoOnnx(), Presentation{});
  truncated.resize(20);
  std::vector<uint8_t> cut_onnx = DemoOnnx();
  cut_onnx.resize(cut_onnx.size() / 2);
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"garbage", garbage},
      {"text", std::vector<uint8_t>{'R', 'K', 'N', 'N', ' ', 'm', 'o', 'd', 'e', 'l'}},
      {"container of the wrong output count", Container(DemoOnnx(), wrong_count)},
      {"container with a zero scale", Container(DemoOnnx(), bad_scale)},
      {"container with an unknown layout", Container(DemoOnnx(), bad_layout)},
      {"truncated container", truncated},
      {"half an ONNX file", cut_onnx},
  };
  for (const auto& [name, bytes] : cases) {
    Context ctx(bytes);
    EXPECT_LT(ctx.ret(), 0) << name;
  }
  // Refused models do not count as inits. The exact zero relies on the reset in SetUp.
  EXPECT_EQ(RknnTestGetStats().inits, 0);
  rknn_context c = 0;
  // A null model pointer is refused even when the size given with it is not zero.
  EXPECT_LT(rknn_init(&c, nullptr, 10, 0, nullptr), 0);
}

TEST_F(RknnStandinTest, RunsTheNetworkAndMeasuresTheRun) {
  Context ctx(DemoOnnx());
  ASSERT_EQ(ctx.ret(), RKNN_SUCC);
  std::vector<uint8_t> rgb = RedRectPicture();
  ASSERT_TRUE(RunOnce(ctx.get(), &rgb));
  rknn_perf_run perf{0};
  ASSERT_EQ(rknn_query(ctx.get(), RKNN_QUERY_PERF_RUN, &perf, sizeof(perf)), RKNN_SUCC);
  // The time varies between machines and runs, so only its sign is checked.
  EXPECT_GT(perf.run_duration, 0);
  // Class 62 of the stride-8 grid is high inside the rectangle (cell 25, 31) and low outside.
  const std::vector<float> cls = AsFloats(Fetch(ctx.get(), 9, 1, true));
  ASSERT_EQ(cls.size(), 80u * 80u * 80u);
  // The index is class * 6400 + row * 80 + column. Row 31, column 25 at stride 8 covers x 200 to
  // 207 and y 248 to 255, the middle of the red rectangle.
  EXPECT_GT(cls[62 * 6400 + 31 * 80 + 25], 0.9f);
  // Row 10, column 10 covers pixels 80 to 87 both ways, which is all grey.
  EXPECT_LT(cls[62 * 6400 + 10 * 80 + 10], 0.01f);
  // The neighbouring class at the same cell must stay low, so a shifted class plane would be
  // noticed.
  EXPECT_LT(cls[61 * 6400 + 31 * 80 + 25], 0.01f);
}

// The forward pass yields the CPU to the video: the thread that runs it is given nice 10 at its
// first run, and other threads keep their priority.
TEST_F(RknnStandinTest, TheThreadThatRunsTheNetworkYieldsToOtherWork) {
  Context ctx(DemoOnnx());
  ASSERT_EQ(ctx.ret(), RKNN_SUCC);
  // Linux keeps the nice value per thread, and passing a thread id with PRIO_PROCESS reads that
  // thread alone. The value is read here instead of being assumed 0, because earlier tests in the
  // same process may have run the network on this thread.
  const int own_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  // Outside the nice range of -20 to 19, so a value that was never written cannot pass for a real
  // one.
  int runner_nice = -100;
  bool ran = false;
  std::thread runner([&] {
    std::vector<uint8_t> rgb = RedRectPicture();
    ran = RunOnce(ctx.get(), &rgb);
    runner_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  });
  // The join must come before ran and runner_nice are read, as the other thread writes them
  // without a lock.
  runner.join();
  ASSERT_TRUE(ran);
  // Niceness is raised to 10 but never lowered: a thread that starts at 0 ends at 10, one that
  // starts at 15 stays at 15.
  EXPECT_EQ(runner_nice, std::max(own_nice, 10));
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))), own_nice);
}

TEST_F(RknnStandinTest, EightBitOutputsAreTheQuantisedFloatOutputs) {
  Context plain(DemoOnnx());
  Presentation p;
  p.output_type = RKNN_TENSOR_INT8;
  p.quant = testing_support::DemoQuant();
  Context quantised(Container(DemoOnnx(), p));
  ASSERT_EQ(plain.ret(), RKNN_SUCC);
  ASSERT_EQ(quantised.ret(), RKNN_SUCC);
  std::vector<uint8_t> rgb = RedRectPicture();
  ASSERT_TRUE(RunOnce(plain.get(), &rgb));
  ASSERT_TRUE(RunOnce(quantised.get(), &rgb));
  for (uint32_t i : {0u, 1u, 2u}) {
    const std::vector<float> reference = AsFloats(Fetch(plain.get(), 9, i, true));
    // The same run is fetched twice, first as raw bytes and then converted to float, so both forms
    // come from identical data.
    const std::vector<uint8_t> raw = Fetch(quantised.get(), 9, i, false);
    const std::vector<float> dequantised = AsFloats(Fetch(quantised.get(), 9, i, true));
    ASSERT_EQ(raw.size(), reference.size());
    ASSERT_EQ(dequantised.size(), reference.size());
    const auto [zp, scale] = p.quant[i];
    for (size_t k = 0; k < reference.size(); ++k) {
      // Divide by the scale, round, add the zero point, then clamp. With scale 0.5 and zero point
      // 3, a value of 1.3 gives 2.6, rounds to 3 and is stored as 6. A result of 200 would be
      // stored as 127.
      const long q = std::lround(reference[k] / scale) + zp;
      const int expected = static_cast<int>(std::max(-128L, std::min(127L, q)));
      ASSERT_EQ(static_cast<int8_t>(raw[k]), expected) << "output " << i << " element " << k;
      // The expected float is rebuilt from the stored code, not from the reference, so it includes
      // the loss from rounding and clamping. In the example above, 6 comes back as (6 - 3) * 0.5 =
      // 1.5.
      ASSERT_FLOAT_EQ(dequantised[k], static_cast<float>(expected - zp) * scale);
    }
  }
}

TEST_F(RknnStandinTest, HalfPrecisionOutputsAreHalvesOrWidenedFloats) {
  Context plain(DemoOnnx());
  Presentation p;
  p.output_type = RKNN_TENSOR_FLOAT16;
  // The container takes a pair for each of the nine outputs even though half floats are not
  // quantised. Zero point 0 and scale 1 leave values unchanged.
  p.quant.assign(9, {0, 1.0f});
  Context half(Container(DemoOnnx(), p));
  ASSERT_EQ(half.ret(), RKNN_SUCC);
  EXPECT_EQ(Attr(half.get(), RKNN_QUERY_OUTPUT_ATTR, 1).size, 80u * 80u * 80u * 2u);
  std::vector<uint8_t> rgb = RedRectPicture();
  ASSERT_TRUE(RunOnce(plain.get(), &rgb));
  ASSERT_TRUE(RunOnce(half.get(), &rgb));
  const std::vector<float> reference = AsFloats(Fetch(plain.get(), 9, 1, true));
  const std::vector<float> widened = AsFloats(Fetch(half.get(), 9, 1, true));
  EXPECT_EQ(Fetch(half.get(), 9, 1, false).size(), reference.size() * 2);
  ASSERT_EQ(widened.size(), reference.size());
  for (size_t k = 0; k < reference.size(); ++k) {
    // The tolerance has a fixed part for values near zero and a relative part, because the
    // rounding error of a half grows with the value. For a reference of 8 it allows 0.009.
    ASSERT_NEAR(widened[k], reference[k], 1e-3f + std::fabs(reference[k]) * 1e-3f) << k;
  }
}

TEST_F(RknnStandinTest, NhwcOutputsAreTheNchwOutputsTransposed) {
  Context nchw(DemoOnnx());
  Presentation p;
  p.output_fmt = RKNN_TENSOR_NHWC;
  p.quant.assign(9, {0, 1.0f});
  Context nhwc(Container(DemoOnnx(), p));
  std::vector<uint8_t> rgb = RedRectPicture();
  ASSERT_TRUE(RunOnce(nchw.get(), &rgb));
  ASSERT_TRUE(RunOnce(nhwc.get(), &rgb));
  const std::vector<float> a = AsFloats(Fetch(nchw.get(), 9, 3, true));  // box, stride 16
  const std::vector<float> b = AsFloats(Fetch(nhwc.get(), 9, 3, true));
  ASSERT_EQ(a.size(), 64u * 40u * 40u);
  ASSERT_EQ(b.size(), a.size());
  for (size_t c = 0; c < 64; ++c) {
    // Channel c of cell p2 moves from c * 1600 + p2 to p2 * 64 + c: for c = 5 and p2 = 41, from
    // 8041 to 2629. Values are only moved, never recomputed, so they must match exactly.
    for (size_t p2 = 0; p2 < 1600; ++p2) ASSERT_EQ(b[p2 * 64 + c], a[c * 1600 + p2]);
  }
}

TEST_F(RknnStandinTest, PreallocatedOutputsAreFilledAndTooSmallOnesRefused) {
  Context ctx(DemoOnnx());
  std::vector<uint8_t> rgb = RedRectPicture();
  ASSERT_TRUE(RunOnce(ctx.get(), &rgb));
  // Every buffer is as large as the biggest output, the stride-8 class tensor with 512000 floats.
  // The other eight outputs need less.
  std::vector<std::vector<float>> storage(9, std::vector<float>(80 * 80 * 80));
  std::vector<rknn_output> outs(9);
  for (uint32_t k = 0; k < 9; ++k) {
    std::memset(&outs[k], 0, sizeof(rknn_output));
    outs[k].index = k;
    outs[k].want_float = 1;
    outs[k].is_prealloc = 1;
    outs[k].buf = storage[k].data();
    // For a preallocated buffer, size goes in as its capacity in bytes.
    outs[k].size = static_cast<uint32_t>(storage[k].size() * 4);
  }
  ASSERT_EQ(rknn_outputs_get(ctx.get(), 9, outs.data(), nullptr), RKNN_SUCC);
  // The caller's pointer must still be there, not one to a buffer of the runtime.
  EXPECT_EQ(outs[1].buf, storage[1].data());
  EXPECT_EQ(outs[1].size, 80u * 80u * 80u * 4u);
  EXPECT_GT(storage[1][62 * 6400 + 31 * 80 + 25], 0.9f);
  ASSERT_EQ(rknn_outputs_release(ctx.get(), 9, outs.data()), RKNN_SUCC);
  // The output needs 2048000 bytes, so a stated capacity of 100 has to fail the call instead of
  // being overrun.
  outs[1].size = 100;
  EXPECT_LT(rknn_outputs_get(ctx.get(), 9, outs.data(), nullptr), 0);
}

TEST_F(RknnStandinTest, InputsOfTheWrongSizeOrKindAreRefused) {
  Context ctx(DemoOnnx());
  std::vector<uint8_t> rgb(640 * 640 * 3, 0);
  rknn_input in;
  std::memset(&in, 0, sizeof(in));
  in.buf = rgb.data();
  // One byte short is enough to be refused. Each later case restores the field spoiled before it,
  // so just one thing is wrong at a time.
  in.size = static_cast<uint32_t>(rgb.size() - 1);
  in.type = RKNN_TENSOR_UINT8;
  in.fmt = RKNN_TENSOR_NHWC;
  EXPECT_LT(rknn_inputs_set(ctx.get(), 1, &in), 0);
  in.size = static_cast<uint32_t>(rgb.size());
  in.type = RKNN_TENSOR_INT16;
  EXPECT_LT(rknn_inputs_set(ctx.get(), 1, &in), 0);
  in.type = RKNN_TENSOR_UINT8;
  // The model has one input, and `in` is a single record, so the count itself must be rejected
  // before a second record is looked at.
  EXPECT_LT(rknn_inputs_set(ctx.get(), 2, &in), 0);
  EXPECT_LT(rknn_run(0xdead, nullptr), 0) << "unknown context";
}

TEST_F(RknnStandinTest, EveryCallFailsOnDemandWithTheInjectedResult) {
  {
    // The inner block ends this Context before the real one is made. Its init failed, so its
    // destructor makes no destroy call.
    RknnTestFailNext(RknnCall::kInit, -3);
    Context ctx(DemoOnnx());
    EXPECT_EQ(ctx.ret(), -3);
  }
  Context ctx(DemoOnnx());
  ASSERT_EQ(ctx.ret(), RKNN_SUCC);
  std::vector<uint8_t> rgb = RedRectPicture();

  // The arguments are the call, its result, how many times it fails, and the query code it is
  // limited to. The count query below neither fails nor uses up the fault, which then hits the
  // first attribute query and is gone by the second.
  RknnTestFailNext(RknnCall::kQuery, -5, 1, RKNN_QUERY_OUTPUT_ATTR);
  rknn_input_output_num num{0, 0};
  EXPECT_EQ(rknn_query(ctx.get(), RKNN_QUERY_IN_OUT_NUM, &num, sizeof(num)), RKNN_SUCC)
      << "a fault for another query code passes";
  rknn_tensor_attr attr;
  std::memset(&attr, 0, sizeof(attr));
  EXPECT_EQ(rknn_query(ctx.get(), RKNN_QUERY_OUTPUT_ATTR, &attr, sizeof(attr)), -5);
  EXPECT_EQ(rknn_query(ctx.get(), RKNN_QUERY_OUTPUT_ATTR, &attr, sizeof(attr)), RKNN_SUCC);

  rknn_input in;
  std::memset(&in, 0, sizeof(in));
  in.buf = rgb.data();
  in.size = static_cast<uint32_t>(rgb.size());
  in.type = RKNN_TENSOR_UINT8;
  in.fmt = RKNN_TENSOR_NHWC;
  // Without a count, the fault hits one call and the next succeeds.
  RknnTestFailNext(RknnCall::kInputsSet, -8);
  EXPECT_EQ(rknn_inputs_set(ctx.get(), 1, &in), -8);
  ASSERT_EQ(rknn_inputs_set(ctx.get(), 1, &in), RKNN_SUCC);
  // With a count of 2, the first two runs fail and the third is real. That third run is needed, as
  // the output calls below fetch its results.
  RknnTestFailNext(RknnCall::kRun, -2, 2);
  EXPECT_EQ(rknn_run(ctx.get(), nullptr), -2);
  EXPECT_EQ(rknn_run(ctx.get(), nullptr), -2);
  ASSERT_EQ(rknn_run(ctx.get(), nullptr), RKNN_SUCC);

  std::vector<rknn_output> outs(9);
  for (uint32_t k = 0; k < 9; ++k) {
    std::memset(&outs[k], 0, sizeof(rknn_output));
    outs[k].index = k;
  }
  RknnTestFailNext(RknnCall::kOutputsGet, -9);
  EXPECT_EQ(rknn_outputs_get(ctx.get(), 9, outs.data(), nullptr), -9);
  ASSERT_EQ(rknn_outputs_get(ctx.get(), 9, outs.data(), nullptr), RKNN_SUCC);
  // An injected release failure leaves the outputs held, so the same records can be released
  // again.
  RknnTestFailNext(RknnCall::kOutputsRelease, -1);
  EXPECT_EQ(rknn_outputs_release(ctx.get(), 9, outs.data()), -1);
  EXPECT_EQ(rknn_outputs_release(ctx.get(), 9, outs.data()), RKNN_SUCC);

  // A negative duration cannot come from a real measurement, so seeing it proves that the override
  // reaches the query.
  RknnTestOverrideRunDuration(-4);
  rknn_perf_run perf{0};
  ASSERT_EQ(rknn_query(ctx.get(), RKNN_QUERY_PERF_RUN, &perf, sizeof(perf)), RKNN_SUCC);
  EXPECT_EQ(perf.run_duration, -4);

  // The failure is only seen by this call. ret_ still says success, so the Context destructor
  // calls rknn_destroy once more at the end of the test.
  RknnTestFailNext(RknnCall::kDestroy, -7);
  EXPECT_EQ(rknn_destroy(ctx.get()), -7);
  const RknnTestStats stats = RknnTestGetStats();
  // Injected failures are not counted: of three run calls two were made to fail, which leaves 1.
  // Getting and releasing outputs were each called twice with one failure.
  EXPECT_EQ(stats.runs, 1);
  EXPECT_EQ(stats.outputs_gets, 1);
  EXPECT_EQ(stats.outputs_releases, 1);
}

TEST_F(RknnStandinTest, DestroyEndsTheContext) {
  // The live count is compared with this starting value, so a context left open elsewhere would
  // not upset the test.
  const int live = RknnTestGetStats().live_contexts;
  // A bare handle is used instead of Context, whose destructor would destroy it again after the
  // test has done so.
  rknn_context c = 0;
  std::vector<uint8_t> model = DemoOnnx();
  ASSERT_EQ(rknn_init(&c, model.data(), static_cast<uint32_t>(model.size()), 0, nullptr),
            RKNN_SUCC);
  EXPECT_EQ(RknnTestGetStats().live_contexts, live + 1);
  EXPECT_EQ(rknn_destroy(c), RKNN_SUCC);
  EXPECT_EQ(RknnTestGetStats().live_contexts, live);
  // The old handle must give an error, not a crash, both for a second destroy and for the query
  // below.
  EXPECT_LT(rknn_destroy(c), 0);
  rknn_input_output_num num{0, 0};
  EXPECT_LT(rknn_query(c, RKNN_QUERY_IN_OUT_NUM, &num, sizeof(num)), 0);
}

}  // namespace
