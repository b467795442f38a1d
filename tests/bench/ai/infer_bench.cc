// Inference benchmark: where the time of one Yolov8Engine::Infer call goes, for a 1920x1080 NV12
// frame, with the RGA preprocessing path (frame in a descriptor) and the CPU path (no
// descriptor).
//
//   build/tests/bench/ai/infer_bench [calls] [model file ...]
//       (default 20 measured calls after 3 warm-up calls; the random-weight yolov8n_rk3588.rknn and
//        build/model/demo_detector_rk3588.rknn)
//
// forward: the runtime's measured forward pass (query code 4, what Infer reports as npu_us).
// pre:     Infer's preprocess_us (letterbox and colour conversion).
// post:    output decoding and NMS (DecodeYolov8Outputs, what Infer runs) timed on the outputs of
//          the same model and frame, fetched as Infer fetches them.
// rest:    the remainder of the call: the stand-in's input conversion to float planes and its
//          output copies (and quantisation), which the board's runtime does in hardware.
// Goal: pre + post <= 10 % of forward.
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ai/yolov8_engine.h"
#include "ai/yolov8_engine_testing.h"
#include "platform/rknn/rknn_test_control.h"
#include "tests/support/model_files.h"
#include "tests/support/pictures.h"

namespace {

using velkor::DetectionFrame;
using velkor::Yolov8Engine;
using velkor::Yolov8EngineTesting;

double NowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

// The test scene at 1920x1080 in a memfd, as the decoder stand-in hands pictures over.
struct SceneFrame : testing_support::DecodedPicture {
  SceneFrame() : DecodedPicture(1920, 1080, 1920, 1088, /*NV12*/ 0) {
    const std::vector<uint8_t> pixels =
        testing_support::SceneNv12(1920, 1080, 1920, 1088,
                                   {{150, 180, 360, 240, 230, 30, 30},
                                    {1050, 120, 180, 450, 40, 200, 60},
                                    {1320, 750, 450, 240, 30, 60, 220}});
    if (size() != pixels.size()) std::abort();
    std::memcpy(data(), pixels.data(), size());
  }
};

// Average microseconds of DecodeYolov8Outputs on this model's outputs for `frame`.
double MeasurePost(const std::string& path, const brannik::DecodedFrame& frame, int calls,
                   size_t* boxes) {
  Yolov8Engine engine;
  if (!engine.LoadModel(path)) return -1;
  std::vector<uint8_t> input;
  velkor::LetterboxInfo letterbox;
  if (!Yolov8EngineTesting(engine).PrepareInputImageWithCpu(frame, &input, &letterbox)) return -1;
  std::vector<uint8_t> model = testing_support::ReadBytes(path);
  rknn_context ctx = 0;
  if (rknn_init(&ctx, model.data(), static_cast<uint32_t>(model.size()), 0, nullptr) != 0)
    return -1;
  rknn_input in;
  std::memset(&in, 0, sizeof(in));
  in.buf = input.data();
  in.size = static_cast<uint32_t>(input.size());
  in.type = RKNN_TENSOR_UINT8;
  in.fmt = RKNN_TENSOR_NHWC;
  const std::vector<rknn_tensor_attr>& attrs = engine.output_attributes();
  std::vector<rknn_output> outs(attrs.size());
  for (size_t i = 0; i < outs.size(); ++i) {
    std::memset(&outs[i], 0, sizeof(rknn_output));
    outs[i].index = static_cast<uint32_t>(i);
    outs[i].want_float = engine.outputs_quantized() ? 0 : 1;
  }
  double us = -1;
  if (rknn_inputs_set(ctx, 1, &in) == 0 && rknn_run(ctx, nullptr) == 0 &&
      rknn_outputs_get(ctx, static_cast<uint32_t>(outs.size()), outs.data(), nullptr) == 0) {
    std::vector<velkor::DetectionBox> result;
    std::string error;
    const double start = NowUs();
    for (int i = 0; i < calls; ++i) {
      velkor::DecodeYolov8Outputs(attrs.data(), outs.data(), static_cast<uint32_t>(outs.size()),
                                  letterbox, velkor::DecodeSettings(), &result, &error);
    }
    us = (NowUs() - start) / calls;
    *boxes = result.size();
    rknn_outputs_release(ctx, static_cast<uint32_t>(outs.size()), outs.data());
  }
  rknn_destroy(ctx);
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  std::vector<std::string> models;
  for (int i = 2; i < argc; ++i) models.push_back(argv[i]);
  if (models.empty()) {
    models = {testing_support::RandomModelPath("yolov8n_rk3588.rknn"),
              testing_support::ModelPath("demo_detector_rk3588.rknn")};
  }
  SceneFrame scene;
  std::
      printf("Yolov8Engine::Infer, 1920x1080 NV12 frame, %d calls after 3 warm-up calls, OpenCV threads %d\n\n",
             calls, RknnTestForwardThreads());
  std::
      printf(
          "| model | path | whole call ms | forward ms (%% of call) | pre ms (%% of call) | post ms (%% of call) | "
          "rest ms (%% of call) | (pre+post)/forward | boxes |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (const std::string& path : models) {
    size_t boxes = 0;
    const double post = MeasurePost(path, scene.frame, calls, &boxes);
    for (const bool rga : {true, false}) {
      Yolov8Engine engine;
      if (!engine.LoadModel(path)) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), engine.last_error().c_str());
        return 1;
      }
      brannik::DecodedFrame frame = scene.frame;
      if (!rga) frame.fd = -1;
      DetectionFrame result;
      double whole = 0, pre = 0, forward = 0;
      for (int i = 0; i < calls + 3; ++i) {
        const double start = NowUs();
        if (!engine.Infer(frame, &result)) {
          std::fprintf(stderr, "%s: %s\n", path.c_str(), engine.last_error().c_str());
          return 1;
        }
        if (i < 3) continue;
        whole += NowUs() - start;
        pre += double(result.preprocess_us);
        forward += double(result.npu_us);
      }
      whole /= calls * 1000.0;
      pre /= calls * 1000.0;
      forward /= calls * 1000.0;
      const double post_ms = post / 1000.0;
      const double rest = whole - forward - pre - post_ms;
      const std::string name = path.substr(path.find_last_of('/') + 1);
      std::printf("| %s | %s | %.2f | %.2f (%.1f %%) | %.2f (%.1f %%) | %.3f (%.2f %%) | %.2f (%.1f %%) | %.1f %% | %zu |\n",
                  name.c_str(), rga ? "RGA" : "CPU", whole, forward, 100 * forward / whole, pre,
                  100 * pre / whole, post_ms, 100 * post_ms / whole, rest, 100 * rest / whole,
                  100 * (pre + post_ms) / forward, result.boxes.size());
    }
    (void)boxes;
  }
  return 0;
}
