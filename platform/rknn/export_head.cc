/*
 * Turns a detection head given as (box, class logits) pairs, one pair per stride, into three
 * outputs per stride: the box tensor, per-class sigmoid scores and a clamped score sum.
 * DescribeExportHead checks the pairs and produces the names and shapes of those outputs;
 * PresentExportHead computes the tensors in the same order. The computation does not check shapes
 * itself, so it relies on pairs that the description accepts: four dimensions and a batch of 1.
 */
#include "platform/rknn/export_head.h"

#include <algorithm>
#include <cmath>

namespace rknn_standin {

std::vector<cv::Mat> PresentExportHead(const std::vector<cv::Mat>& pairs) {
  std::vector<cv::Mat> head;
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    const cv::Mat& logits = pairs[i + 1];
    const int classes = logits.size[1];
    const size_t cells = static_cast<size_t>(logits.size[2]) * logits.size[3];
    cv::Mat scores(logits.dims, logits.size.p, CV_32F);
    const int sum_shape[] = {1, 1, logits.size[2], logits.size[3]};
    cv::Mat sum(4, sum_shape, CV_32F, cv::Scalar(0));
    const float* in = logits.ptr<float>();
    float* out = scores.ptr<float>();
    float* total = sum.ptr<float>();
    for (int c = 0; c < classes; ++c) {
      for (size_t p = 0; p < cells; ++p) {
        // The tensor is walked as one continuous float block, class plane after class plane. On a
        // 20x20 grid, class 2 at cell 5 is element 2*400 + 5 = 805.
        const size_t k = static_cast<size_t>(c) * cells + p;
        out[k] = 1.0f / (1.0f + std::exp(-in[k]));
        total[p] += out[k];
      }
    }
    // The classes are independent sigmoids, so their sum can pass 1: 0.9 + 0.8 is stored as 1.
    for (size_t p = 0; p < cells; ++p) total[p] = std::min(std::max(total[p], 0.0f), 1.0f);
    // Copies the cv::Mat header only; the output shares the box data with the input pair.
    head.push_back(pairs[i]);
    head.push_back(scores);
    head.push_back(sum);
  }
  return head;
}

// Returns an empty string on success, otherwise the reason. Entries are appended as pairs pass, so
// after a failure the vectors still hold those of earlier strides.
std::string DescribeExportHead(const std::vector<cv::Mat>& pairs, int input_height,
                               std::vector<std::string>* names,
                               std::vector<std::vector<int>>* shapes) {
  auto shape_text = [](const cv::Mat& m) {
    std::string text;
    for (int d = 0; d < m.dims; ++d) text += (d ? ", " : "") + std::to_string(m.size[d]);
    return "[" + text + "]";
  };
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    const cv::Mat& box = pairs[i];
    const cv::Mat& logits = pairs[i + 1];
    // The dimension counts come first because the later terms index sizes 0 to 3, and the grid
    // height is tested for positive before it divides input_height.
    if (box.dims != 4 || logits.dims != 4 || box.size[0] != 1 || logits.size[0] != 1 ||
        box.size[2] != logits.size[2] || box.size[3] != logits.size[3] || box.size[1] % 4 != 0 ||
        box.size[1] > 64 || box.size[2] <= 0 || input_height % box.size[2] != 0) {
      return "the export's detection head has a box tensor " + shape_text(box) +
             " and a class tensor " + shape_text(logits) +
             " at one stride; expected [1, 4 x bins (at most 16), g, g] and [1, classes, g, g]";
    }
    // An input height of 640 with 80 grid rows gives stride 8, hence box_s8, cls_s8 and
    // score_sum_s8.
    const std::string stride = std::to_string(input_height / box.size[2]);
    names->insert(names->end(), {"box_s" + stride, "cls_s" + stride, "score_sum_s" + stride});
    shapes->emplace_back(box.size.p, box.size.p + 4);
    shapes->emplace_back(logits.size.p, logits.size.p + 4);
    shapes->push_back({1, 1, box.size[2], box.size[3]});
  }
  return "";
}

}  // namespace rknn_standin
