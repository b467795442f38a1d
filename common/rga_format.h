// The librga format of an MPP frame format, for the code that hands decoded pictures to the 2D
// engine (the branch outputs and the detection preprocess). Header-only: it needs <im2d.h>, so
// only targets that link platform_rga include it.
#pragma once

#include <cstdint>

#include <im2d.h>

#include "common/picture_layout.h"

namespace brannik {

// NV12, NV16, NV21 and NV61 (the low 20 bits of `mpp_format` count); -1 for every other code.
inline int32_t RgaFormatOfMpp(uint32_t mpp_format) {
  switch (MppFormatLayout(mpp_format)) {
    case kMppFmtYuv420sp:
      return RK_FORMAT_YCbCr_420_SP;
    case kMppFmtYuv422sp:
      return RK_FORMAT_YCbCr_422_SP;
    case kMppFmtYuv420spVu:
      return RK_FORMAT_YCrCb_420_SP;
    case kMppFmtYuv422spVu:
      return RK_FORMAT_YCrCb_422_SP;
    default:
      return -1;
  }
}

}  // namespace brannik
