#include "ai/yolov8_postprocess.h"

#include <algorithm>
#include <cmath>

namespace velkor {
namespace {

// Used as the label count, the required channel count of the class tensor and the NHWC index step,
// so all three change together.
constexpr int32_t kNumClasses = 80;
constexpr uint32_t kMaxBins = 16;  // the NCHW decoder gathers at most 64 box values per cell

const char* const kCocoLabels[kNumClasses] = {"person",        "bicycle",      "car",
                                              "motorcycle",    "airplane",     "bus",
                                              "train",         "truck",        "boat",
                                              "traffic light", "fire hydrant", "stop sign",
                                              "parking meter", "bench",        "bird",
                                              "cat",           "dog",          "horse",
                                              "sheep",         "cow",          "elephant",
                                              "bear",          "zebra",        "giraffe",
                                              "backpack",      "umbrella",     "handbag",
                                              "tie",           "suitcase",     "frisbee",
                                              "skis",          "snowboard",    "sports ball",
                                              "kite",          "baseball bat", "baseball glove",
                                              "skateboard",    "surfboard",    "tennis racket",
                                              "bottle",        "wine glass",   "cup",
                                              "fork",          "knife",        "spoon",
                                              "bowl",          "banana",       "apple",
                                              "sandwich",      "orange",       "broccoli",
                                              "carrot",        "hot dog",      "pizza",
                                              "donut",         "cake",         "chair",
                                              "couch",         "potted plant", "bed",
                                              "dining table",  "toilet",       "tv",
                                              "laptop",        "mouse",        "remote",
                                              "keyboard",      "cell phone",   "microwave",
                                              "oven",          "toaster",      "sink",
                                              "refrigerator",  "book",         "clock",
                                              "vase",          "scissors",     "teddy bear",
                                              "hair drier",    "toothbrush"};

// Grid of a 4-D box tensor and its bins per side; false when it cannot be decoded.
struct BranchGeometry {
  uint32_t gh = 0, gw = 0, bins = 0;
  float stride = 0.0f;
};

// Reads rows, columns and channels by layout. A [1,64,80,80] NCHW tensor gives an 80x80 grid and
// 64 / 4 = 16 bins; with input height 640 the stride is 640 / 80 = 8. The one stride, taken from
// the height, serves both axes.
bool BranchGeometryOf(const rknn_tensor_attr& box, bool nhwc, const DecodeSettings& settings,
                      BranchGeometry* g) {
  if (box.n_dims != 4) return false;
  g->gh = nhwc ? box.dims[1] : box.dims[2];
  g->gw = nhwc ? box.dims[2] : box.dims[3];
  const uint32_t channels = nhwc ? box.dims[3] : box.dims[1];
  g->bins = channels / 4;
  // Zero rows would divide by zero in the stride below, and zero bins would leave the softmax with
  // nothing to sum.
  if (g->gh == 0 || g->gw == 0 || g->bins == 0) return false;
  g->stride = static_cast<float>(settings.input_height / static_cast<int32_t>(g->gh));
  return true;
}

// Steps 1 and 2 of a cell: the score-sum gate and the best class. False when the cell is skipped.
bool BestClass(const rknn_tensor_attr& cls_attr, const void* cls_data,
               const rknn_tensor_attr* sum_attr, const void* sum_data, size_t cell, float threshold,
               float* best, int32_t* best_class) {
  if (sum_attr != nullptr && sum_data != nullptr &&
      ReadScoreSumValue(*sum_attr, sum_data, cell) < threshold) {
    return false;
  }
  *best = 0.0f;
  *best_class = -1;
  for (int32_t q = 0; q < kNumClasses; ++q) {
    const float score = ReadScoreValue(cls_attr, cls_data, cell, static_cast<size_t>(q));
    if (score > threshold && score > *best) {
      *best = score;
      *best_class = q;
    }
  }
  return *best_class >= 0;
}

// Steps 4 and 5: the softmax expectation of each side's bins and the candidate box. `value(s, t)`
// reads bin t of side s.
template <typename ReadBin>
CandidateBox DecodeBox(ReadBin value, uint32_t bins, uint32_t gx, uint32_t gy, float stride,
                       float score, int32_t class_id) {
  float d[4];
  for (uint32_t s = 0; s < 4; ++s) {
    float m = -3.4028235e38f;
    // Subtracting the largest bin makes every exponent zero or negative, so exp cannot overflow,
    // and the largest term is 1, so total is never zero for finite input.
    for (uint32_t t = 0; t < bins; ++t) m = std::max(m, value(s, t));
    float weighted = 0.0f, total = 0.0f;
    for (uint32_t t = 0; t < bins; ++t) {
      const float e = std::exp(value(s, t) - m);
      weighted += static_cast<float>(t) * e;
      total += e;
    }
    // The average bin index, between 0 and bins - 1, is the distance from the cell centre to that
    // side in grid units. Two equal dominant bins 2 and 3 give about 2.5.
    d[s] = weighted / total;
  }
  const float fx = static_cast<float>(gx), fy = static_cast<float>(gy);
  CandidateBox box;
  // Sides are left, top, right, bottom, measured from the cell centre at +0.5. With gx 10, stride
  // 8, left 2.5 and right 3.5, x is (10 - 2.5 + 0.5) * 8 = 64 and the width is (10 + 3.5 + 0.5) *
  // 8 - 64 = 48.
  box.x = ((fx - d[0]) + 0.5f) * stride;
  box.y = ((fy - d[1]) + 0.5f) * stride;
  box.width = (fx + d[2] + 0.5f) * stride - box.x;
  box.height = (fy + d[3] + 0.5f) * stride - box.y;
  box.score = score;
  box.class_id = class_id;
  return box;
}

// The tensors of a branch must fit the grid of its box tensor, so that no read leaves a buffer:
// the box tensor 4-D with 1 to 16 bins per side (the NCHW decoder's limit, kept for both
// layouts), the class tensor 80 channels and the score sum one value per cell over that grid.
// Returns "" or what is wrong.
std::string CheckBranchTensors(const rknn_tensor_attr* attrs, uint32_t first, bool with_sum,
                               const DecodeSettings& settings) {
  const rknn_tensor_attr& box = attrs[first];
  const bool nhwc = box.fmt == RKNN_TENSOR_NHWC;
  BranchGeometry g;
  auto describe = [](uint32_t index, const rknn_tensor_attr& a) {
    std::string text = "output " + std::to_string(index) + " dims [";
    for (uint32_t d = 0; d < a.n_dims && d < RKNN_MAX_DIMS; ++d) {
      text += (d ? "," : "") + std::to_string(a.dims[d]);
    }
    return text + "]";
  };
  if (!BranchGeometryOf(box, nhwc, settings, &g) || g.bins > kMaxBins) {
    return "Unsupported YOLOv8 box tensor: " + describe(first, box);
  }
  // An output whose layout differs from the box tensor's is read by its own layout code.
  auto fits = [&g](const rknn_tensor_attr& a, uint32_t channels) {
    if (a.n_dims != 4 || a.dims[0] != 1) return false;
    if (a.fmt == RKNN_TENSOR_NHWC)
      return a.dims[1] == g.gh && a.dims[2] == g.gw && a.dims[3] == channels;
    return a.dims[1] == channels && a.dims[2] == g.gh && a.dims[3] == g.gw;
  };
  if (!fits(attrs[first + 1], static_cast<uint32_t>(kNumClasses))) {
    return "Unsupported YOLOv8 class tensor: " + describe(first + 1, attrs[first + 1]);
  }
  if (with_sum && !fits(attrs[first + 2], 1)) {
    return "Unsupported YOLOv8 score-sum tensor: " + describe(first + 2, attrs[first + 2]);
  }
  return "";
}

std::string CheckBranch(const rknn_tensor_attr* attrs, const rknn_output* outputs, uint32_t first,
                        bool with_sum, const DecodeSettings& settings) {
  const std::string problem = CheckBranchTensors(attrs, first, with_sum, settings);
  if (!problem.empty()) return problem;
  for (uint32_t k = 0; k < (with_sum ? 3u : 2u); ++k) {
    if (outputs[first + k].buf == nullptr) return "Post process input is null";
  }
  return "";
}

}  // namespace

const char* CocoLabel(int32_t class_id) {
  return class_id >= 0 && class_id < kNumClasses ? kCocoLabels[class_id] : "unknown";
}

float DequantizeValue(const rknn_tensor_attr& attr, const void* data, size_t index) {
  switch (attr.type) {
    case RKNN_TENSOR_FLOAT32:
      return static_cast<const float*>(data)[index];
    case RKNN_TENSOR_INT8:
      return static_cast<float>(static_cast<int32_t>(static_cast<const int8_t*>(data)[index]) -
                                attr.zp) *
             attr.scale;
    case RKNN_TENSOR_UINT8:
      return static_cast<float>(static_cast<int32_t>(static_cast<const uint8_t*>(data)[index]) -
                                attr.zp) *
             attr.scale;
    default:
      return 0.0f;  // the engine describes float-fetched outputs as FP32 before decoding
  }
}

float ReadScoreValue(const rknn_tensor_attr& attr, const void* data, size_t cell,
                     size_t class_index) {
  const size_t index =
      attr.fmt == RKNN_TENSOR_NHWC
          ? cell * kNumClasses + class_index
          : cell + class_index * (static_cast<size_t>(attr.dims[2]) * attr.dims[3]);
  return DequantizeValue(attr, data, index);
}

// With a single channel both layouts put cell p at element p, so the format does not matter.
float ReadScoreSumValue(const rknn_tensor_attr& attr, const void* data, size_t cell) {
  return DequantizeValue(attr, data, cell);
}

namespace {

// The cell walk both decoders share: the gate and class scan of each cell in row-major order,
// then DecodeBox with the bins `cell_bins(p)` gives for cell p.
template <typename CellBins>
void WalkBranch(const BranchGeometry& g, const rknn_tensor_attr& cls_attr, const void* cls_data,
                const rknn_tensor_attr* sum_attr, const void* sum_data,
                const DecodeSettings& settings, CellBins cell_bins,
                std::vector<CandidateBox>* out) {
  for (uint32_t gy = 0; gy < g.gh; ++gy) {
    for (uint32_t gx = 0; gx < g.gw; ++gx) {
      const size_t p = static_cast<size_t>(gy) * g.gw + gx;
      float best = 0.0f;
      int32_t best_class = -1;
      if (!BestClass(cls_attr, cls_data, sum_attr, sum_data, p, settings.score_threshold, &best,
                     &best_class)) {
        continue;
      }
      out->push_back(DecodeBox(cell_bins(p), g.bins, gx, gy, g.stride, best, best_class));
    }
  }
}

}  // namespace

void AppendNhwcBranchCandidates(const rknn_tensor_attr& box_attr, const void* box_data,
                                const rknn_tensor_attr& cls_attr, const void* cls_data,
                                const rknn_tensor_attr* sum_attr, const void* sum_data,
                                const DecodeSettings& settings, std::vector<CandidateBox>* out) {
  BranchGeometry g;
  // A box tensor that cannot be decoded adds nothing and reports nothing; DecodeYolov8Outputs has
  // already turned such a tensor into an error.
  if (!BranchGeometryOf(box_attr, /*nhwc=*/true, settings, &g)) return;
  // The cell's 4 x bins values are contiguous: read them in place.
  auto cell_bins = [&](size_t p) {
    // With 16 bins, cell 3 starts at 3 * 4 * 16 = 192, and bin 5 of side 2 is element 192 + 2 * 16
    // + 5 = 229.
    const size_t base = p * 4 * g.bins;
    return [&box_attr, box_data, base, bins = g.bins](uint32_t s, uint32_t t) {
      return DequantizeValue(box_attr, box_data, base + s * bins + t);
    };
  };
  WalkBranch(g, cls_attr, cls_data, sum_attr, sum_data, settings, cell_bins, out);
}

void AppendNchwBranchCandidates(const rknn_tensor_attr& box_attr, const void* box_data,
                                const rknn_tensor_attr& cls_attr, const void* cls_data,
                                const rknn_tensor_attr* sum_attr, const void* sum_data,
                                const DecodeSettings& settings, std::vector<CandidateBox>* out) {
  BranchGeometry g;
  if (!BranchGeometryOf(box_attr, /*nhwc=*/false, settings, &g) || g.bins > kMaxBins) return;
  const size_t cells = static_cast<size_t>(g.gh) * g.gw;
  // The cell's values lie one plane apart: gather them first.
  float gathered[4 * kMaxBins];
  auto cell_bins = [&](size_t p) {
    for (uint32_t k = 0; k < 4 * g.bins; ++k)
      gathered[k] = DequantizeValue(box_attr, box_data, k * cells + p);
    return [&gathered, bins = g.bins](uint32_t s, uint32_t t) { return gathered[s * bins + t]; };
  };
  WalkBranch(g, cls_attr, cls_data, sum_attr, sum_data, settings, cell_bins, out);
}

float IoU(const CandidateBox& a, const CandidateBox& b) {
  // Boxes that do not overlap give a negative extent; clamping it to 0 keeps two negative values
  // from multiplying into a false overlap.
  const float w = std::max(0.0f, std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x));
  const float h = std::max(0.0f, std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y));
  const float intersection = w * h;
  const float union_area = a.width * a.height + b.width * b.height - intersection;
  // Two boxes without area give 0 instead of a division by zero. Two 10x10 boxes shifted by 5 give
  // 50 / 150 = 0.33, shifted by 3 they give 70 / 130 = 0.54.
  return union_area <= 0.0f ? 0.0f : intersection / union_area;
}

