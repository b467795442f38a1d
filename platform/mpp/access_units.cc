/*
 * Condenses the NAL units of a byte range into one AccessUnitShape in a single pass. The
 * after_slice flag carries over from one NAL unit to the next, so headers and the slice behind
 * them count as one new unit.
 */
#include "platform/mpp/access_units.h"

#include "platform/annexb/annexb.h"

namespace mpp_standin {

AccessUnitShape ScanAccessUnits(const uint8_t* data, size_t size, bool hevc) {
  AccessUnitShape shape;
  shape.first_unit = size;
  if (data == nullptr) return shape;
  bool first_nal = true;
  bool after_slice = false;
  for (size_t at = annexb::NextNal(data, size, 0); at < size;
       at = annexb::NextNal(data, size, at)) {
    const annexb::NalClass nal = annexb::ClassifyNal(data + at, size - at, hevc);
    const bool opens = annexb::OpensAccessUnit(nal.kind);
    if (opens && shape.first_unit == size) {
      shape.first_unit = annexb::StartCodeBegin(data, at);
    }
    if (first_nal) {
      // Only zero bytes may come before the first start code.
      size_t lead = 0;
      while (lead < at - 3 && data[lead] == 0) ++lead;
      // `at` lies just past the three-byte start code: for 00 00 00 01 it is 4, so lead must reach
      // 1.
      shape.starts_unit = opens && lead == at - 3;
      first_nal = false;
    } else if (opens && after_slice) {
      ++shape.later_units;
    }
    if (annexb::IsSlice(nal.kind)) {
      if (shape.slices == 0) {
        shape.first_slice_opens_picture = nal.kind == annexb::NalKind::kFirstSlice;
      }
      ++shape.slices;
      after_slice = true;
      shape.idr = shape.idr || nal.idr;
    } else if (opens) {
      // Cleared so that a parameter set, SEI and first slice in a row add one to later_units, not
      // three.
      after_slice = false;
    }
  }
  return shape;
}

}  // namespace mpp_standin
