// The NPU-runtime stand-in on OpenCV DNN. See rknn_api.h for the contract.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "common/thread_annotations.h"
#include "platform/rknn/export_head.h"
#include "platform/rknn/rknn_model_file.h"
#include "platform/rknn/rknn_test_control.h"
#include <rknn_api.h>

namespace {

using rknn_standin::Presentation;

size_t ElementBytes(rknn_tensor_type type) {
  if (type == RKNN_TENSOR_FLOAT16) return 2;
  return type == RKNN_TENSOR_INT8 || type == RKNN_TENSOR_UINT8 ? 1 : 4;
}

bool Is8Bit(rknn_tensor_type type) { return type == RKNN_TENSOR_INT8 || type == RKNN_TENSOR_UINT8; }

// One loaded model with its presentation. Only the thread that holds the context uses it.
struct Context {
  cv::dnn::Net net;
  Presentation presentation;
  std::string input_name;
  int input_height = 0;
  int input_width = 0;
  std::vector<std::string> output_names;        // as presented
  std::vector<std::vector<int>> output_shapes;  // as presented before any transposition (NCHW)
  // The tensors the network computes: the graph's outputs, or for a standard export the
  // per-stride box and class-logit tensors inside it, from which the head is presented.
  std::vector<std::string> network_outputs;
  bool head_from_export = false;

