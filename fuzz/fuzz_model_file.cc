// The NPU stand-in's reading of model bytes (what rknn_init is given, from a file anyone may
// put in model/): the container header, the ONNX graph's inputs, outputs and nodes, and for a
// standard export its head and the graph cut there. A cut graph must read again, with exactly
// the head's tensors as its outputs and every node it keeps taken from the original graph.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "rknn_model_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rknn_standin::Presentation presentation;
  const uint8_t* onnx = nullptr;
  size_t onnx_size = 0;
  std::string error;
  if (!rknn_standin::SplitModelFile(data, size, &presentation, &onnx, &onnx_size, &error)) return 0;
  if (onnx < data || onnx_size > size || onnx + onnx_size != data + size) std::abort();
  rknn_standin::OnnxModelInfo info;
  if (!rknn_standin::ReadOnnxModelInfo(onnx, onnx_size, &info, &error)) return 0;
  rknn_standin::ExportHead head;
  if (!rknn_standin::FindExportHead(info, &head)) return 0;
  if (head.boxes.size() != head.class_logits.size() || head.boxes.empty()) std::abort();
  std::vector<std::string> tensors;
  for (size_t i = 0; i < head.boxes.size(); ++i) {
    tensors.push_back(head.boxes[i]);
    tensors.push_back(head.class_logits[i]);
  }
  const std::vector<uint8_t> cut = rknn_standin::CutGraph(onnx, onnx_size, info, tensors);
  rknn_standin::OnnxModelInfo again;
  if (!rknn_standin::ReadOnnxModelInfo(cut.data(), cut.size(), &again, &error)) std::abort();
  if (again.outputs.size() != tensors.size() || again.nodes.size() > info.nodes.size())
    std::abort();
  for (size_t i = 0; i < tensors.size(); ++i) {
    if (again.outputs[i].name != tensors[i]) std::abort();
  }
  return 0;
}
