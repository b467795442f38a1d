// Reading the model bytes given to rknn_init: the stand-in's container header and the few facts
// of an ONNX model that OpenCV does not expose (graph input shapes, output names in graph order,
// the operator set). Internal to platform/rknn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <rknn_api.h>

namespace rknn_standin {

// How the runtime presents the tensors (see the container layout in rknn_api.h).
struct Presentation {
  rknn_tensor_format input_fmt = RKNN_TENSOR_NHWC;
  rknn_tensor_type input_type = RKNN_TENSOR_UINT8;
  rknn_tensor_format output_fmt = RKNN_TENSOR_NCHW;
  rknn_tensor_type output_type = RKNN_TENSOR_FLOAT32;
  std::vector<int32_t> zero_points;  // per output; empty for a plain ONNX model
  std::vector<float> scales;
};

// Splits `data` into the presentation and the ONNX bytes. Data without the container's magic is
// taken as plain ONNX with the default presentation. False with `error` for a malformed header.
bool SplitModelFile(const uint8_t* data, size_t size, Presentation* presentation,
                    const uint8_t** onnx, size_t* onnx_size, std::string* error);

struct OnnxValue {
  std::string name;
  std::vector<int64_t> dims;  // -1 for a symbolic or missing dimension
};

struct OnnxModelInfo {
  int64_t ir_version = 0;
  int64_t opset = 0;                // of the default domain; 0 when not declared
  std::vector<OnnxValue> inputs;    // graph inputs that are not initializers
  std::vector<OnnxValue> outputs;   // in graph order
};

// Reads the ModelProto's wire format. False with `error` when the bytes are not an ONNX model
// with a graph.
bool ReadOnnxModelInfo(const uint8_t* data, size_t size, OnnxModelInfo* info, std::string* error);

}  // namespace rknn_standin
