// Reading the model bytes given to rknn_init: the stand-in's container header, the few facts
// of an ONNX model that OpenCV does not expose (graph input shapes, output names in graph order,
// the operator set, the nodes), the detection head inside a standard YOLOv8 export, and the
// graph cut to end at chosen tensors. Internal to platform/rknn.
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

struct OnnxNode {
  std::string op_type;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  bool has_axis = false;  // the node's integer attribute "axis"
  int64_t axis = 0;
};

struct OnnxModelInfo {
  int64_t ir_version = 0;
  int64_t opset = 0;               // of the default domain; 0 when not declared
  std::vector<OnnxValue> inputs;   // graph inputs that are not initializers
  std::vector<OnnxValue> outputs;  // in graph order
  std::vector<OnnxNode> nodes;     // in graph order
};

// Reads the ModelProto's wire format. False with `error` when the bytes are not an ONNX model
// with a graph.
bool ReadOnnxModelInfo(const uint8_t* data, size_t size, OnnxModelInfo* info, std::string* error);

// The per-stride tensors of a YOLOv8 detection head inside a standard single-output export
// (`export format=onnx`): per stride, a Concat on the channel axis of the box distribution and
// the class logits, flattened by a Reshape, the three joined by a Concat on the anchor axis before
// the decode. In the export's anchor order (finest stride first).
struct ExportHead {
  std::vector<std::string> boxes;         // [1, 4 * bins, g, g]
  std::vector<std::string> class_logits;  // [1, classes, g, g], before the sigmoid
};

// True with `head` when the graph's output is computed from such a head.
bool FindExportHead(const OnnxModelInfo& info, ExportHead* head);

// The model bytes with the graph ending at `outputs` (tensors of the graph): the graph's outputs
// are replaced by them and every node that none of them needs is left out. Everything else
// (initializers, operator sets, metadata) is kept as it is.
std::vector<uint8_t> CutGraph(const uint8_t* data, size_t size, const OnnxModelInfo& info,
                              const std::vector<std::string>& outputs);

}  // namespace rknn_standin
