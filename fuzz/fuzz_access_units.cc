// The decoder stand-in's access-unit scan on arbitrary bytes, as H.264 and as H.265: it reads
// only inside the range, and what it reports holds together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "access_units.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const bool hevc : {false, true}) {
    const mpp_standin::AccessUnitShape shape = mpp_standin::ScanAccessUnits(data, size, hevc);
    if (shape.first_unit > size || shape.slices < 0 || shape.later_units < 0) std::abort();
    // A range that starts a unit starts it at its first start code, behind zero bytes only.
    if (shape.starts_unit) {
      for (size_t i = 0; i < shape.first_unit; ++i) {
        if (data[i] != 0) std::abort();
      }
    }
    if (shape.later_units > shape.slices) std::abort();  // each later unit follows a slice
    if (shape.OnePicture() && (!shape.starts_unit || shape.slices == 0)) std::abort();
    if (shape.idr && shape.slices == 0) std::abort();
  }
  return 0;
}
