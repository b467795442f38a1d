// Detection records for tests: a box as the detector reports it. Header-only.
#pragma once

#include <string>

#include "common/media_types.h"

namespace testing_support {

// A detection at (x, y) of w x h pixels of the analysed picture.
inline velkor::DetectionBox DetectionAt(int x, int y, int w, int h, const std::string& label = "",
                                        float score = 0.0f) {
  velkor::DetectionBox box;
  box.x = x;
  box.y = y;
  box.width = w;
  box.height = h;
  box.label = label;
  box.score = score;
  return box;
}

}  // namespace testing_support
