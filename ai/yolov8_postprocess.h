// Output decoding of the YOLOv8 RKNN head: three branches of (box distribution, 80
// class scores[, score sum]) per stride, DFL box decoding in NCHW and NHWC, FP32 or 8-bit affine
// elements read in place, per-class NMS and the mapping back to frame pixels through the
// letterbox. Plain functions of their arguments: the engine passes its output attributes and the
// runtime's buffers; tests pass hand-built tensors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ai/yolov8_preprocess.h"
#include "common/media_types.h"
#include <rknn_api.h>

namespace velkor {

// One decoded cell before NMS, in model-input pixels.
struct CandidateBox {
  float x = 0.0f;  // left edge
  float y = 0.0f;  // top edge
  float width = 0.0f;
  float height = 0.0f;
  float score = 0.0f;  // best class score
  int32_t class_id = -1;
};

// The 80 COCO names in COCO order; "unknown" outside 0..79.
const char* CocoLabel(int32_t class_id);

struct DecodeSettings {
  int32_t input_width = 640;
  int32_t input_height = 640;
  float score_threshold = 0.25f;
  float nms_threshold = 0.45f;
};

// Element `index` of a tensor as float: FP32 as is, INT8/UINT8 as (q - zp) * scale, any other
// type 0. Buffers fetched with want_float set are FP32 whatever the model's own type.
float DequantizeValue(const rknn_tensor_attr& attr, const void* data, size_t index);
// Class `class_index` of cell `cell`: p*80 + q in NHWC, p + q*H*W otherwise.
float ReadScoreValue(const rknn_tensor_attr& attr, const void* data, size_t cell,
                     size_t class_index);
float ReadScoreSumValue(const rknn_tensor_attr& attr, const void* data, size_t cell);

// Decode one branch (`sum_attr`/`sum_data` may be null) and append its candidates. The box
// tensor gives the grid and the stride (input_height / grid rows).
void AppendNhwcBranchCandidates(const rknn_tensor_attr& box_attr, const void* box_data,
                                const rknn_tensor_attr& cls_attr, const void* cls_data,
                                const rknn_tensor_attr* sum_attr, const void* sum_data,
                                const DecodeSettings& settings, std::vector<CandidateBox>* out);
void AppendNchwBranchCandidates(const rknn_tensor_attr& box_attr, const void* box_data,
                                const rknn_tensor_attr& cls_attr, const void* cls_data,
                                const rknn_tensor_attr* sum_attr, const void* sum_data,
                                const DecodeSettings& settings, std::vector<CandidateBox>* out);

float IoU(const CandidateBox& a, const CandidateBox& b);
// Highest score first; drops a candidate whose IoU with a kept one of its class exceeds
// `nms_threshold`.
void ApplyNms(std::vector<CandidateBox>* candidates, float nms_threshold);

// "" when `count` outputs described by `attrs` are a head DecodeYolov8Outputs decodes, else the
// error text it would give for them.
std::string CheckYolov8Outputs(const rknn_tensor_attr* attrs, uint32_t count,
                               const DecodeSettings& settings);

// The whole decoding of `count` outputs described by `attrs` (at least `count` records). False
// with `error` for a null argument or buffer ("Post process input is null"), an output count
// that is not 6, 9, 12, ... ("Unsupported YOLOv8 output count: N"), or a branch whose tensors do
// not fit its box tensor's grid ("Unsupported YOLOv8 box/class/score-sum tensor: output N dims
// [...]"); `boxes` is then untouched.
bool DecodeYolov8Outputs(const rknn_tensor_attr* attrs, const rknn_output* outputs, uint32_t count,
                         const LetterboxInfo& letterbox, const DecodeSettings& settings,
                         std::vector<DetectionBox>* boxes, std::string* error);

}  // namespace velkor