  cv::Mat input_blob;  // [1, 3, H, W] float, 0..1
  bool input_set = false;
  std::vector<cv::Mat> results;  // of the last run
  int64_t last_run_us = 0;
  std::vector<std::vector<uint8_t>> output_buffers;  // handed out by rknn_outputs_get
};

// Process-wide state, guarded by g_mutex. Contexts are shared so that a call in progress keeps
// its context alive while another thread destroys it (an error of the caller, never a crash).
velkor::Mutex g_mutex;
std::map<rknn_context, std::shared_ptr<Context>> g_contexts GUARDED_BY(g_mutex);
rknn_context g_next_context GUARDED_BY(g_mutex) = 1;
RknnTestStats g_stats GUARDED_BY(g_mutex);
struct Fault {
  int result = 0;
  int count = 0;
  int query_cmd = -1;
};
std::map<RknnCall, Fault> g_faults GUARDED_BY(g_mutex);
int g_input_channels_override GUARDED_BY(g_mutex) = 0;
bool g_override_duration GUARDED_BY(g_mutex) = false;
int64_t g_duration_override_us GUARDED_BY(g_mutex) = 0;

// True (with *result) when an injected fault answers this call.
bool TakeFault(RknnCall call, int* result, int query_cmd = -1) {
  velkor::MutexLock lock(g_mutex);
  auto it = g_faults.find(call);
  if (it == g_faults.end() || it->second.count <= 0) return false;
  if (call == RknnCall::kQuery && it->second.query_cmd >= 0 && it->second.query_cmd != query_cmd) {
    return false;
  }
  --it->second.count;
  *result = it->second.result;
  return true;
}

std::shared_ptr<Context> Find(rknn_context context) {
  velkor::MutexLock lock(g_mutex);
  auto it = g_contexts.find(context);
  return it == g_contexts.end() ? nullptr : it->second;
}

void Count(int RknnTestStats::*counter) {
  velkor::MutexLock lock(g_mutex);
  ++(g_stats.*counter);
}

// The presented dims of an output computed as `shape` (NCHW when 4-D).
std::vector<uint32_t> PresentedDims(const std::vector<int>& shape, rknn_tensor_format fmt) {
  std::vector<uint32_t> dims(shape.begin(), shape.end());
  if (fmt == RKNN_TENSOR_NHWC && dims.size() == 4) dims = {dims[0], dims[2], dims[3], dims[1]};
  return dims;
}

void FillAttr(rknn_tensor_attr* attr, const std::string& name, const std::vector<uint32_t>& dims,
              rknn_tensor_format fmt, rknn_tensor_type type, int32_t zp, float scale) {
  const uint32_t index = attr->index;
  std::memset(attr, 0, sizeof(*attr));
  attr->index = index;
  attr->n_dims = static_cast<uint32_t>(std::min<size_t>(dims.size(), RKNN_MAX_DIMS));
  uint32_t elems = 1;
  for (uint32_t d = 0; d < attr->n_dims; ++d) {
    attr->dims[d] = dims[d];
    elems *= dims[d];
  }
  std::strncpy(attr->name, name.c_str(), RKNN_MAX_NAME_LEN - 1);
  attr->n_elems = elems;
  attr->size = static_cast<uint32_t>(elems * ElementBytes(type));
  attr->fmt = fmt;
  attr->type = type;
  attr->qnt_type = Is8Bit(type) ? RKNN_TENSOR_QNT_AFFINE_ASYMMETRIC : RKNN_TENSOR_QNT_NONE;
  attr->zp = Is8Bit(type) ? zp : 0;
  attr->scale = Is8Bit(type) ? scale : 1.0f;
}

// Calls emit(k, value) for each element of output `i` of the last run, k in the presented order
// (the network's NCHW order, or NHWC when the presentation says so).
template <typename Emit>
void ForEachPresented(const Context& ctx, size_t i, Emit emit) {
  const cv::Mat& result = ctx.results[i];
  const float* src = result.ptr<float>();
  const size_t total = result.total();
  const std::vector<int>& shape = ctx.output_shapes[i];
  if (ctx.presentation.output_fmt != RKNN_TENSOR_NHWC || shape.size() != 4) {
    for (size_t k = 0; k < total; ++k) emit(k, src[k]);
    return;
  }
  const size_t c = shape[1], hw = static_cast<size_t>(shape[2]) * shape[3];
  size_t k = 0;
  for (size_t n = 0; n < static_cast<size_t>(shape[0]); ++n) {
    const float* plane = src + n * c * hw;
    for (size_t p = 0; p < hw; ++p) {
      for (size_t ch = 0; ch < c; ++ch) emit(k++, plane[ch * hw + p]);
    }
  }
}

// round(value / scale) + zp, saturated to low..high (NaN gives low). The rounding is roundf's
// (halves away from zero), written out so that it inlines.
inline int32_t Quantize(float value, int32_t zp, float scale, int32_t low, int32_t high) {
  float r = value / scale;
  if (!(r > -1e6f)) r = -1e6f;
  if (r > 1e6f) r = 1e6f;
  int32_t q = static_cast<int32_t>(r);  // toward zero; r - q is exact below 2^23
  const float frac = r - static_cast<float>(q);
  if (frac >= 0.5f) ++q;
  if (frac <= -0.5f) --q;
  q += zp;
  return q < low ? low : (q > high ? high : q);
}

// The bytes of output `i` as the caller asked for them.
std::vector<uint8_t> OutputBytes(const Context& ctx, size_t i, bool want_float) {
  const size_t total = ctx.results[i].total();
  const rknn_tensor_type type = ctx.presentation.output_type;
  std::vector<uint8_t> bytes;
  if (type == RKNN_TENSOR_FLOAT16 && !want_float) {
    bytes.resize(total * sizeof(cv::float16_t));
    cv::float16_t* out = reinterpret_cast<cv::float16_t*>(bytes.data());
    ForEachPresented(ctx, i, [out](size_t k, float v) { out[k] = cv::float16_t(v); });
    return bytes;
  }
  if (!Is8Bit(type) || want_float) bytes.resize(total * sizeof(float));
  float* floats = reinterpret_cast<float*>(bytes.data());
  if (type == RKNN_TENSOR_FLOAT16) {  // halves widened again
    ForEachPresented(
        ctx, i, [floats](size_t k, float v) { floats[k] = static_cast<float>(cv::float16_t(v)); });
    return bytes;
  }
  if (!Is8Bit(type)) {
    ForEachPresented(ctx, i, [floats](size_t k, float v) { floats[k] = v; });
    return bytes;
  }
  const int32_t zp = ctx.presentation.zero_points[i];
  const float scale = ctx.presentation.scales[i];
  const int32_t low = type == RKNN_TENSOR_INT8 ? -128 : 0;
  const int32_t high = low + 255;
  if (want_float) {
    ForEachPresented(ctx, i, [=](size_t k, float v) {
      floats[k] = static_cast<float>(Quantize(v, zp, scale, low, high) - zp) * scale;
    });
    return bytes;
  }
  bytes.resize(total);
  uint8_t* out = bytes.data();
  ForEachPresented(ctx, i, [=](size_t k, float v) {
    // Two's complement: the low byte of an INT8 value is its byte.
    out[k] = static_cast<uint8_t>(Quantize(v, zp, scale, low, high) & 0xFF);
  });
  return bytes;
}

// The board's runtime says why it refuses a model on a line of its own ("E RKNN: ...") on
// standard error before rknn_init returns; so does this one.
int RefuseModel(const std::string& reason) {
  fprintf(stderr, "E RKNN: rknn_init: %s\n", reason.c_str());
  fflush(stderr);
  return RKNN_ERR_MODEL_INVALID;
}

int LoadContext(const uint8_t* data, size_t size, Context* ctx) {
  const uint8_t* onnx = nullptr;
  size_t onnx_size = 0;
  std::string error;
  if (!rknn_standin::SplitModelFile(data, size, &ctx->presentation, &onnx, &onnx_size, &error)) {
    return RefuseModel(error);
  }
  rknn_standin::OnnxModelInfo info;
  if (!rknn_standin::ReadOnnxModelInfo(onnx, onnx_size, &info, &error)) return RefuseModel(error);
  if (info.inputs.size() != 1) {
    return RefuseModel("the model has " + std::to_string(info.inputs.size()) +
                       " inputs; one [1, 3, H, W] input is supported");
  }
  const std::vector<int64_t>& dims = info.inputs[0].dims;
  if (dims.size() != 4 || dims[0] != 1 || dims[1] != 3 || dims[2] <= 0 || dims[3] <= 0 ||
      dims[2] > 8192 || dims[3] > 8192) {
    std::string shape;
    for (int64_t d : dims) shape += (shape.empty() ? "" : ", ") + std::to_string(d);
    return RefuseModel("input shape [" + shape + "] is not a static [1, 3, H, W] of at most 8192");
  }
  // A standard export is run up to the per-stride tensors of its head; the decode after them
  // (which the engine does itself) is cut off.
  rknn_standin::ExportHead head;
  std::vector<uint8_t> cut;
  ctx->head_from_export = rknn_standin::FindExportHead(info, &head);
  if (ctx->head_from_export) {
    for (size_t i = 0; i < head.boxes.size(); ++i) {
      ctx->network_outputs.push_back(head.boxes[i]);
      ctx->network_outputs.push_back(head.class_logits[i]);
    }
    cut = rknn_standin::CutGraph(onnx, onnx_size, info, ctx->network_outputs);
    onnx = cut.data();
    onnx_size = cut.size();
  } else {
    for (const auto& output : info.outputs) ctx->network_outputs.push_back(output.name);
  }
  const size_t presented = ctx->head_from_export ? 3 * head.boxes.size() : info.outputs.size();
  if (!ctx->presentation.zero_points.empty() && ctx->presentation.zero_points.size() != presented) {
    return RefuseModel("the container describes " +
                       std::to_string(ctx->presentation.zero_points.size()) +
                       " outputs, the network has " + std::to_string(presented));
  }
  if (ctx->presentation.zero_points.empty()) {
    ctx->presentation.zero_points.assign(presented, 0);
    ctx->presentation.scales.assign(presented, 1.0f);
  }
  ctx->input_name = info.inputs[0].name;
  ctx->input_height = static_cast<int>(dims[2]);
  ctx->input_width = static_cast<int>(dims[3]);
  try {
    ctx->net = cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(onnx), onnx_size);
    if (ctx->net.empty()) return RefuseModel("the network could not be built");
    // One run on a zero picture: proves the graph runs and gives the output shapes.
    const int shape[] = {1, 3, ctx->input_height, ctx->input_width};
    ctx->input_blob = cv::Mat(4, shape, CV_32F, cv::Scalar(0));
    ctx->net.setInput(ctx->input_blob, ctx->input_name);
    std::vector<cv::Mat> outs;
    ctx->net.forward(outs, ctx->network_outputs);
    if (outs.size() != ctx->network_outputs.size())
      return RefuseModel("a test run gave the wrong output count");
    for (const cv::Mat& out : outs) {
      if (out.type() != CV_32F || !out.isContinuous()) return RefuseModel("an output is not FP32");
    }
    if (ctx->head_from_export) {
      const std::string why = rknn_standin::DescribeExportHead(
          outs, ctx->input_height, &ctx->output_names, &ctx->output_shapes);
      if (!why.empty()) return RefuseModel(why);
    } else {
      ctx->output_names = ctx->network_outputs;
      for (const cv::Mat& out : outs)
        ctx->output_shapes.emplace_back(out.size.p, out.size.p + out.dims);
    }
  } catch (const cv::Exception& e) {
    // OpenCV's text names the node, the operator or the opset it cannot load.
    std::string what = e.what();
    while (!what.empty() && (what.back() == '\n' || what.back() == ' ')) what.pop_back();
    for (char& c : what) {
      if (c == '\n') c = ' ';
    }
    return RefuseModel("cannot load the network: " + what);
  }
  return RKNN_SUCC;
}