void ApplyNms(std::vector<CandidateBox>* candidates, float nms_threshold) {
  // The order matters: each candidate is compared only with kept boxes that score at least as
  // high. The order among equal scores is not defined.
  std::sort(candidates->begin(), candidates->end(),
            [](const CandidateBox& a, const CandidateBox& b) { return a.score > b.score; });
  std::vector<CandidateBox> kept;
  kept.reserve(candidates->size());
  for (const CandidateBox& candidate : *candidates) {
    bool suppressed = false;
    for (const CandidateBox& k : kept) {
      // Only kept boxes suppress others, so a dropped box cannot remove a third one. An overlap
      // exactly at the threshold is kept.
      if (k.class_id == candidate.class_id && IoU(k, candidate) > nms_threshold) {
        suppressed = true;
        break;
      }
    }
    if (!suppressed) kept.push_back(candidate);
  }
  candidates->swap(kept);
}

std::string CheckYolov8Outputs(const rknn_tensor_attr* attrs, uint32_t count,
                               const DecodeSettings& settings) {
  if (count < 6 || count % 3 != 0)
    return "Unsupported YOLOv8 output count: " + std::to_string(count);
  const uint32_t k = count / 3;
  for (uint32_t b = 0; b < 3; ++b) {
    const std::string problem = CheckBranchTensors(attrs, b * k, k == 3, settings);
    if (!problem.empty()) return problem;
  }
  return "";
}

