// Test seam of the detection engine: the steps Infer takes in turn (preprocessing on either path,
// the input dump), called one at a time on a configured engine. Tests and benchmarks only.
#pragma once

#include <cstdint>
#include <vector>

#include "ai/yolov8_engine.h"

namespace velkor {

class Yolov8EngineTesting {
 public:
  explicit Yolov8EngineTesting(Yolov8Engine& engine) : engine_(engine) {}

  bool PrepareInputImage(const brannik::DecodedFrame& frame, std::vector<uint8_t>* buffer,
                         LetterboxInfo* info) {
    return engine_.PrepareInputImage(frame, buffer, info);
  }
  bool PrepareInputImageWithRga(const brannik::DecodedFrame& frame, std::vector<uint8_t>* buffer,
                                LetterboxInfo* info) {
    return engine_.PrepareInputImageWithRga(frame, buffer, info);
  }
  bool PrepareInputImageWithCpu(const brannik::DecodedFrame& frame, std::vector<uint8_t>* buffer,
                                LetterboxInfo* info) {
    return engine_.PrepareInputImageWithCpu(frame, buffer, info);
  }
  bool MaybeDumpAiInput(const std::vector<uint8_t>& buffer, uint64_t pts_ms) {
    return engine_.MaybeDumpAiInput(buffer, pts_ms);
  }

 private:
  Yolov8Engine& engine_;
};

}  // namespace velkor