// The board's NPU is a device of its own beside the CPU. Here the forward pass runs on the CPU
// cores that decode and encode the video, so by default it takes one thread: on a 2-core PC
// that leaves the other core to the video, which then stays real-time while detection runs at
// whatever rate one core gives. RKNN_STANDIN_THREADS=N gives it N threads (0: OpenCV's own
// choice, every core). Read once, at the first rknn_init of the process.
constexpr int kDefaultForwardThreads = 1;

void ApplyForwardThreadSetting() {
  static std::once_flag once;
  std::call_once(once, [] {
    int threads = kDefaultForwardThreads;
    if (const char* setting = std::getenv("RKNN_STANDIN_THREADS")) {
      char* end = nullptr;
      const long value = std::strtol(setting, &end, 10);
      if (end != setting && *end == '\0' && value >= 0 && value <= 256)
        threads = static_cast<int>(value);
    }
    cv::setNumThreads(threads == 0 ? -1 : threads);
  });
}

// The board's NPU never takes CPU time from the video. Here the forward pass does, so the thread
// that runs it yields: at its first run it is given nice 10, and the decoding and encoding
// threads come first when both want a core. Nice only ever goes up, which needs no privilege; the
// setting stays with the thread (the caller's inference thread).
constexpr int kForwardNice = 10;