bool DecodeYolov8Outputs(const rknn_tensor_attr* attrs, const rknn_output* outputs, uint32_t count,
                         const LetterboxInfo& letterbox, const DecodeSettings& settings,
                         std::vector<DetectionBox>* boxes, std::string* error) {
  if (attrs == nullptr || outputs == nullptr || boxes == nullptr) {
    *error = "Post process input is null";
    return false;
  }
  if (count < 6 || count % 3 != 0) {
    *error = "Unsupported YOLOv8 output count: " + std::to_string(count);
    return false;
  }
  const uint32_t k = count / 3;
  for (uint32_t b = 0; b < 3; ++b) {
    const std::string problem = CheckBranch(attrs, outputs, b * k, k == 3, settings);
    if (!problem.empty()) {
      *error = problem;
      return false;
    }
  }
  std::vector<CandidateBox> candidates;
  for (uint32_t b = 0; b < 3; ++b) {
    const uint32_t first = b * k;
    const rknn_tensor_attr* sum_attr = k == 3 ? &attrs[first + 2] : nullptr;
    const void* sum_data = k == 3 ? outputs[first + 2].buf : nullptr;
    auto decode = attrs[first].fmt == RKNN_TENSOR_NHWC ? AppendNhwcBranchCandidates
                                                       : AppendNchwBranchCandidates;
    decode(attrs[first], outputs[first].buf, attrs[first + 1], outputs[first + 1].buf, sum_attr,
           sum_data, settings, &candidates);
  }
  ApplyNms(&candidates, settings.nms_threshold);

  const float w_limit = static_cast<float>(settings.input_width);
  const float h_limit = static_cast<float>(settings.input_height);
  auto limit = [](float v, float high) { return std::max(std::min(v, high), 0.0f); };
  boxes->clear();
  boxes->reserve(candidates.size());
  for (const CandidateBox& c : candidates) {
    const float u = c.x - static_cast<float>(letterbox.pad_x);
    const float v = c.y - static_cast<float>(letterbox.pad_y);
    const int32_t left = static_cast<int32_t>(limit(u, w_limit) / letterbox.scale);
    const int32_t top = static_cast<int32_t>(limit(v, h_limit) / letterbox.scale);
    const int32_t right = static_cast<int32_t>(limit(u + c.width, w_limit) / letterbox.scale);
    const int32_t bottom = static_cast<int32_t>(limit(v + c.height, h_limit) / letterbox.scale);
    DetectionBox box;
    box.x = left;
    box.y = top;
    box.width = std::max(right - left, 0);
    box.height = std::max(bottom - top, 0);
    box.class_id = c.class_id;
    box.score = c.score;
    box.label = CocoLabel(c.class_id);
    if (box.width > 1 && box.height > 1) boxes->push_back(std::move(box));
  }
  return true;
}

}  // namespace velkor
