// Yolov8Engine: loading and tensor description, and the inference call.
// Preprocessing lives in yolov8_preprocess.cc, output decoding in yolov8_postprocess.cc.
#include "ai/yolov8_engine.h"

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "common/clock.h"

namespace velkor {
namespace {

const char* LayoutName(int32_t code) {
  switch (code) {
    case 0:
      return "NCHW";
    case 1:
      return "NHWC";
    case 2:
      return "NC1HWC2";
    case 3:
      return "UNDEFINED";
    default:
      return "UNKNOW";
  }
}

const char* TypeName(int32_t code) {
  static const char* const kNames[] = {"FP32",  "FP16",   "INT8",  "UINT8", "INT16", "UINT16",
                                       "INT32", "UINT32", "INT64", "BOOL",  "INT4",  "BF16"};
  return code >= 0 && code < 12 ? kNames[code] : "UNKNOW";
}

}  // namespace

// Also correct after an explicit UnloadModel, because the handle is zeroed there and is not
// destroyed twice.
Yolov8Engine::~Yolov8Engine() { UnloadModel(); }

// Replaces only the stored copy; the runtime context and the tensor descriptions stay as they are.
void Yolov8Engine::Configure(const AppConfigV2& config) { config_ = config; }

// Puts the per-model state back to the values of a new engine. LoadModel relies on this both
// before loading and when describing the tensors fails.
void Yolov8Engine::UnloadModel() {
  // Goes first, while the buffer a destination handle may have been imported for is still
  // untouched.
  ReleaseRgaPreprocessResources();
  // Zero means no context. Resetting the handle after the destroy makes a repeated call harmless.
  if (context_ != 0) {
    rknn_destroy(context_);
    context_ = 0;
  }
  input_attrs_.clear();
  output_attrs_.clear();
  input_buffer_.clear();
  loaded_ = false;
  outputs_quantized_ = false;
  io_num_ = {0, 0};
  // The same defaults as the member initialisers, so the size getters give 640x640 when no model
  // is loaded.
  input_width_ = 640;
  input_height_ = 640;
  input_channels_ = 3;
  model_path_.clear();
  // The error text is wiped too; a caller that wants to report a failure has to save it before
  // unloading.
  last_error_.clear();
  model_info_.clear();
}

// Checks the path, reads the whole file, creates the context, then describes the tensors. The old
// model is gone even if the new path turns out to be bad.
bool Yolov8Engine::LoadModel(const std::string& path) {
  UnloadModel();
  if (path.empty()) {
    last_error_ = "Model path is empty";
    return false;
  }
  std::vector<char> data;
  {
    // A folder opens as a stream too, and reading it then throws: only a regular file (or a
    // link to one) is read.
    struct stat info {};
    // A failing stat is not reported here; control falls through to the open below, which sets the
    // error.
    if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
      last_error_ = "Model path is not a regular file: " + path;
      return false;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
      last_error_ = "Model file does not exist yet: " + path;
      return false;
    }
    data.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  if (data.empty()) {
    last_error_ = "Model file is empty: " + path;
    return false;
  }
  // A local handle is used so that context_ stays 0 until rknn_init has succeeded, and the
  // destructor has nothing to destroy after a failure.
  rknn_context context = 0;
  const int ret = rknn_init(&context, data.data(), static_cast<uint32_t>(data.size()), 0, nullptr);
  // Swapping with a temporary gives the memory back at once, which clear() would not do.
  std::vector<char>().swap(data);  // the runtime keeps its own copy
  if (ret < 0) {
    last_error_ = "rknn_init failed, ret=" + std::to_string(ret);
    context_ = 0;
    return false;
  }
  // Must be set before QueryTensorAttributes, which queries through context_.
  context_ = context;
  model_path_ = path;
  if (!QueryTensorAttributes()) {
    // UnloadModel clears last_error_, so the query's message is carried across it.
    const std::string error = last_error_;
    UnloadModel();
    last_error_ = error;
    return false;
  }
  last_error_.clear();
  // Set last: Infer accepts frames only once the context and all tensor records are in place.
  loaded_ = true;
  return true;
}

bool Yolov8Engine::QueryTensorAttributes() {
  const int ret = rknn_query(context_, RKNN_QUERY_IN_OUT_NUM, &io_num_, sizeof(io_num_));
  if (ret != 0) {
    last_error_ = "rknn_query io num failed, ret=" + std::to_string(ret);
    return false;
  }
  // The geometry comes from input 0, so a model without inputs cannot be described.
  if (io_num_.n_input == 0) {
    last_error_ = "RKNN model has no input tensor";
    return false;
  }
  // Attribute records of the inputs (query code 1) or outputs (code 2), index by index.
  auto query_attrs = [this](rknn_query_cmd cmd, uint32_t count,
                            std::vector<rknn_tensor_attr>* attrs, const char* failure) {
    attrs->assign(count, rknn_tensor_attr());
    for (uint32_t i = 0; i < count; ++i) {
      std::memset(&(*attrs)[i], 0, sizeof(rknn_tensor_attr));
      (*attrs)[i].index = i;
      const int result = rknn_query(context_, cmd, &(*attrs)[i], sizeof(rknn_tensor_attr));
      if (result != 0) {
        last_error_ = failure + std::to_string(result) + ", index=" + std::to_string(i);
        return false;
      }
    }
    return true;
  };
  if (!query_attrs(RKNN_QUERY_INPUT_ATTR, io_num_.n_input, &input_attrs_,
                   "rknn_query input attr failed, ret=") ||
      !query_attrs(RKNN_QUERY_OUTPUT_ATTR, io_num_.n_output, &output_attrs_,
                   "rknn_query output attr failed, ret=")) {
    return false;
  }
  outputs_quantized_ =
      !output_attrs_.empty() && output_attrs_[0].qnt_type == RKNN_TENSOR_QNT_AFFINE_ASYMMETRIC &&
      (output_attrs_[0].type == RKNN_TENSOR_INT8 || output_attrs_[0].type == RKNN_TENSOR_UINT8);
  const rknn_tensor_attr& in = input_attrs_[0];
  if (in.fmt == RKNN_TENSOR_NCHW) {
    input_channels_ = static_cast<int32_t>(in.dims[1]);
    input_height_ = static_cast<int32_t>(in.dims[2]);
    input_width_ = static_cast<int32_t>(in.dims[3]);
  } else {
    input_height_ = static_cast<int32_t>(in.dims[1]);
    input_width_ = static_cast<int32_t>(in.dims[2]);
    input_channels_ = static_cast<int32_t>(in.dims[3]);
  }
  model_info_ = "inputs=" + std::to_string(io_num_.n_input) +
                " outputs=" + std::to_string(io_num_.n_output) +
                " input_fmt=" + LayoutName(in.fmt) + " input_type=" + TypeName(in.type) +
                " input_dims=" + std::to_string(input_width_) + "x" +
                std::to_string(input_height_) + "x" + std::to_string(input_channels_);
  // A model the decoder cannot read (other classes, another head, not a detector) is refused
  // here, once, rather than at every inference.
  DecodeSettings settings;
  settings.input_width = input_width_;
  settings.input_height = input_height_;
  const std::string problem = CheckYolov8Outputs(output_attrs_.data(), io_num_.n_output, settings);
  if (!problem.empty()) {
    last_error_ =
        "Model is not a YOLOv8 detector of the 80 COCO classes (per stride a box "
        "distribution, 80 class scores and optionally their sum): " +
        problem;
    return false;
  }
  return true;
}

bool Yolov8Engine::PostProcessOutputs(const rknn_output* outputs, const LetterboxInfo& letterbox,
                                      DetectionFrame* result) {
  if (outputs == nullptr || result == nullptr) {
    last_error_ = "Post process input is null";
    return false;
  }
  DecodeSettings settings;
  settings.input_width = input_width_;
  settings.input_height = input_height_;
  settings.score_threshold = score_threshold_;
  settings.nms_threshold = nms_threshold_;
  // Raw 8-bit buffers need the model's own types, zero points and scales.
  if (outputs_quantized_) {
    return DecodeYolov8Outputs(output_attrs_.data(), outputs, io_num_.n_output, letterbox, settings,
                               &result->boxes, &last_error_);
  }
  // Outputs other than 8-bit affine ones were fetched with want_float set: whatever type the
  // model declares (FP16, INT16, DFP INT8, ...), the buffers hold 32-bit floats.
  std::vector<rknn_tensor_attr> as_float = output_attrs_;
  // The types are changed in a copy, since output_attributes() shows the originals and later
  // frames start from them again.
  for (rknn_tensor_attr& attr : as_float) {
    attr.type = RKNN_TENSOR_FLOAT32;
    attr.qnt_type = RKNN_TENSOR_QNT_NONE;
  }
  return DecodeYolov8Outputs(as_float.data(), outputs, io_num_.n_output, letterbox, settings,
                             &result->boxes, &last_error_);
}

bool Yolov8Engine::Infer(const brannik::DecodedFrame& frame, DetectionFrame* result) {
  if (!loaded_) {
    last_error_ = "RKNN model is not loaded";
    return false;
  }
  if (result == nullptr) {
    last_error_ = "Detection output pointer is null";
    return false;
  }
  if (frame.virt_addr == nullptr && frame.fd < 0) {
    last_error_ = "Decoded frame has neither CPU address nor dmabuf fd";
    return false;
  }
  LetterboxInfo letterbox;
  const int64_t t0 = MonotonicUs();
  if (!PrepareInputImage(frame, &input_buffer_, &letterbox)) return false;
  const int64_t t1 = MonotonicUs();
  if (!MaybeDumpAiInput(input_buffer_, frame.pts_ms)) return false;

  rknn_input input;
  std::memset(&input, 0, sizeof(input));
  input.index = 0;
  input.buf = input_buffer_.data();
  input.size = static_cast<uint32_t>(input_buffer_.size());
  input.pass_through = 0;
  input.type = RKNN_TENSOR_UINT8;
  input.fmt = RKNN_TENSOR_NHWC;
  int ret = rknn_inputs_set(context_, 1, &input);
  if (ret < 0) {
    last_error_ = "rknn_inputs_set failed, ret=" + std::to_string(ret);
    return false;
  }
  const int64_t t2 = MonotonicUs();
  ret = rknn_run(context_, nullptr);
  if (ret < 0) {
    last_error_ = "rknn_run failed, ret=" + std::to_string(ret);
    return false;
  }
  const uint32_t count = io_num_.n_output;
  std::unique_ptr<rknn_output[]> outputs(new rknn_output[count]());
  for (uint32_t i = 0; i < count; ++i) {
    outputs[i].index = i;
    outputs[i].want_float = outputs_quantized_ ? 0 : 1;
    outputs[i].is_prealloc = 0;
    outputs[i].buf = nullptr;
    outputs[i].size = 0;
  }
  ret = rknn_outputs_get(context_, count, outputs.get(), nullptr);
  if (ret < 0) {
    last_error_ = "rknn_outputs_get failed, ret=" + std::to_string(ret);
    return false;
  }
  // Decode into a copy so that a failure leaves the caller's result unchanged.
  DetectionFrame decoded;
  const bool decoded_ok = PostProcessOutputs(outputs.get(), letterbox, &decoded);
  rknn_outputs_release(context_, count, outputs.get());
  if (!decoded_ok) return false;
  const int64_t t3 = MonotonicUs();

  int64_t npu_us = t3 - t2;
  rknn_perf_run perf;
  perf.run_duration = 0;
  if (rknn_query(context_, RKNN_QUERY_PERF_RUN, &perf, sizeof(perf)) == 0 &&
      perf.run_duration > 0) {
    npu_us = perf.run_duration;
  }
  result->boxes.swap(decoded.boxes);
  result->pts_ms = frame.pts_ms;
  result->frame_width = frame.width;
  result->frame_height = frame.height;
  result->input_width = input_width_;
  result->input_height = input_height_;
  result->preprocess_us = t1 - t0;
  result->npu_us = npu_us;
  last_error_.clear();
  return true;
}

}  // namespace velkor