void LowerForwardThreadPriority() {
  thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  const id_t tid = static_cast<id_t>(syscall(SYS_gettid));
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, tid);
  if (errno == 0 && current < kForwardNice) setpriority(PRIO_PROCESS, tid, kForwardNice);
}

}  // namespace

extern "C" {

int rknn_init(rknn_context* context, void* model, uint32_t size, uint32_t flag, void* extend) {
  (void)flag;
  (void)extend;
  int fault = 0;
  if (TakeFault(RknnCall::kInit, &fault)) return fault;
  if (context == nullptr || model == nullptr || size == 0) return RKNN_ERR_PARAM_INVALID;
  ApplyForwardThreadSetting();
  auto ctx = std::make_shared<Context>();
  const int ret = LoadContext(static_cast<const uint8_t*>(model), size, ctx.get());
  if (ret != RKNN_SUCC) return ret;
  velkor::MutexLock lock(g_mutex);
  *context = g_next_context++;
  g_contexts[*context] = std::move(ctx);
  ++g_stats.inits;
  ++g_stats.live_contexts;
  return RKNN_SUCC;
}

int rknn_destroy(rknn_context context) {
  int fault = 0;
  if (TakeFault(RknnCall::kDestroy, &fault)) return fault;
  velkor::MutexLock lock(g_mutex);
  if (g_contexts.erase(context) == 0) return RKNN_ERR_CTX_INVALID;
  ++g_stats.destroys;
  --g_stats.live_contexts;
  return RKNN_SUCC;
}

int rknn_query(rknn_context context, rknn_query_cmd cmd, void* info, uint32_t size) {
  int fault = 0;
  if (TakeFault(RknnCall::kQuery, &fault, cmd)) return fault;
  std::shared_ptr<Context> ctx = Find(context);
  if (!ctx) return RKNN_ERR_CTX_INVALID;
  if (info == nullptr) return RKNN_ERR_PARAM_INVALID;
  const Presentation& p = ctx->presentation;
  switch (cmd) {
    case RKNN_QUERY_IN_OUT_NUM: {
      if (size < sizeof(rknn_input_output_num)) return RKNN_ERR_PARAM_INVALID;
      auto* num = static_cast<rknn_input_output_num*>(info);
      num->n_input = 1;
      num->n_output = static_cast<uint32_t>(ctx->output_names.size());
      return RKNN_SUCC;
    }
    case RKNN_QUERY_INPUT_ATTR: {
      if (size < sizeof(rknn_tensor_attr)) return RKNN_ERR_PARAM_INVALID;
      auto* attr = static_cast<rknn_tensor_attr*>(info);
      if (attr->index != 0) return RKNN_ERR_PARAM_INVALID;
      const uint32_t h = ctx->input_height, w = ctx->input_width;
      uint32_t c = 3;
      {
        velkor::MutexLock lock(g_mutex);
        if (g_input_channels_override > 0) c = static_cast<uint32_t>(g_input_channels_override);
      }
      const std::vector<uint32_t> dims = p.input_fmt == RKNN_TENSOR_NHWC
                                             ? std::vector<uint32_t>{1, h, w, c}
                                             : std::vector<uint32_t>{1, c, h, w};
      FillAttr(attr, ctx->input_name, dims, p.input_fmt, p.input_type, 0, 1.0f);
      attr->qnt_type = RKNN_TENSOR_QNT_NONE;
      attr->scale = 1.0f;
      return RKNN_SUCC;
    }
    case RKNN_QUERY_OUTPUT_ATTR: {
      if (size < sizeof(rknn_tensor_attr)) return RKNN_ERR_PARAM_INVALID;
      auto* attr = static_cast<rknn_tensor_attr*>(info);
      const uint32_t i = attr->index;
      if (i >= ctx->output_names.size()) return RKNN_ERR_PARAM_INVALID;
      FillAttr(attr, ctx->output_names[i], PresentedDims(ctx->output_shapes[i], p.output_fmt),
               p.output_fmt, p.output_type, p.zero_points[i], p.scales[i]);
      return RKNN_SUCC;
    }
    case RKNN_QUERY_PERF_RUN: {
      if (size < sizeof(rknn_perf_run)) return RKNN_ERR_PARAM_INVALID;
      velkor::MutexLock lock(g_mutex);
      static_cast<rknn_perf_run*>(info)->run_duration =
          g_override_duration ? g_duration_override_us : ctx->last_run_us;
      return RKNN_SUCC;
    }
  }
  return RKNN_ERR_PARAM_INVALID;
}

int rknn_inputs_set(rknn_context context, uint32_t n_inputs, rknn_input inputs[]) {
  int fault = 0;
  if (TakeFault(RknnCall::kInputsSet, &fault)) return fault;
  std::shared_ptr<Context> ctx = Find(context);
  if (!ctx) return RKNN_ERR_CTX_INVALID;
  if (n_inputs != 1 || inputs == nullptr) return RKNN_ERR_PARAM_INVALID;
  const rknn_input& in = inputs[0];
  const bool is_u8 = in.type == RKNN_TENSOR_UINT8;
  if (in.index != 0 || in.buf == nullptr || in.pass_through != 0 ||
      (!is_u8 && in.type != RKNN_TENSOR_FLOAT32) ||
      (in.fmt != RKNN_TENSOR_NHWC && in.fmt != RKNN_TENSOR_NCHW)) {
    return RKNN_ERR_INPUT_INVALID;
  }
  const int h = ctx->input_height, w = ctx->input_width;
  const size_t elems = static_cast<size_t>(h) * w * 3;
  if (in.size != elems * (is_u8 ? 1 : sizeof(float))) return RKNN_ERR_INPUT_INVALID;
  const int shape[] = {1, 3, h, w};
  ctx->input_blob.create(4, shape, CV_32F);
  float* dst = ctx->input_blob.ptr<float>();
  const size_t plane = static_cast<size_t>(h) * w;
  constexpr float kScale = 1.0f / 255.0f;
  if (is_u8 && in.fmt == RKNN_TENSOR_NHWC) {  // the board's form, and the engine's
    const uint8_t* src = static_cast<const uint8_t*>(in.buf);
    float* r = dst;
    float* g = dst + plane;
    float* b = dst + 2 * plane;
    for (size_t p = 0; p < plane; ++p, src += 3) {
      r[p] = src[0] * kScale;
      g[p] = src[1] * kScale;
      b[p] = src[2] * kScale;
    }
    ctx->input_set = true;
    return RKNN_SUCC;
  }
  // Other forms: NHWC pixels go to three planes; NCHW ones are already planar.
  for (size_t p = 0; p < plane; ++p) {
    for (size_t c = 0; c < 3; ++c) {
      const size_t src_index = in.fmt == RKNN_TENSOR_NHWC ? p * 3 + c : c * plane + p;
      const float v = is_u8 ? static_cast<const uint8_t*>(in.buf)[src_index]
                            : static_cast<const float*>(in.buf)[src_index];
      dst[c * plane + p] = v * kScale;
    }
  }
  ctx->input_set = true;
  return RKNN_SUCC;
}

int rknn_run(rknn_context context, void* extend) {
  (void)extend;
  int fault = 0;
  if (TakeFault(RknnCall::kRun, &fault)) return fault;
  std::shared_ptr<Context> ctx = Find(context);
  if (!ctx) return RKNN_ERR_CTX_INVALID;
  if (!ctx->input_set) return RKNN_ERR_INPUT_INVALID;
  LowerForwardThreadPriority();
  try {
    const auto start = std::chrono::steady_clock::now();
    ctx->net.setInput(ctx->input_blob, ctx->input_name);
    std::vector<cv::Mat> results;
    ctx->net.forward(results, ctx->network_outputs);
    if (ctx->head_from_export) results = rknn_standin::PresentExportHead(results);
    const auto end = std::chrono::steady_clock::now();
    // The network's own output memory, read until the next run of this context replaces it.
    ctx->results.swap(results);
    ctx->last_run_us = std::chrono::duration_cast<std::chrono::microseconds>(end - start).count();
  } catch (const cv::Exception&) {
    return RKNN_ERR_FAIL;
  }
  Count(&RknnTestStats::runs);
  return RKNN_SUCC;
}

int rknn_outputs_get(rknn_context context, uint32_t n_outputs, rknn_output outputs[],
                     void* extend) {
  (void)extend;
  int fault = 0;
  if (TakeFault(RknnCall::kOutputsGet, &fault)) return fault;
  std::shared_ptr<Context> ctx = Find(context);
  if (!ctx) return RKNN_ERR_CTX_INVALID;
  if (outputs == nullptr || n_outputs != ctx->output_names.size()) return RKNN_ERR_PARAM_INVALID;
  if (ctx->results.size() != ctx->output_names.size()) return RKNN_ERR_OUTPUT_INVALID;
  std::vector<std::vector<uint8_t>> buffers(n_outputs);
  for (uint32_t k = 0; k < n_outputs; ++k) {
    const uint32_t i = outputs[k].index;
    if (i >= n_outputs) return RKNN_ERR_PARAM_INVALID;
    buffers[k] = OutputBytes(*ctx, i, outputs[k].want_float != 0);
    if (outputs[k].is_prealloc &&
        (outputs[k].buf == nullptr || outputs[k].size < buffers[k].size())) {
      return RKNN_ERR_PARAM_INVALID;
    }
  }
  for (uint32_t k = 0; k < n_outputs; ++k) {
    outputs[k].size = static_cast<uint32_t>(buffers[k].size());
    if (outputs[k].is_prealloc) {
      std::memcpy(outputs[k].buf, buffers[k].data(), buffers[k].size());
      buffers[k].clear();
    } else {
      outputs[k].buf = buffers[k].data();
    }
  }
  // Moving the vectors keeps their data pointers, which the caller now holds.
  ctx->output_buffers = std::move(buffers);
  Count(&RknnTestStats::outputs_gets);
  return RKNN_SUCC;
}

int rknn_outputs_release(rknn_context context, uint32_t n_outputs, rknn_output outputs[]) {
  int fault = 0;
  if (TakeFault(RknnCall::kOutputsRelease, &fault)) return fault;
  std::shared_ptr<Context> ctx = Find(context);
  if (!ctx) return RKNN_ERR_CTX_INVALID;
  if (outputs == nullptr || n_outputs != ctx->output_names.size()) return RKNN_ERR_PARAM_INVALID;
  for (uint32_t k = 0; k < n_outputs; ++k) {
    if (!outputs[k].is_prealloc) outputs[k].buf = nullptr;
  }
  ctx->output_buffers.clear();
  Count(&RknnTestStats::outputs_releases);
  return RKNN_SUCC;
}

}  // extern "C"

void RknnTestFailNext(RknnCall call, int result, int count, int query_cmd) {
  velkor::MutexLock lock(g_mutex);
  g_faults[call] = Fault{result, count, query_cmd};
}

void RknnTestOverrideRunDuration(int64_t run_duration_us) {
  velkor::MutexLock lock(g_mutex);
  g_override_duration = true;
  g_duration_override_us = run_duration_us;
}

void RknnTestPresentInputChannels(int channels) {
  velkor::MutexLock lock(g_mutex);
  g_input_channels_override = channels;
}

RknnTestStats RknnTestGetStats() {
  velkor::MutexLock lock(g_mutex);
  return g_stats;
}

int RknnTestForwardThreads() { return cv::getNumThreads(); }

void RknnTestReset() {
  velkor::MutexLock lock(g_mutex);
  const int live = g_stats.live_contexts;
  g_stats = RknnTestStats();
  g_stats.live_contexts = live;
  g_faults.clear();
  g_override_duration = false;
  g_duration_override_us = 0;
  g_input_channels_override = 0;
}
