// The board's nine-output head presented from the tensors of a standard YOLOv8 export (found
// and cut out by rknn_model_file.h): per stride the box distribution as the graph computes it,
// the class scores after the sigmoid and their sum limited to 0..1. Internal to platform/rknn.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace rknn_standin {

// Checks the export's (box, class logits) pairs, as the network computed them at the test run,
// and appends the presented head's names (box_sS, cls_sS, score_sum_sS for stride S) and NCHW
// shapes. "" on success, else why the head cannot be presented.
std::string DescribeExportHead(const std::vector<cv::Mat>& pairs, int input_height,
                               std::vector<std::string>* names,
                               std::vector<std::vector<int>>* shapes);

// The nine presented tensors from the pairs of one run (FP32, contiguous).
std::vector<cv::Mat> PresentExportHead(const std::vector<cv::Mat>& pairs);

}  // namespace rknn_standin
