// Where a source picture lands in an output picture for each resize mode (stretch, letterbox,
// centre crop). Plain arithmetic on sizes: no pictures, no state.
#pragma once

#include "common/media_types.h"

namespace brannik {

// A YUV rectangle size for the 2D engine: 0 or less becomes 1, 1 stays, others drop to even.
int EvenSize(long value);

// Where a source of src_width x src_height lands in an output of out_width x out_height for a
// resize mode: the source rectangle read, the destination rectangle written, the output size,
// valid = true. Rectangle offsets are even; sizes are even unless they span the whole picture.
// Any size below 1 gives an all-zero record with valid = false.
velkor::FrameTransformInfo ComputeResizeGeometry(velkor::ResizeMode mode, int src_width,
                                                 int src_height, int out_width, int out_height);

}  // namespace brannik
